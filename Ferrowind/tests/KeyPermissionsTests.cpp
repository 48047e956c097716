/*
 * Pins down the permission catalogue the key UI offers: five named groups holding 30 capabilities
 * in a fixed order, none offered twice. Exactly the eight bucket info, type, lifecycle and policy
 * capabilities of B2Capability::allOrdered are not offered. It also checks the preset round trip
 * and preset capability sets, the risk sentence built from delete capabilities, the short summary
 * and the joining of lists with "and".
 */
#include "KeyPermissions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nuvelo::B2Capability;

// Builds a CapabilitySet from raw capability names, which also covers names B2Capability does not
// define.
CapabilitySet named(std::initializer_list<const char*> names)
{
    CapabilitySet set;
    for (const char* name : names)
        set.insert(B2Capability(name));
    return set;
}

TEST(KeyPermissionCatalogue, FiveGroupsOfThirtyCapabilitiesInOrder)
{
    QStringList groupNames;
    for (const auto& group : KeyPermissions::groups())
        groupNames << group.name;
    EXPECT_EQ(groupNames, (QStringList{QStringLiteral("Files"), QStringLiteral("Buckets"), QStringLiteral("Keys"),
                                       QStringLiteral("Encryption and retention"), QStringLiteral("S3-compatible API")}));

    const auto& all = KeyPermissions::allCapabilities();
    // This is a fatal assertion, so front() and back() never run on a wrong-sized list.
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), B2Capability::listFiles);
    EXPECT_EQ(KeyPermissions::groups().front().items.front().title, QStringLiteral("List files"));
    EXPECT_EQ(all.back(), B2Capability::writeBucketLogging);
    EXPECT_EQ(KeyPermissions::groups().back().items.back().title, QStringLiteral("Change access log settings"));

    // Copying the list into a std::set drops duplicates: if any capability were offered twice, the
    // set would be smaller than the list.
    const std::set<B2Capability> offered(all.begin(), all.end());
    EXPECT_EQ(offered.size(), all.size()) << "no capability is offered twice";
    std::vector<std::string> notOffered;
    // Walking allOrdered in order keeps notOffered in that same order, which the expected vector
    // follows.
    for (const B2Capability& capability : B2Capability::allOrdered())
        if (!offered.contains(capability))
            notOffered.push_back(capability.rawValue());
    EXPECT_EQ(notOffered, (std::vector<std::string>{"readBucketInfo", "writeBucketInfo", "readBucketType",
                                                    "writeBucketType", "readBucketLifecycleRules",
                                                    "writeBucketLifecycleRules", "readBucketPolicy",
                                                    "writeBucketPolicy"}));
}

TEST(KeyPresets, RawValuesAndCapabilities)
{
    for (KeyPreset preset : allKeyPresets())
        EXPECT_EQ(keyPresetFromRaw(rawValue(preset)), preset);
    // Parsing rejects a differently capitalised spelling and the empty string alike.
    EXPECT_EQ(keyPresetFromRaw(QStringLiteral("ReadOnly")), std::nullopt);
    EXPECT_EQ(keyPresetFromRaw(QString()), std::nullopt);

    EXPECT_EQ(capabilities(KeyPreset::readOnly), named({"listBuckets", "listFiles", "readFiles", "shareFiles"}));
    EXPECT_EQ(capabilities(KeyPreset::readWrite),
              named({"listBuckets", "listFiles", "readFiles", "shareFiles", "writeFiles", "deleteFiles"}));
    // Full control means the whole known capability set. The custom preset carries nothing itself,
    // because the form's ticks supply its capabilities.
    EXPECT_EQ(capabilities(KeyPreset::fullControl), B2Capability::all());
    EXPECT_TRUE(capabilities(KeyPreset::custom).empty());
}

TEST(KeyPermissionTexts, RiskNamesWhatALeakedKeyCouldDelete)
{
    // Capabilities that cannot delete give the "cannot delete" sentence. Delete capabilities are
    // listed as files, buckets, other keys whatever order they were named in, joined with commas
    // rather than "and".
    const struct {
        CapabilitySet set;
        const char* text;
    } cases[] = {
        {{}, "This key cannot delete anything."},
        {named({"writeFiles", "listKeys"}), "This key cannot delete anything."},
        {named({"deleteKeys", "deleteFiles"}), "This key can delete files, other keys. If it leaks, that is what is at risk."},
        {named({"deleteBuckets", "deleteKeys", "deleteFiles"}),
         "This key can delete files, buckets, other keys. If it leaks, that is what is at risk."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyPermissions::riskText(c.set), QString::fromUtf8(c.text));
}

TEST(KeyPermissionTexts, ShortSummaryInAFewWords)
{
    // Dropping a single capability (bypassGovernance) loses "Full control" and gives the
    // spelled-out summary. An unknown extra capability on top of the full set still reads "Full
    // control".
    CapabilitySet allButOne = B2Capability::all();
    allButOne.erase(B2Capability::bypassGovernance);
    CapabilitySet allAndMore = B2Capability::all();
    allAndMore.insert(B2Capability("someFutureCapability"));

    const struct {
        CapabilitySet set;
        const char* text;
    } cases[] = {
        {{}, "No file access"},
        {named({"listBuckets"}), "No file access"},
        {named({"listKeys"}), "No file access"},
        {named({"writeBuckets"}), "manage buckets"},
        {capabilities(KeyPreset::readOnly), "read, share"},
        {capabilities(KeyPreset::readWrite), "read, write, delete, share"},
        {capabilities(KeyPreset::fullControl), "Full control"},
        {allAndMore, "Full control"},
        {allButOne, "read, write, delete, share, manage keys, manage buckets"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyPermissions::shortSummary(c.set), QString::fromUtf8(c.text)) << c.text;
}

TEST(ConjunctionList, JoinsWithAnd)
{
    // Only one- and two-item lists are checked: a single item comes back unchanged, and two are
    // joined by " and ".
    EXPECT_EQ(conjunctionList({QStringLiteral("a")}), QStringLiteral("a"));
    EXPECT_EQ(conjunctionList({QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("a and b"));
}

} // namespace
