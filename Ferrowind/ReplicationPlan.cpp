/*
 * Turns a ReplicationPlan into what B2 needs and checks whether it can be carried out. Intent and
 * scope convert to and from raw strings and JSON. problem runs a fixed order of checks over the
 * plan and both keys' capabilities and returns the first failure's message. rule builds the
 * B2ReplicationRule, whose name is cut to maxRuleNameLength user-perceived characters, and
 * nextPriority places a new rule above the existing ones. capabilityList renders a capability set
 * as sorted, comma-separated names.
 */
#include "ReplicationPlan.h"

#include "B2Session.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <stdexcept>

using nuvelo::B2Capability;

QString intentRawValue(ReplicationIntent intent)
{
    // Any intent other than migrate is written as "replicate".
    return intent == ReplicationIntent::migrate ? QStringLiteral("migrate") : QStringLiteral("replicate");
}

std::optional<ReplicationIntent> intentFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("migrate"))
        return ReplicationIntent::migrate;
    if (raw == QLatin1String("replicate"))
        return ReplicationIntent::replicate;
    // An unrecognised string gives no intent instead of a default.
    return std::nullopt;
}

QJsonObject ReplicationScope::toJSON() const
{
    // The JSON shape is {"everything": {}} for the whole bucket, or {"folder": {"_0": prefix}} for
    // a folder.
    if (!folderPrefix)
        return {{QStringLiteral("everything"), QJsonObject()}};
    return {{QStringLiteral("folder"), QJsonObject{{QStringLiteral("_0"), *folderPrefix}}}};
}

ReplicationScope ReplicationScope::fromJSON(const QJsonObject& object)
{
    const bool hasEverything = object.contains(QStringLiteral("everything"));
    const bool hasFolder = object.contains(QStringLiteral("folder"));
    // Exactly one of the two keys must be present; having both or neither throws.
    if (hasEverything == hasFolder)
        throw std::runtime_error("Invalid number of keys found, expected one.");
    if (hasEverything)
        return everything();
    // A missing "folder" object or "_0" entry gives a non-string value and throws below.
    const QJsonValue prefix = object.value(QStringLiteral("folder")).toObject().value(QStringLiteral("_0"));
    if (!prefix.isString())
        throw std::runtime_error("The folder scope has no prefix.");
    return folder(prefix.toString());
}

std::optional<QString> ReplicationDestination::existingBucketID() const
{
    // Only an existing destination has a bucket ID; a new one gives none.
    if (const auto* existing = std::get_if<Existing>(&value))
        return existing->bucketID;
    return std::nullopt;
}

QString ReplicationDestination::name() const
{
    // Each alternative of the variant has a name member, so one generic lambda covers both.
    return std::visit([](const auto& destination) { return destination.name; }, value);
}

const std::unordered_set<B2Capability>& ReplicationPlan::sourceKeyCapabilities()
{
    // Built once on first call; the returned reference stays valid for the life of the program.
    static const std::unordered_set<B2Capability> set{B2Capability::readFiles, B2Capability::listFiles,
                                                      B2Capability::listBuckets};
    return set;
}

const std::unordered_set<B2Capability>& ReplicationPlan::destinationKeyCapabilities()
{
    static const std::unordered_set<B2Capability> set{B2Capability::writeFiles, B2Capability::listFiles,
                                                      B2Capability::listBuckets};
    return set;
}

