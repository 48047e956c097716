/*
 * Builds KeySummary values from a listed key, a live authorization or the master key, turns them
 * into short display strings for permissions, bucket reach and expiry, and keeps a map of them
 * from key ID to summary in Settings as compact JSON. merging lets a fresh summary keep bucket
 * names and an expiry that only the cached summary knows. loadKeySummaries and saveKeySummaries
 * share encode and decode, which store the expiry as seconds since 2001-01-01 UTC rather than
 * since the Unix epoch. The region helpers turn codes such as "us-west-004" into titles, tags and
 * display names.
 */
#include "KeySummaries.h"

#include "B2Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

#include <climits>
#include <cmath>

using nuvelo::B2ApplicationKey;
using nuvelo::B2Authorization;
using nuvelo::B2Capability;

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of the cached expiry dates.
constexpr qint64 referenceEpochOffsetSeconds = 978'307'200;

// An unordered_set has no stable order, so the names are sorted case-sensitively; equal capability
// sets then give equal lists, and the defaulted operator== on KeySummary compares them reliably.
QStringList sortedNames(const std::unordered_set<B2Capability>& capabilities)
{
    QStringList names;
    for (const B2Capability& capability : capabilities)
        names << QString::fromStdString(capability.rawValue());
    names.sort(Qt::CaseSensitive);
    return names;
}

// The timestamp is read as milliseconds since the Unix epoch in UTC; an absent timestamp gives
// none, which the summary treats as never expiring.
std::optional<QDateTime> expiryOf(const B2ApplicationKey& key)
{
    if (!key.expirationTimestamp)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*key.expirationTimestamp, Qt::UTC);
}

// Matched exactly: a set with one capability more or fewer is not labelled "Read only".
CapabilitySet readOnlySet()
{
    return {B2Capability::listBuckets, B2Capability::listFiles, B2Capability::readFiles, B2Capability::shareFiles};
}

// Only the first character changes; an empty string comes back unchanged.
QString upperFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

// The date in the user's long style without the weekday ("December 14, 2026").
QString longDateText(const QDate& date)
{
    QLocale locale;
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Removes the weekday token with any comma or period and spaces after it, so a format such as
    // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy"; trimmed() then drops leftover edge spaces.
    static const QRegularExpression weekday(QStringLiteral("dddd[,.]?\\s*"));
    format.remove(weekday);
    return locale.toString(date, format.trimmed());
}

} // namespace

// Rebuilds capabilities from their raw names; duplicate names collapse into one entry.
CapabilitySet KeySummary::capabilitySet() const
{
    CapabilitySet set;
    for (const QString& name : capabilities)
        set.insert(B2Capability(name.toStdString()));
    return set;
}

// Every capability, bucketCount 0 (all buckets) and expiryKnown with no expiry date, so the master
// key reads as never expiring.
KeySummary KeySummary::master(const std::optional<QString>& region)
{
    KeySummary summary;
    summary.capabilities = sortedNames(B2Capability::all());
    summary.expiryKnown = true;
    summary.region = region;
    return summary;
}

// bucketCount counts every bucket ID while bucketNames holds only those the lookup could name, so
// there can be fewer names than buckets; an empty lookup yields no names at all.
KeySummary KeySummary::fromKey(const B2ApplicationKey& key, const std::optional<QString>& region,
                               const BucketNameLookup& bucketName)
{
    KeySummary summary;
    summary.capabilities = sortedNames(key.capabilities);
    for (const std::string& id : key.bucketIDs)
        if (auto name = bucketName ? bucketName(QString::fromStdString(id)) : std::nullopt)
            summary.bucketNames << *name;
    summary.bucketCount = static_cast<int>(key.bucketIDs.size());
    if (key.namePrefix)
        summary.namePrefix = QString::fromStdString(*key.namePrefix);
    summary.expires = expiryOf(key);
    summary.expiryKnown = true;
    summary.region = region;
    return summary;
}

