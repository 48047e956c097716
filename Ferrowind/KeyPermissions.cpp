/*
 * Ties the new-key presets to their raw strings and capability sets, and holds the catalogue of
 * capabilities shown to people, grouped and titled, plus two texts that sum up a set.
 * allKeyPresets drives keyPresetFromRaw, and groups drives allCapabilities; those lists are
 * function-local statics built on first call. holdsEverything compares against the library's full
 * capability list rather than the catalogue, and shortSummary checks it first.
 */
#include "KeyPermissions.h"

#include <QLocale>
#include <QStringList>

using nuvelo::B2Capability;

// An empty list yields an empty string and a single item comes back as it is.
QString conjunctionList(const QStringList& items)
{
    QLocale locale;
    // The C locale joins with commas only; a person reads "and".
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return locale.createSeparatedList(items);
}

// Order matters: keyPresetFromRaw returns the first preset whose raw value matches.
const std::vector<KeyPreset>& allKeyPresets()
{
    static const std::vector<KeyPreset> presets{KeyPreset::readOnly, KeyPreset::readWrite, KeyPreset::fullControl,
                                                KeyPreset::custom};
    return presets;
}

// The raw strings are the enumerators' names; the final return is reached only for a value outside
// the enum.
QString rawValue(KeyPreset preset)
{
    switch (preset) {
    case KeyPreset::readOnly:
        return QStringLiteral("readOnly");
    case KeyPreset::readWrite:
        return QStringLiteral("readWrite");
    case KeyPreset::fullControl:
        return QStringLiteral("fullControl");
    case KeyPreset::custom:
        return QStringLiteral("custom");
    }
    return {};
}

// Linear search over the presets: "readWrite" gives readWrite, while "ReadWrite" or "" gives
// nullopt.
std::optional<KeyPreset> keyPresetFromRaw(const QString& raw)
{
    for (KeyPreset preset : allKeyPresets())
        if (rawValue(preset) == raw)
            return preset;
    return std::nullopt;
}

// readWrite is readOnly plus writeFiles and deleteFiles; fullControl takes the library's complete
// list, so it can hold capabilities the catalogue lacks; custom gives an empty set.
CapabilitySet capabilities(KeyPreset preset)
{
    switch (preset) {
    case KeyPreset::readOnly:
        return {B2Capability::listBuckets, B2Capability::listFiles, B2Capability::readFiles, B2Capability::shareFiles};
    case KeyPreset::readWrite:
        return {B2Capability::listBuckets, B2Capability::listFiles,  B2Capability::readFiles,
                B2Capability::shareFiles,  B2Capability::writeFiles, B2Capability::deleteFiles};
    case KeyPreset::fullControl:
        return B2Capability::all();
    case KeyPreset::custom:
        return {};
    }
    return {};
}