std::optional<QString> ReplicationPlan::problem(const CapabilityTest& sourceHas, const ReplicationPlan& plan,
                                                const CapabilityTest& destinationHas)
{
    // For a new destination the empty optional never equals the source ID, so this check applies
    // only to an existing bucket.
    if (plan.destination.existingBucketID() == plan.sourceBucketID)
        return QStringLiteral("A bucket cannot replicate to itself. Choose another destination.");
    if (plan.destination.name().isEmpty())
        return QStringLiteral("Give the destination bucket a name.");
    // The checks run in this order and the first one that fails decides the message, so the person
    // sees one problem at a time.
    if (!sourceHas(B2Capability::writeKeys))
        return QStringLiteral("The key this account is signed in with cannot create Application Keys, so Ferrowind "
                              "cannot mint the source key this needs.");
    if (!destinationHas(B2Capability::writeKeys))
        return QStringLiteral("The key the destination account is signed in with cannot create Application Keys, so "
                              "Ferrowind cannot mint the destination key this needs.");
    // The run reads each end's replication settings before changing them, so it needs both rights at both ends.
    if (!destinationHas(B2Capability::writeBucketReplications))
        return QStringLiteral("The destination key cannot change replication settings on its buckets.");
    if (!destinationHas(B2Capability::readBucketReplications))
        return QStringLiteral("The destination key cannot read replication settings on its buckets.");
    // Those settings are read from the bucket list, before any change.
    if (!destinationHas(B2Capability::listBuckets))
        return QStringLiteral("The destination key cannot list buckets, so Ferrowind cannot read their replication "
                              "settings.");
    if (!sourceHas(B2Capability::writeBucketReplications))
        return QStringLiteral("This key cannot change replication settings on this bucket.");
    if (!sourceHas(B2Capability::readBucketReplications))
        return QStringLiteral("This key cannot read replication settings on this bucket.");
    if (!sourceHas(B2Capability::listBuckets))
        return QStringLiteral("This key cannot list buckets, so Ferrowind cannot read this bucket's replication "
                              "settings.");
    // Only a new destination needs the right to create buckets.
    if (plan.destination.isNew() && !destinationHas(B2Capability::writeBuckets))
        return QStringLiteral("The destination key cannot create buckets. Choose a bucket that already exists.");
    return std::nullopt;
}

std::optional<QString> ReplicationPlan::problem(const B2Session& source, const ReplicationPlan& plan,
                                                const B2Session& destination)
{
    // Each test asks the session's storage authorization whether it allows the capability.
    return problem([&](const B2Capability& c) { return source.authorization().storage.allows(c); }, plan,
                   [&](const B2Capability& c) { return destination.authorization().storage.allows(c); });
}

namespace {

int graphemeCount(const QString& text)
{
    // Counts the boundaries after the start, one for each grapheme cluster; an "e" followed by a
    // combining accent counts as one.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// The first `count` user-perceived characters of `text`.
QString graphemeLeft(const QString& text, int count)
{
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    // When the text has fewer clusters than count, the loop stops early and the whole text is
    // returned.
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        end = next;
    }
    return text.left(end);
}

} // namespace

QString ReplicationPlan::ruleName() const
{
    // The base name is the intent and the destination name, for example "migrate-archive", cut to
    // the length limit.
    QString name = graphemeLeft(intentRawValue(intent) + QLatin1Char('-') + destination.name(), maxRuleNameLength);
    if (ruleNameSuffix) {
        // A suffix longer than a whole name is cut to the name's length.
        const QString suffix = graphemeLeft(*ruleNameSuffix, maxRuleNameLength);
        // The base is cut so that the base plus the suffix fits. With a four-cluster suffix, the
        // base keeps at most maxRuleNameLength minus 4 clusters, so the suffix always survives
        // whole.
        name = graphemeLeft(name, maxRuleNameLength - graphemeCount(suffix)) + suffix;
    }
    return name;
}

nuvelo::B2ReplicationRule ReplicationPlan::rule(const QString& destinationBucketID, std::int64_t priority) const
{
    nuvelo::B2ReplicationRule rule;
    rule.replicationRuleName = ruleName().toStdString();
    rule.destinationBucketID = destinationBucketID.toStdString();
    rule.fileNamePrefix = scope.rulePrefix().toStdString();
    rule.includeExistingFiles = includeExistingFiles;
    // The rule is always created enabled, and its prefix comes from the plan's scope.
    rule.isEnabled = true;
    rule.priority = priority;
    return rule;
}

std::int64_t ReplicationPlan::nextPriority(const std::vector<nuvelo::B2ReplicationRule>& rules)
{
    // Rules without a priority are ignored. Priorities 3 and 7 give 8, and no prioritised rules
    // give 1.
    std::optional<std::int64_t> highest;
    for (const auto& rule : rules)
        if (rule.priority)
            highest = std::max(highest.value_or(*rule.priority), *rule.priority);
    return highest ? *highest + 1 : 1;
}

QString capabilityList(const std::unordered_set<B2Capability>& capabilities)
{
    QStringList names;
    for (const auto& capability : capabilities)
        names << QString::fromStdString(capability.rawValue());
    // Sorted because an unordered_set's iteration order is unspecified, and the text must read the
    // same every time.
    names.sort();
    return names.join(QStringLiteral(", "));
}