// A restriction's own name is preferred and the lookup is the fallback. The expiry is known only
// for the master key, which never expires, or when the key was found in a key listing. The region
// comes from the authorization, not from a parameter.
KeySummary KeySummary::fromAuthorization(const B2Authorization& authorization, bool isMaster,
                                         const std::optional<B2ApplicationKey>& listedKey,
                                         const BucketNameLookup& bucketName)
{
    const auto& allowed = authorization.storage.allowed;
    KeySummary summary;
    summary.capabilities = sortedNames(allowed.capabilities);
    for (const auto& restriction : allowed.buckets) {
        if (restriction.name)
            summary.bucketNames << QString::fromStdString(*restriction.name);
        else if (auto name = bucketName ? bucketName(QString::fromStdString(restriction.id)) : std::nullopt)
            summary.bucketNames << *name;
    }
    summary.bucketCount = static_cast<int>(allowed.buckets.size());
    if (allowed.namePrefix)
        summary.namePrefix = QString::fromStdString(*allowed.namePrefix);
    if (listedKey)
        summary.expires = expiryOf(*listedKey);
    summary.expiryKnown = isMaster || listedKey.has_value();
    summary.region = regionOfAuthorization(authorization);
    return summary;
}

// Capabilities, bucket count, prefix and region always come from this summary. Cached names are
// taken only when both restrict to the same non-zero number of buckets and the cache names more:
// fresh count 2 with no names and cached count 2 with two names gives the cached names. A cached
// expiry fills in only when this summary does not know its own.
KeySummary KeySummary::merging(const std::optional<KeySummary>& cached) const
{
    KeySummary result = *this;
    if (!cached)
        return result;
    if (bucketCount >= 1 && bucketCount == cached->bucketCount && bucketNames.size() < cached->bucketNames.size())
        result.bucketNames = cached->bucketNames;
    if (!expiryKnown && cached->expiryKnown) {
        result.expires = cached->expires;
        result.expiryKnown = true;
    }
    return result;
}

// The full set is checked first, so it is always labelled "Everything"; any set matching no preset
// falls back to the capitalised short summary.
QString KeySummary::presetLabel(const CapabilitySet& capabilities)
{
    if (KeyPermissions::holdsEverything(capabilities))
        return QStringLiteral("Everything");
    if (capabilities == readOnlySet())
        return QStringLiteral("Read only");
    if (capabilities == ::capabilities(KeyPreset::readWrite))
        return QStringLiteral("Read and write");
    return upperFirst(KeyPermissions::shortSummary(capabilities));
}

// Other than the full set and read-only, the text appends what the key cannot manage: a set with
// writeKeys but no bucket capability ends in ". Cannot manage buckets", and one with neither ends
// in ". Cannot manage keys or buckets".
QString KeySummary::permitsText(const CapabilitySet& capabilities)
{
    if (KeyPermissions::holdsEverything(capabilities))
        return QStringLiteral("Everything, including managing keys");
    if (capabilities == readOnlySet())
        return QStringLiteral("Browse and download. Cannot upload, delete or change anything");
    const QString base = capabilities == ::capabilities(KeyPreset::readWrite)
        ? QStringLiteral("Read and write files")
        : upperFirst(KeyPermissions::shortSummary(capabilities));
    const bool managesKeys =
        capabilities.contains(B2Capability::writeKeys) || capabilities.contains(B2Capability::deleteKeys);
    const bool managesBuckets =
        capabilities.contains(B2Capability::writeBuckets) || capabilities.contains(B2Capability::deleteBuckets);
    if (managesKeys && managesBuckets)
        return base;
    if (managesKeys)
        return base + QStringLiteral(". Cannot manage buckets");
    if (managesBuckets)
        return base + QStringLiteral(". Cannot manage keys");
    return base + QStringLiteral(". Cannot manage keys or buckets");
}

// bucketCount 0 means unrestricted; a single bucket shows its name when known, else "1 bucket".
QString KeySummary::reachShort(const KeySummary& summary)
{
    if (summary.bucketCount == 0)
        return QStringLiteral("All buckets");
    if (summary.bucketCount == 1)
        return summary.bucketNames.isEmpty() ? QStringLiteral("1 bucket") : summary.bucketNames.first();
    return QStringLiteral("%1 buckets").arg(summary.bucketCount);
}

