#pragma once

#include "KeyPermissions.h"
#include "Settings.h"

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/core/B2Authorization.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The cache of key summaries: UTF-8 JSON of an object from key ID to summary.
inline const QString keySummariesSetting = QStringLiteral("keySummaries");

// What one stored key can do, small enough to show without connecting and kept across launches.
struct KeySummary {
    QStringList capabilities; // sorted
    QStringList bucketNames;  // the buckets the key is limited to, as far as they could be named
    int bucketCount = 0;      // 0: every bucket
    std::optional<QString> namePrefix;
    std::optional<QDateTime> expires; // none: never (meaningful only when expiryKnown)
    bool expiryKnown = false;
    std::optional<QString> region; // e.g. "us-west-004"

    friend bool operator==(const KeySummary&, const KeySummary&) = default;

    // Answers a bucket ID with its name; none for an ID it cannot name.
    using BucketNameLookup = std::function<std::optional<QString>(const QString& bucketID)>;

    CapabilitySet capabilitySet() const;

    static KeySummary master(const std::optional<QString>& region);
    static KeySummary fromKey(const nuvelo::B2ApplicationKey& key, const std::optional<QString>& region,
                              const BucketNameLookup& bucketName);
    static KeySummary fromAuthorization(const nuvelo::B2Authorization& authorization, bool isMaster,
                                        const std::optional<nuvelo::B2ApplicationKey>& listedKey,
                                        const BucketNameLookup& bucketName);
    // This (fresh) summary completed from a cached one: bucket names it could not learn, an expiry it does not
    // know.
    KeySummary merging(const std::optional<KeySummary>& cached) const;

    static QString presetLabel(const CapabilitySet& capabilities);
    static QString permitsText(const CapabilitySet& capabilities);
    static QString reachShort(const KeySummary& summary);
    static QString reachText(const KeySummary& summary);
    static std::optional<QString> expiryFlag(const KeySummary& summary, const QDateTime& now);
    static std::optional<QString> expiryText(const KeySummary& summary, const QDateTime& now);

    // JSON member names equal the field names; "expires" is seconds since 2001-01-01 00:00:00 UTC.
    QByteArray toJSON() const;
};

// The cached summaries; empty when there are none or any entry fails to decode.
QMap<QString, KeySummary> loadKeySummaries(const Settings& settings);
void saveKeySummaries(Settings& settings, const QMap<QString, KeySummary>& summaries);

// "us-west-004" gives "US West"; a code of another form is given back unchanged.
QString friendlyRegionName(const QString& code);
// The first word of the friendly name ("US"); none when the code has no friendly form.
std::optional<QString> regionTag(const QString& code);
// "US West (us-west-004)", or the code itself.
QString regionDisplayName(const QString& code);
// The account name, with " · " and the friendly region name unless the name already holds the region code.
QString accountTitle(const QString& name, const std::optional<QString>& region);
// How many row positions lie wholly below `edge` (with one point of slack).
int rowsBelowEdge(const QList<double>& positions, double edge);
