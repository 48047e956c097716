#include "KeyCreation.h"

#include "KeyStore.h"
#include "ReplicationPlan.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QHash>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::vector<std::string> sorted(std::vector<std::string> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Calls `each` with every key B2 holds, page after page.
template <class Each>
void forEveryKey(nuvelo::B2Client& client, std::stop_token stop, Each each)
{
    std::optional<std::string> start;
    do {
        auto page = client.listKeys(1000, start, stop);
        for (const auto& key : page.keys)
            each(key);
        start = page.nextApplicationKeyID;
    } while (start);
}

// The key creations of this process: the names still waiting for B2's answer, and the IDs B2 answered with. A key
// another creation here was given is never an extra, and while one of the same name waits, none can be told apart.
struct Creations {
    std::mutex mutex;
    QHash<QString, int> waiting;
    QSet<QString> answered;
};

Creations& creations()
{
    static Creations all;
    return all;
}

} // namespace

bool KeyRequest::matches(const nuvelo::B2ApplicationKey& key) const
{
    return q(key.keyName) == name && key.capabilities == capabilities && key.namePrefix == namePrefix &&
           sorted(key.bucketIDs) == sorted(bucketIDs);
}

QStringList keyIDsNamed(nuvelo::B2Client& client, const QString& keyName, std::stop_token stop)
{
    QStringList ids;
    forEveryKey(client, stop, [&](const nuvelo::B2ApplicationKey& key) {
        if (q(key.keyName) == keyName)
            ids << q(key.applicationKeyID);
    });
    return ids;
}

bool refusedForCapability(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const nuvelo::B2Error& e) {
        return e.apiError() && e.apiError()->status == 401 && e.apiError()->code == "unauthorized";
    } catch (...) {
        return false;
    }
}

std::optional<QStringList> keyIDsBeforeAsking(nuvelo::B2Client& client, const QString& keyName, std::stop_token stop)
{
    // The signed-in key's capabilities are known without a request: a listing it may not make is not sent.
    if (!client.authorization(stop).storage.allows(nuvelo::B2Capability::listKeys))
        return std::nullopt;
    try {
        return keyIDsNamed(client, keyName, stop);
    } catch (...) {
        if (!refusedForCapability(std::current_exception()))
            throw;
        return std::nullopt;
    }
}

std::vector<nuvelo::B2ApplicationKey> keysMatching(nuvelo::B2Client& client, const KeyRequest& request,
                                                   const std::optional<QStringList>& before, const QSet<QString>& keep,
                                                   std::stop_token stop)
{
    std::vector<nuvelo::B2ApplicationKey> found;
    forEveryKey(client, stop, [&](const nuvelo::B2ApplicationKey& key) {
        const QString id = q(key.applicationKeyID);
        if (request.matches(key) && !keep.contains(id) && !(before && before->contains(id)))
            found.push_back(key);
    });
    return found;
}

namespace {

// Deletes by their IDs the keys matching `request` that are neither among `before` nor in `keep` nor a key another
// creation here was given, when there are no more of them than `lostTries`, the tries that may have made one. While
// another creation of the name still waits, or when there are more (another program made a key of the name
// meanwhile), none can be told apart, and all are left.
ExtraKeys settleMatchingKeys(nuvelo::B2Client& client, const KeyRequest& request, const QStringList& before,
                             const QSet<QString>& keep, int lostTries, std::stop_token stop)
{
    ExtraKeys result;
    std::vector<nuvelo::B2ApplicationKey> extra;
    try {
        extra = keysMatching(client, request, before, keep, stop);
    } catch (...) {
        result.lookUpFailed = std::current_exception();
        return result;
    }
    {
        // Read after the listing: a key it found that another creation here asked for is either answered by now or
        // still waiting.
        Creations& here = creations();
        const std::lock_guard lock(here.mutex);
        std::erase_if(extra, [&](const nuvelo::B2ApplicationKey& key) {
            return here.answered.contains(q(key.applicationKeyID));
        });
        if (here.waiting.contains(request.name)) {
            result.undecided = std::move(extra);
            result.why = UndecidedKeys::anotherCreation;
            return result;
        }
    }
    if (std::ssize(extra) > lostTries) {
        result.undecided = std::move(extra);
        result.why = UndecidedKeys::moreThanLost;
        return result;
    }
    for (auto& key : extra) {
        try {
            client.deleteKey(key.applicationKeyID, stop);
            result.deleted.push_back(std::move(key));
        } catch (...) {
            result.notDeleted.emplace_back(std::move(key), std::current_exception());
        }
    }
    return result;
}

} // namespace