// Names are listed only for two or three buckets and only when every one is named: three buckets
// with two known names give "3 buckets". A prefix is appended in curly quotes unless it is empty.
QString KeySummary::reachText(const KeySummary& summary)
{
    QString text;
    if (summary.bucketCount == 0)
        text = QStringLiteral("All buckets");
    else if (summary.bucketCount == 1)
        text = summary.bucketNames.isEmpty() ? QStringLiteral("1 bucket")
                                             : summary.bucketNames.first() + QStringLiteral(" only");
    else if (summary.bucketCount <= 3 && summary.bucketNames.size() == summary.bucketCount)
        text = conjunctionList(summary.bucketNames);
    else
        text = QStringLiteral("%1 buckets").arg(summary.bucketCount);
    if (summary.namePrefix && !summary.namePrefix->isEmpty())
        text += QStringLiteral(", names starting with \u201C") + *summary.namePrefix + QStringLiteral("\u201D");
    return text;
}

// Days are whole 24-hour periods rounded down, not calendar days: 23 hours ahead gives 0, "Expires
// today"; 36 hours gives 1.5, floored to 1, "Expires tomorrow". An expiry equal to now already
// counts as expired, and more than 30 days ahead gives no flag.
std::optional<QString> KeySummary::expiryFlag(const KeySummary& summary, const QDateTime& now)
{
    if (!summary.expiryKnown || !summary.expires)
        return std::nullopt;
    if (*summary.expires <= now)
        return QStringLiteral("Expired");
    const double seconds = static_cast<double>(now.msecsTo(*summary.expires)) / 1000.0;
    const auto days = static_cast<qint64>(std::floor(seconds / 86400.0));
    if (days > 30)
        return std::nullopt;
    if (days == 0)
        return QStringLiteral("Expires today");
    if (days == 1)
        return QStringLiteral("Expires tomorrow");
    return QStringLiteral("Expires in %1 days").arg(days);
}

// Unknown expiry gives none and a known absence gives "Never"; the date is shown in local time.
std::optional<QString> KeySummary::expiryText(const KeySummary& summary, const QDateTime& now)
{
    if (!summary.expiryKnown)
        return std::nullopt;
    if (!summary.expires)
        return QStringLiteral("Never");
    const QString date = longDateText(summary.expires->toLocalTime().date());
    const std::optional<QString> flag = expiryFlag(summary, now);
    if (!flag)
        return date;
    // Compares against the exact text expiryFlag returns, so the two strings must stay identical.
    if (*flag == QLatin1String("Expired"))
        return QStringLiteral("Expired ") + date;
    return date + QStringLiteral(". ") + *flag;
}

// ---- Cache ----

namespace {

// Absent optional fields are left out rather than written as null. The expiry is stored as
// fractional seconds from 2001-01-01 UTC: a Unix time of 978307200 seconds is written as 0.
QJsonObject encode(const KeySummary& summary)
{
    QJsonObject object;
    object.insert(QStringLiteral("capabilities"), QJsonArray::fromStringList(summary.capabilities));
    object.insert(QStringLiteral("bucketNames"), QJsonArray::fromStringList(summary.bucketNames));
    object.insert(QStringLiteral("bucketCount"), summary.bucketCount);
    if (summary.namePrefix)
        object.insert(QStringLiteral("namePrefix"), *summary.namePrefix);
    if (summary.expires)
        object.insert(QStringLiteral("expires"),
                      static_cast<double>(summary.expires->toMSecsSinceEpoch()) / 1000.0 - referenceEpochOffsetSeconds);
    object.insert(QStringLiteral("expiryKnown"), summary.expiryKnown);
    if (summary.region)
        object.insert(QStringLiteral("region"), *summary.region);
    return object;
}

// One non-string element rejects the whole list, and a missing member counts as not an array.
std::optional<QStringList> stringList(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        list << element.toString();
    }
    return list;
}

