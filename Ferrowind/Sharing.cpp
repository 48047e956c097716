/*
 * Maps each share expiry to its stored text, its shown label and its lifetime in seconds through
 * one table, and builds download links for a batch of files on a background task. makeShareLinks
 * filters the files, then hands the task a worker that requests the links one by one and a
 * completion that logs one entry and passes the outcome to `done`. The log is held through a
 * QPointer, so a log destroyed in the meantime only skips the entry.
 */
#include "Sharing.h"

#include "ActivityLog.h"
#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Sharing {

namespace {

// One row of the expiry table: the enum value, the text used for storing and parsing, the label
// shown to people, and the link lifetime in seconds.
struct ExpiryFacts {
    ShareExpiry expiry;
    const char* raw;
    const char* label;
    std::int64_t seconds;
};

constexpr ExpiryFacts expiryFacts[] = {
    {ShareExpiry::hour, "hour", "1 hour", 3600},
    {ShareExpiry::day, "day", "24 hours", 86400},
    {ShareExpiry::week, "week", "7 days", 604800},
};

// Linear search of the table; an expiry with no row falls back to the first row, the hour.
const ExpiryFacts& factsOf(ShareExpiry expiry)
{
    for (const ExpiryFacts& facts : expiryFacts)
        if (facts.expiry == expiry)
            return facts;
    return expiryFacts[0];
}

} // namespace

// A function-local static, built once on first use and returned by reference, so callers may keep
// the reference.
const QList<ShareExpiry>& allExpiries()
{
    static const QList<ShareExpiry> all{ShareExpiry::hour, ShareExpiry::day, ShareExpiry::week};
    return all;
}

QString rawValue(ShareExpiry expiry)
{
    return QString::fromLatin1(factsOf(expiry).raw);
}

// Exact, case-sensitive match: "day" gives day, while "Day" or any other text gives nullopt.
std::optional<ShareExpiry> expiryFromRaw(const QString& text)
{
    for (const ExpiryFacts& facts : expiryFacts)
        if (text == QLatin1String(facts.raw))
            return facts.expiry;
    return std::nullopt;
}

QString label(ShareExpiry expiry)
{
    return QString::fromLatin1(factsOf(expiry).label);
}

std::int64_t seconds(ShareExpiry expiry)
{
    return factsOf(expiry).seconds;
}

void makeShareLinks(BackgroundTask& task, const QList<nuvelo::B2FileVersion>& files, const nuvelo::B2Bucket& bucket,
                    const std::shared_ptr<B2Session>& session, ShareExpiry expiry, ActivityLog* log, LinksDone done)
{
    std::vector<std::string> names;
    for (const auto& file : files)
        if (!file.isFolder() && !file.isHideMarker())
            names.push_back(file.fileName);
    // With no usable file or no session, `done` runs at once, before this returns, with an engaged
    // but empty list.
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
    // The QPointer becomes null if the ActivityLog is destroyed before the task finishes, so the
    // completion skips logging.
    QPointer<ActivityLog> logger(log);
    task.spawn(
        [client, names, bucket, isPublic, lifetime](std::stop_token stop) {
            QStringList links;
            for (const auto& name : names) {
                std::optional<std::string> token;
                // A public bucket gets no token, so its URL carries no authorization.
                if (!isPublic)
                    token = client->getDownloadAuthorization(bucket.bucketID, name, lifetime, stop).authorizationToken;
                links << QString::fromStdString(client->authorizedDownloadURL(bucket.bucketName, name, token, stop));
            }
            return links;
        },
        [logger, isPublic, expiry, bucketName, first, done](TaskOutcome<QStringList>& outcome) {
            if (outcome.ok() && logger) {
                const QStringList& links = *outcome.value;
                // One link names the first file; three give "3 share links copied".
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
