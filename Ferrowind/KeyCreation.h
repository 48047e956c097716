#pragma once

// Making an application key once. The library sends b2_create_key again when the connection fails or B2 answers
// 5xx, and a try whose answer was lost may have made a key all the same: it then stays at B2 and nobody holds its
// secret. The library counts such tries; only then are keys looked for, and what was there before the request tells
// the keys made for it from everyone else's.

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Log.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nuvelo {
class B2Client;
}

// What a key creation asks B2 for. A key found by its name is taken for one the creation made only when it matches
// all of it.
struct KeyRequest {
    QString name;
    std::unordered_set<nuvelo::B2Capability> capabilities;
    std::vector<std::string> bucketIDs;
    std::optional<std::string> namePrefix;

    bool matches(const nuvelo::B2ApplicationKey& key) const;
};

// The IDs of the keys named `keyName` that B2 holds now.
QStringList keyIDsNamed(nuvelo::B2Client& client, const QString& keyName, std::stop_token stop = {});

// keyIDsNamed before a key of that name is asked for; nothing when the signed-in key may make keys but not list
// them, and then no key found later can be told one the request made. Any other failure is thrown.
std::optional<QStringList> keyIDsBeforeAsking(nuvelo::B2Client& client, const QString& keyName,
                                              std::stop_token stop = {});

// The keys B2 holds now that match `request` and are neither among `before` (when it is known) nor in `keep`.
std::vector<nuvelo::B2ApplicationKey> keysMatching(nuvelo::B2Client& client, const KeyRequest& request,
                                                   const std::optional<QStringList>& before, const QSet<QString>& keep,
                                                   std::stop_token stop = {});

// Whether B2 refused a request because the signed-in key may not do it.
bool refusedForCapability(const std::exception_ptr& error);

// Why a look-up left the keys it found where they are.
enum class UndecidedKeys {
    anotherCreation, // another creation here of the same name was still waiting for its answer
    moreThanLost,    // more were found than tries of the request that may have made one
};

// What a creation found beside the key B2 answered with, or, when no answer came, the keys it made.
struct ExtraKeys {
    std::vector<nuvelo::B2ApplicationKey> deleted;
    std::vector<std::pair<nuvelo::B2ApplicationKey, std::exception_ptr>> notDeleted;
    // Left where they are, none of them told from another program's key; `why` says why.
    std::vector<nuvelo::B2ApplicationKey> undecided;
    UndecidedKeys why = UndecidedKeys::anotherCreation;
    // The look-up after the creation failed: an extra key may be there.
    std::exception_ptr lookUpFailed;
};

struct CreatedKey {
    nuvelo::B2CreatedApplicationKey created;
    ExtraKeys extra;
};

// Makes the key. When tries before the answered one may have made keys too (B2CreatedApplicationKey::lostTries), it
// then deletes by their IDs the keys matching the request that were not there before it and are not the one B2
// answered with nor one another creation in this process was given, at most as many as those tries: more cannot be
// told from another program's and are all left. Without such a try nothing is looked for. The creation's own
// failure is thrown; what becomes of an extra key never is. When the creation fails after a try that may have
// reached B2 (nuvelo::lostTries), the keys those tries may have made are looked for and deleted the same way before
// the failure is thrown, and `unanswered` says what became of them (see unansweredKeyLogLines).
CreatedKey createKeyOnce(nuvelo::B2Client& client, const KeyRequest& request,
                         std::optional<std::int64_t> validDurationInSeconds, ExtraKeys& unanswered,
                         std::stop_token stop = {});

QString extraKeyDeletedMessage(const QString& keyName);
// "<extra ID>: Backblaze made it for the request sent again ... <kept ID> is the one <usedBy>."
QString extraKeyDeletedDetail(const QString& extraID, const QString& keptID, const QString& usedBy);

struct KeyLogLine {
    nuvelo::B2LogLevel level;
    QString message;
    QString detail;
};

// The activity log's lines for what a creation found beside `keptID`, the key B2 answered with.
std::vector<KeyLogLine> extraKeyLogLines(const QString& keyName, const ExtraKeys& extra, const QString& keptID,
                                         const QString& usedBy);

// The activity log's lines for the keys a creation that never had an answer left at B2; logged before its failure.
std::vector<KeyLogLine> unansweredKeyLogLines(const QString& keyName, const ExtraKeys& unanswered);