CreatedKey createKeyOnce(nuvelo::B2Client& client, const KeyRequest& request,
                         std::optional<std::int64_t> validDurationInSeconds, ExtraKeys& unanswered,
                         std::stop_token stop)
{
    unanswered = {};
    const std::optional<QStringList> before = keyIDsBeforeAsking(client, request.name, stop);
    Creations& here = creations();
    {
        const std::lock_guard lock(here.mutex);
        ++here.waiting[request.name];
    }
    CreatedKey result;
    try {
        result.created = client.createKey(request.name.toStdString(), request.capabilities, request.bucketIDs,
                                          request.namePrefix, validDurationInSeconds, stop);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        {
            const std::lock_guard lock(here.mutex);
            if (--here.waiting[request.name] == 0)
                here.waiting.remove(request.name);
        }
        // Every try whose answer was lost (a 5xx answer, a stop while B2 was asked, a lost connection) may have made
        // a key whose secret nobody holds, whatever the last try was answered. The stop that ended the creation does
        // not end their clean-up.
        if (const int lost = nuvelo::lostTries(failure); before && lost > 0)
            unanswered = settleMatchingKeys(client, request, *before, {}, lost, std::stop_token());
        std::rethrow_exception(failure);
    }
    const QString keptID = q(result.created.id());
    {
        const std::lock_guard lock(here.mutex);
        if (--here.waiting[request.name] == 0)
            here.waiting.remove(request.name);
        here.answered.insert(keptID);
    }
    // Only a try whose answer was lost can have made a second key. Without the keys there before, a key of the name
    // cannot be told one this request made.
    if (before && result.created.lostTries > 0)
        result.extra = settleMatchingKeys(client, request, *before, {keptID}, result.created.lostTries, stop);
    return result;
}

QString extraKeyDeletedMessage(const QString& keyName)
{
    return QStringLiteral("Deleted an extra key ") + keyName;
}

QString extraKeyDeletedDetail(const QString& extraID, const QString& keptID, const QString& usedBy)
{
    return extraID +
           QStringLiteral(": Backblaze made it for the request sent again after the first answer was lost. ") +
           keptID + QStringLiteral(" is the one ") + usedBy + QLatin1Char('.');
}

std::vector<KeyLogLine> extraKeyLogLines(const QString& keyName, const ExtraKeys& extra, const QString& keptID,
                                         const QString& usedBy)
{
    std::vector<KeyLogLine> lines;
    for (const auto& key : extra.deleted)
        lines.push_back({nuvelo::B2LogLevel::notice, extraKeyDeletedMessage(keyName),
                         extraKeyDeletedDetail(q(key.applicationKeyID), keptID, usedBy)});
    for (const auto& [key, error] : extra.notDeleted)
        lines.push_back({nuvelo::B2LogLevel::warning, QStringLiteral("Could not delete an extra key ") + keyName,
                         q(key.applicationKeyID) +
                             QStringLiteral(": Backblaze made it for the request sent again after the first answer "
                                            "was lost, and nothing holds its secret. ") +
                             KeyStore::errorText(error) + QStringLiteral(" Delete it in Application Keys.")});
    const QString undecidedWhy =
        extra.why == UndecidedKeys::anotherCreation
            ? QStringLiteral(": another key of this name was being made here at the same time, so Ferrowind cannot "
                             "tell whether this one is an extra.")
            : QStringLiteral(": Backblaze holds more new keys of this name than tries of the request whose answer "
                             "was lost, so another program made one meanwhile, and Ferrowind cannot tell whether this "
                             "one is an extra or that program's.");
    for (const auto& key : extra.undecided)
        lines.push_back({nuvelo::B2LogLevel::warning, QStringLiteral("Left a second key ") + keyName,
                         q(key.applicationKeyID) + undecidedWhy +
                             QStringLiteral(" Delete it in Application Keys if nothing uses it.")});
    if (extra.lookUpFailed)
        lines.push_back({nuvelo::B2LogLevel::warning, QStringLiteral("Could not look for a second key ") + keyName,
                         KeyStore::errorText(extra.lookUpFailed) +
                             QStringLiteral(" Should the request have been sent again after its first answer was "
                                            "lost, Application Keys shows a second key of this name.")});
    return lines;
}