// Strict: the required members must be there with their types; an optional one may be absent or null.
std::optional<KeySummary> decode(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    KeySummary summary;
    const auto capabilities = stringList(object.value(QStringLiteral("capabilities")));
    const auto bucketNames = stringList(object.value(QStringLiteral("bucketNames")));
    const QJsonValue bucketCount = object.value(QStringLiteral("bucketCount"));
    const QJsonValue expiryKnown = object.value(QStringLiteral("expiryKnown"));
    if (!capabilities || !bucketNames || !bucketCount.isDouble() || !expiryKnown.isBool())
        return std::nullopt;
    const double count = bucketCount.toDouble();
    // The count must be a whole number inside int's range before the cast, since converting an
    // out-of-range double to int is undefined behaviour.
    if (count != std::floor(count) || count < INT_MIN || count > INT_MAX)
        return std::nullopt;
    summary.capabilities = *capabilities;
    summary.bucketNames = *bucketNames;
    summary.bucketCount = static_cast<int>(count);
    summary.expiryKnown = expiryKnown.toBool();

    const QJsonValue prefix = object.value(QStringLiteral("namePrefix"));
    if (prefix.isString())
        summary.namePrefix = prefix.toString();
    else if (!prefix.isUndefined() && !prefix.isNull())
        return std::nullopt;
    const QJsonValue expires = object.value(QStringLiteral("expires"));
    if (expires.isDouble()) {
        // The offset is added back and the result rounded to the nearest millisecond, reversing
        // encode.
        const double seconds = expires.toDouble() + referenceEpochOffsetSeconds;
        summary.expires = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)), Qt::UTC);
    } else if (!expires.isUndefined() && !expires.isNull()) {
        return std::nullopt;
    }
    const QJsonValue region = object.value(QStringLiteral("region"));
    if (region.isString())
        summary.region = region.toString();
    else if (!region.isUndefined() && !region.isNull())
        return std::nullopt;
    return summary;
}

} // namespace

// Same encoding as a cache entry.
QByteArray KeySummary::toJSON() const
{
    return QJsonDocument(encode(*this)).toJson(QJsonDocument::Compact);
}

QMap<QString, KeySummary> loadKeySummaries(const Settings& settings)
{
    const QVariant stored = settings.value(keySummariesSetting);
    if (!stored.isValid())
        return {};
    // A value read back as a QString is converted to UTF-8 bytes; anything else is taken as a byte
    // array.
    const QByteArray data = stored.typeId() == QMetaType::QString ? stored.toString().toUtf8() : stored.toByteArray();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // A parse error or a non-object top level gives an empty map, the same as no cache.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    QMap<QString, KeySummary> summaries;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        std::optional<KeySummary> summary = decode(it.value());
        if (!summary)
            return {}; // one bad entry discards the whole cache
        summaries.insert(it.key(), *summary);
    }
    return summaries;
}

// Rewrites the whole setting from the map, so entries left out of the map are dropped from
// storage.
void saveKeySummaries(Settings& settings, const QMap<QString, KeySummary>& summaries)
{
    QJsonObject object;
    for (auto it = summaries.constBegin(); it != summaries.constEnd(); ++it)
        object.insert(it.key(), encode(it.value()));
    settings.setValue(keySummariesSetting, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// ---- Regions and titles ----

QString friendlyRegionName(const QString& code)
{
    // Traced on "us-west-004": parts us, west, 004; the last is all digits and is dropped; "us"
    // has two letters and becomes "US", then "West", giving "US West". Fewer than two parts, a
    // non-digit last part or a first part not two characters long returns the code unchanged.
    QStringList parts = code.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (parts.size() < 2)
        return code;
    const QString last = parts.last();
    for (const QChar c : last)
        if (!c.isDigit())
            return code;
    parts.removeLast();
    if (parts.first().size() != 2)
        return code;
    QStringList words{parts.first().toUpper()};
    for (qsizetype i = 1; i < parts.size(); ++i)
        words << upperFirst(parts.at(i).toLower());
    return words.join(QLatin1Char(' '));
}

// An unchanged result means the code had no friendly form; otherwise the first word, such as "US",
// is the tag.
std::optional<QString> regionTag(const QString& code)
{
    const QString friendly = friendlyRegionName(code);
    if (friendly == code)
        return std::nullopt;
    return friendly.section(QLatin1Char(' '), 0, 0);
}

QString regionDisplayName(const QString& code)
{
    const QString friendly = friendlyRegionName(code);
    if (friendly == code)
        return code;
    return friendly + QStringLiteral(" (") + code + QStringLiteral(")");
}

// No region, or a name already containing the region code, leaves the name as it is; otherwise a
// middle dot and the friendly region name follow it.
QString accountTitle(const QString& name, const std::optional<QString>& region)
{
    if (!region || name.contains(*region))
        return name;
    return name + QStringLiteral(" \u00B7 ") + friendlyRegionName(*region);
}

// A position counts only when more than one point past the edge, so one lying exactly at edge + 1
// is not counted.
int rowsBelowEdge(const QList<double>& positions, double edge)
{
    int count = 0;
    for (double position : positions)
        if (position > edge + 1.0)
            ++count;
    return count;
}
