#include "Sharing.h"

#include "ActivityLog.h"
#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Sharing {

const QList<ShareExpiry>& allExpiries()
{
    static const QList<ShareExpiry> all{ShareExpiry::hour, ShareExpiry::day, ShareExpiry::week};
    return all;
}

QString rawValue(ShareExpiry expiry)
{
    switch (expiry) {
    case ShareExpiry::hour:
        return QStringLiteral("hour");
    case ShareExpiry::day:
        return QStringLiteral("day");
    case ShareExpiry::week:
        break;
    }
    return QStringLiteral("week");
}

std::optional<ShareExpiry> expiryFromRaw(const QString& text)
{
    for (ShareExpiry expiry : allExpiries())
        if (rawValue(expiry) == text)
            return expiry;
    return std::nullopt;
}

QString label(ShareExpiry expiry)
{
    switch (expiry) {
    case ShareExpiry::hour:
        return QStringLiteral("1 hour");
    case ShareExpiry::day:
        return QStringLiteral("24 hours");
    case ShareExpiry::week:
        break;
    }
    return QStringLiteral("7 days");
}

std::int64_t seconds(ShareExpiry expiry)
{
    switch (expiry) {
    case ShareExpiry::hour:
        return 3600;
    case ShareExpiry::day:
        return 86400;
    case ShareExpiry::week:
        break;
    }
    return 604800;
}

void makeShareLinks(BackgroundTask& task, const QList<nuvelo::B2FileVersion>& files, const nuvelo::B2Bucket& bucket,
                    const std::shared_ptr<B2Session>& session, ShareExpiry expiry, ActivityLog* log, LinksDone done)
{
    std::vector<std::string> names;
    for (const auto& file : files)
        if (!file.isFolder() && !file.isHideMarker())
            names.push_back(file.fileName);
    if (names.empty() || !session) {
        TaskOutcome<QStringList> none;
        none.value.emplace();
        done(none);
        return;
    }
    const bool isPublic = bucket.bucketType.isPublic();
    auto client = session->client();
    const std::int64_t lifetime = seconds(expiry);
    const QString bucketName = QString::fromStdString(bucket.bucketName);
    const QString first = QString::fromStdString(names.front());
    QPointer<ActivityLog> logger(log);
    task.spawn(
        [client, names, bucket, isPublic, lifetime](std::stop_token stop) {
            QStringList links;
            for (const auto& name : names) {
                std::optional<std::string> token;
                if (!isPublic)
                    token = client->getDownloadAuthorization(bucket.bucketID, name, lifetime, stop).authorizationToken;
                links << QString::fromStdString(client->authorizedDownloadURL(bucket.bucketName, name, token, stop));
            }
            return links;
        },
        [logger, isPublic, expiry, bucketName, first, done](TaskOutcome<QStringList>& outcome) {
            if (outcome.ok() && logger) {
                const QStringList& links = *outcome.value;
                const QString message = links.size() == 1
                    ? QStringLiteral("Share link copied for ") + first
                    : QString::number(links.size()) + QStringLiteral(" share links copied");
                const QString detail = isPublic
                    ? bucketName + QStringLiteral(" is public, so the link needs no ")
                        + QStringLiteral("authorization and lasts as long as the bucket stays public")
                    : QStringLiteral("Expires in ") + label(expiry) + QStringLiteral(". Anyone with the link can ")
                        + QStringLiteral("download until then, without a key.");
                logger->record(nuvelo::B2LogLevel::notice, QStringLiteral("share"), message, detail);
            }
            done(outcome);
        });
}

void copyLinksToPasteboard(const QStringList& links)
{
    if (links.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(links.join(QLatin1Char('\n')));
}

} // namespace Sharing