namespace {

// A key's name, ID and what it may do and reach, for a line about a key nothing holds the secret of.
QString keyDescription(const nuvelo::B2ApplicationKey& key)
{
    QString text = q(key.keyName) + QStringLiteral(", ") + q(key.applicationKeyID) + QStringLiteral(", permits ") +
                   capabilityList(key.capabilities);
    if (key.bucketIDs.empty())
        text += QStringLiteral(", all buckets");
    else {
        QStringList buckets;
        for (const auto& id : sorted(key.bucketIDs))
            buckets << q(id);
        text += QStringLiteral(", restricted to bucket ") + buckets.join(QStringLiteral(", "));
    }
    if (key.namePrefix)
        text += QStringLiteral(", names starting ") + q(*key.namePrefix);
    return text;
}

} // namespace

std::vector<KeyLogLine> unansweredKeyLogLines(const QString& keyName, const ExtraKeys& unanswered)
{
    const QString made = QStringLiteral(": Backblaze made it, but no answer to the request reached Ferrowind, so nothing "
                                        "holds its secret.");
    std::vector<KeyLogLine> lines;
    for (const auto& key : unanswered.deleted)
        lines.push_back({nuvelo::B2LogLevel::notice,
                         QStringLiteral("Deleted a key made for a request whose answer never came"),
                         keyDescription(key) + made});
    for (const auto& [key, error] : unanswered.notDeleted)
        lines.push_back({nuvelo::B2LogLevel::warning,
                         QStringLiteral("Could not delete a key made for a request whose answer never came"),
                         keyDescription(key) + made + QLatin1Char(' ') + KeyStore::errorText(error) +
                             QStringLiteral(" Delete it in Application Keys.")});
    const QString undecidedWhy =
        unanswered.why == UndecidedKeys::anotherCreation
            ? QStringLiteral(": no answer to the request reached Ferrowind, and another key of this name was being "
                             "made here at the same time, so Ferrowind cannot tell whether the request made this one.")
            : QStringLiteral(": no answer to the request reached Ferrowind, and Backblaze holds more new keys of this "
                             "name than tries of the request that may have made one, so another program made one "
                             "meanwhile, and Ferrowind cannot tell whether the request made this one.");
    for (const auto& key : unanswered.undecided)
        lines.push_back({nuvelo::B2LogLevel::warning, QStringLiteral("Left a key ") + keyName,
                         keyDescription(key) + undecidedWhy +
                             QStringLiteral(" Delete it in Application Keys if nothing uses it.")});
    if (unanswered.lookUpFailed)
        lines.push_back({nuvelo::B2LogLevel::warning, QStringLiteral("Could not look for a key ") + keyName,
                         KeyStore::errorText(unanswered.lookUpFailed) +
                             QStringLiteral(" No answer to the request reached Ferrowind: should Backblaze have made "
                                            "the key, Application Keys shows it, and nothing holds its secret.")});
    return lines;
}