namespace KeyPermissions {

// Built once; the order of groups and items sets the display order and the order of
// allCapabilities.
const std::vector<Group>& groups()
{
    static const std::vector<Group> catalogue{
        {QStringLiteral("Files"),
         {{B2Capability::listFiles, QStringLiteral("List files")},
          {B2Capability::readFiles, QStringLiteral("Download files")},
          {B2Capability::writeFiles, QStringLiteral("Upload files")},
          {B2Capability::deleteFiles, QStringLiteral("Delete files")},
          {B2Capability::shareFiles, QStringLiteral("Create share links")}}},
        {QStringLiteral("Buckets"),
         {{B2Capability::listBuckets, QStringLiteral("List buckets")},
          {B2Capability::writeBuckets, QStringLiteral("Create and change buckets")},
          {B2Capability::deleteBuckets, QStringLiteral("Delete buckets")},
          {B2Capability::readBucketCors, QStringLiteral("Read CORS rules")},
          {B2Capability::writeBucketCors, QStringLiteral("Change CORS rules")},
          {B2Capability::readBucketReplications, QStringLiteral("Read replication rules")},
          {B2Capability::writeBucketReplications, QStringLiteral("Change replication rules")},
          {B2Capability::readBucketNotifications, QStringLiteral("Read event notification rules")},
          {B2Capability::writeBucketNotifications, QStringLiteral("Change event notification rules")}}},
        {QStringLiteral("Keys"),
         {{B2Capability::listKeys, QStringLiteral("List keys")},
          {B2Capability::writeKeys, QStringLiteral("Create keys")},
          {B2Capability::deleteKeys, QStringLiteral("Delete keys")}}},
        {QStringLiteral("Encryption and retention"),
         {{B2Capability::readBucketEncryption, QStringLiteral("Read bucket encryption")},
          {B2Capability::writeBucketEncryption, QStringLiteral("Change bucket encryption")},
          {B2Capability::readBucketRetentions, QStringLiteral("Read bucket retention")},
          {B2Capability::writeBucketRetentions, QStringLiteral("Change bucket retention")},
          {B2Capability::readFileRetentions, QStringLiteral("Read file retention")},
          {B2Capability::writeFileRetentions, QStringLiteral("Change file retention")},
          {B2Capability::readFileLegalHolds, QStringLiteral("Read legal holds")},
          {B2Capability::writeFileLegalHolds, QStringLiteral("Change legal holds")},
          {B2Capability::bypassGovernance, QStringLiteral("Bypass governance retention")}}},
        {QStringLiteral("S3-compatible API"),
         {{B2Capability::listAllBucketNames, QStringLiteral("List all bucket names")},
          {B2Capability::readBuckets, QStringLiteral("Read bucket details")},
          {B2Capability::readBucketLogging, QStringLiteral("Read access log settings")},
          {B2Capability::writeBucketLogging, QStringLiteral("Change access log settings")}}},
    };
    return catalogue;
}

const std::vector<B2Capability>& allCapabilities()
{
    // Flattened once by an immediately invoked lambda, so the result starts listFiles, readFiles,
    // writeFiles and follows the catalogue.
    static const std::vector<B2Capability> flattened = [] {
        std::vector<B2Capability> list;
        for (const Group& group : groups())
            for (const Item& item : group.items)
                list.push_back(item.capability);
        return list;
    }();
    return flattened;
}

// Judged against B2Capability::all(), so a capability outside the catalogue counts as well; extra
// members of the set are ignored.
bool holdsEverything(const CapabilitySet& capabilities)
{
    for (const B2Capability& capability : B2Capability::all())
        if (!capabilities.contains(capability))
            return false;
    return true;
}

// {deleteFiles, deleteKeys} gives "This key can delete files, other keys. If it leaks, that is
// what is at risk."; the words are joined with plain commas, not conjunctionList.
QString riskText(const CapabilitySet& capabilities)
{
    QStringList words;
    if (capabilities.contains(B2Capability::deleteFiles))
        words << QStringLiteral("files");
    if (capabilities.contains(B2Capability::deleteBuckets))
        words << QStringLiteral("buckets");
    if (capabilities.contains(B2Capability::deleteKeys))
        words << QStringLiteral("other keys");
    if (words.isEmpty())
        return QStringLiteral("This key cannot delete anything.");
    return QStringLiteral("This key can delete ") + words.join(QStringLiteral(", ")) + QStringLiteral(". ")
        + QStringLiteral("If it leaks, that is what is at risk.");
}

// The readOnly preset gives "read, share"; listBuckets alone gives "No file access"; the
// fullControl preset is caught by holdsEverything and gives "Full control".
QString shortSummary(const CapabilitySet& capabilities)
{
    if (holdsEverything(capabilities))
        return QStringLiteral("Full control");
    const auto holds = [&](const B2Capability& c) { return capabilities.contains(c); };
    QStringList words;
    if (holds(B2Capability::readFiles) || holds(B2Capability::listFiles))
        words << QStringLiteral("read");
    if (holds(B2Capability::writeFiles))
        words << QStringLiteral("write");
    if (holds(B2Capability::deleteFiles))
        words << QStringLiteral("delete");
    if (holds(B2Capability::shareFiles))
        words << QStringLiteral("share");
    if (holds(B2Capability::writeKeys) || holds(B2Capability::deleteKeys))
        words << QStringLiteral("manage keys");
    if (holds(B2Capability::writeBuckets) || holds(B2Capability::deleteBuckets))
        words << QStringLiteral("manage buckets");
    if (words.isEmpty())
        return QStringLiteral("No file access");
    return words.join(QStringLiteral(", "));
}

} // namespace KeyPermissions
