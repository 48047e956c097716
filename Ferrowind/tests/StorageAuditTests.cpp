/*
 * Tests StorageAudit, which sorts a B2 file-version listing into current versions and reclaimable
 * ones, tallied per CleanupGroup, and tests the money and "could free" texts and FileIDSet.
 * Listings are given in B2 order, where a name's newest version comes first. A listing is fed
 * either whole to the constructor or one version at a time through add with a shared
 * VersionHistoryWalker, and both ways must give equal audits. Abandoned uploads enter only through
 * addAbandoned or noteUnfinished. sealCandidates runs before candidates is queried.
 */
#include "StorageAudit.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

using nuvelo::B2FileAction;
using nuvelo::B2FileVersion;

// Builds one listing entry. Without an explicit fileID it takes "id" plus the next counter value,
// so the first such call gets "id1" and no two generated IDs repeat within the process. An
// explicit ID is used as given, duplicates included.
B2FileVersion version(const std::string& name, const B2FileAction& action, std::int64_t bytes = 10,
                      std::optional<std::string> fileID = std::nullopt)
{
    // Static and never reset, so IDs stay distinct across every test in the binary, not just
    // within one test.
    static int counter = 0;
    B2FileVersion v;
    v.fileName = name;
    v.action = action;
    v.contentLength = bytes;
    v.fileID = fileID ? fileID : std::optional<std::string>("id" + std::to_string(++counter));
    return v;
}

// Uploads default to 10 bytes; hide markers carry 0 bytes, so they add to counts but never to byte
// totals.
B2FileVersion up(const std::string& name, std::int64_t bytes = 10) { return version(name, B2FileAction::upload, bytes); }
B2FileVersion hide(const std::string& name) { return version(name, B2FileAction::hide, 0); }

// Sets the default QLocale for its lifetime and restores the earlier one when destroyed.
struct LocaleScope {
    explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(previous); }
    // Members are initialised before the constructor body runs, so this captures the default
    // locale before setDefault replaces it.
    QLocale previous;
};

} // namespace

TEST(StorageAudit, CensusOfListingsInB2Order)
{
    using G = CleanupGroup;
    // One listing per case, with the current and reclaimable counts and the per-group counts it
    // must produce.
    struct Case {
        const char* what;
        std::vector<B2FileVersion> versions;
        std::int64_t current, reclaimable;
        std::map<G, std::int64_t> groupCounts;
    };
    // In the second case "a" has one current upload, one superseded upload and an older hide
    // marker. For "b" the hide marker is newest, so both of its uploads are hidden. That gives 1
    // current and 1 + 2 + 2 = 5 reclaimable. Folder and start rows are passed over, so a hide
    // marker below a start entry still counts as its name's newest version.
    const Case cases[] = {
        {"empty", {}, 0, 0, {}},
        {"older upload superseded, older markers and hidden uploads",
         {up("a"), up("a"), hide("a"), hide("b"), up("b"), up("b")},
         1, 5, {{G::superseded, 1}, {G::hidden, 2}, {G::hideMarker, 2}}},
        {"a name that is only a hide marker", {hide("x")}, 0, 1, {{G::hideMarker, 1}}},
        {"folder rows change nothing",
         {version("d/", B2FileAction::folder), up("d/a"), version("d/", B2FileAction::folder), up("d/a")},
         1, 1, {{G::superseded, 1}}},
        // A file being uploaded again keeps its complete version live; its "start" entry is not an old version.
        {"start entries are skipped",
         {version("big", B2FileAction::start, 0), up("big", 500), version("big", B2FileAction::start, 0)},
         1, 0, {}},
        {"a hide marker under a start entry still hides", {version("h", B2FileAction::start), hide("h"), up("h")},
         0, 2, {{G::hideMarker, 1}, {G::hidden, 1}}},
    };
    for (const Case& c : cases) {
        const StorageAudit audit(c.versions);
        EXPECT_EQ(audit.currentCount, c.current) << c.what;
        EXPECT_EQ(audit.reclaimableCount, c.reclaimable) << c.what;
        std::map<G, std::int64_t> counts;
        // Keeps only each group's count, so the comparison ignores bytes.
        for (const auto& [group, tally] : audit.byGroup)
            counts[group] = tally.count;
        EXPECT_EQ(counts, c.groupCounts) << c.what;
        // A listing alone never yields abandoned uploads; those come only from addAbandoned.
        EXPECT_EQ(audit.abandonedCount, 0) << c.what;
    }
}

TEST(StorageAudit, PagesFedOneByOneGiveTheSameAuditAsTheWholeListing)
{
    // A name's versions split across pages keep their classification.
    const std::vector<B2FileVersion> all = {up("a", 1), up("a", 2), hide("b"), up("b", 4), up("b", 8), up("c", 16)};
    // The walker carries the name being walked, and whether its newest version was seen, from one
    // add call to the next.
    StorageAudit paged;
    VersionHistoryWalker walker;
    for (const auto& v : all)
        paged.add(v, walker);
    EXPECT_EQ(paged, StorageAudit(all));
    // Current is a's newest (1) plus c (16) = 17. Reclaimable is a's older 2 plus b's hidden 4 and
    // 8 = 14; b's hide marker adds a count but no bytes.
    EXPECT_EQ(paged.currentBytes, 17);
    EXPECT_EQ(paged.reclaimableBytes, 14);
    // The four items are a's older upload, b's hide marker and b's two hidden uploads.
    ASSERT_EQ(paged.items.size(), 4u);
    EXPECT_EQ(paged.items[0].name, "a");
    EXPECT_EQ(paged.items[0].group, CleanupGroup::superseded);
    // An item's identity is its file ID, a slash, then its name; all[1] is the older "a".
    EXPECT_EQ(paged.items[0].identity(), QString::fromStdString(*all[1].fileID) + "/a");
}

TEST(StorageAudit, ItemsAreCappedButEveryCandidateIsCounted)
{
    // The first "f" is current, and every later 1-byte upload is superseded, so reclaimable bytes
    // equal the candidate count. With 500 candidates the items fit exactly; with 501 one is
    // dropped.
    for (int candidates : {500, 501}) {
        std::vector<B2FileVersion> versions = {up("f")};
        for (int i = 0; i < candidates; ++i)
            versions.push_back(up("f", 1));
        const StorageAudit audit(versions);
        EXPECT_EQ(audit.items.size(), 500u);
        EXPECT_EQ(audit.itemsTruncated, candidates == 501);
        EXPECT_EQ(audit.reclaimableCount, candidates);
        EXPECT_EQ(audit.reclaimableBytes, candidates);
    }
}

TEST(StorageAudit, AbandonedUploadsAlwaysLeaveAnUnfinishedTally)
{
    StorageAudit audit;
    // Even a call with zero bytes and zero uploads creates the unfinished tally. Abandoned uploads
    // never change reclaimableCount.
    audit.addAbandoned(0, 0);
    ASSERT_TRUE(audit.byGroup.contains(CleanupGroup::unfinished));
    EXPECT_EQ(audit.byGroup.at(CleanupGroup::unfinished), (StorageAudit::GroupTally{0, 0}));
    EXPECT_EQ(audit.reclaimableCount, 0);
    // Arguments are bytes, then count; GroupTally holds count, then bytes.
    audit.addAbandoned(300, 2);
    EXPECT_EQ(audit.abandonedBytes, 300);
    EXPECT_EQ(audit.byGroup.at(CleanupGroup::unfinished), (StorageAudit::GroupTally{2, 300}));
}

TEST(StorageAudit, MoneyAndCouldFreeTexts)
{
    LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
    // The price applies per 10^12 bytes, so 1,000,000,000,000 bytes at 6.95 give $6.95. Zero bytes
    // or a zero price give $0.00. A nonzero amount that rounds below a cent gives "under $0.01",
    // as the negative byte count does here.
    EXPECT_EQ(storageMoneyText(0, 6.95), "$0.00");
    EXPECT_EQ(storageMoneyText(1'000'000'000'000, 0), "$0.00");
    EXPECT_EQ(storageMoneyText(1'000'000'000, 6.95), "under $0.01");
    EXPECT_EQ(storageMoneyText(-5'000'000'000'000, 6.95), "under $0.01");
    EXPECT_EQ(storageMoneyText(1'000'000'000'000, 6.95), "$6.95");

    StorageAudit audit;
    // With no bytes to free, only the number of unfinished uploads is shown, with the plural
    // depending on the count.
    EXPECT_EQ(couldFreeText(audit, 6.95), "nothing");
    audit.addAbandoned(0, 1);
    EXPECT_EQ(couldFreeText(audit, 6.95), "1 unfinished upload to cancel");
    audit.addAbandoned(0, 1);
    EXPECT_EQ(couldFreeText(audit, 6.95), "2 unfinished uploads to cancel");
    audit.reclaimableBytes = 1;
    EXPECT_EQ(couldFreeText(audit, 6.95), "1 byte \u00B7 under $0.01/mo");
    // 3 × 10^12 bytes at 6.95 per 10^12 make 20.85 a month.
    audit.reclaimableBytes = 3'000'000'000'000;
    EXPECT_EQ(couldFreeText(audit, 6.95), "3 TB \u00B7 $20.85/mo");

    // Destroyed before english, so the English locale returns first and the earlier default is
    // restored last. German formatting uses a comma and puts a no-break space before the dollar
    // sign.
    LocaleScope german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(storageMoneyText(1'000'000'000'000, 6.95), QString::fromUtf8("6,95\u00A0$"));
    EXPECT_EQ(couldFreeText(audit, 6.95), QString::fromUtf8("3 TB \u00B7 20,85\u00A0$/mo"));
}

TEST(StorageAudit, GroupRawValuesRoundTripAndNothingElseIsAGroup)
{
    // Every group survives a trip through its raw string. Matching is case-sensitive, and an empty
    // string names no group.
    for (CleanupGroup group : allCleanupGroups)
        EXPECT_EQ(cleanupGroupFromRawValue(cleanupGroupRawValue(group)), group);
    EXPECT_EQ(cleanupGroupFromRawValue(QStringLiteral("Superseded")), std::nullopt);
    EXPECT_EQ(cleanupGroupFromRawValue(QString()), std::nullopt);
}

// A clean-up acts only on the file IDs its audit counted, each in the group it was counted in; hide markers are
// never removed, so theirs are not kept.
TEST(StorageAudit, KeepsTheFileIDsOfEveryCandidateByGroup)
{
    using G = CleanupGroup;
    // For "a", a3 is current, a2 superseded and the marker a1 not kept. For "b", the marker b3 is
    // newest, so b2 and b1 are hidden. For "c", the start entry c0 is skipped and c9 is current.
    std::vector<B2FileVersion> versions = {
        version("a", B2FileAction::upload, 3, "a3"), version("a", B2FileAction::upload, 2, "a2"),
        version("a", B2FileAction::hide, 0, "a1"),   version("b", B2FileAction::hide, 0, "b3"),
        version("b", B2FileAction::upload, 2, "b2"), version("b", B2FileAction::upload, 1, "b1"),
        version("c", B2FileAction::start, 0, "c0"),  version("c", B2FileAction::upload, 9, "c9"),
    };
    // Past the item cap the IDs are still kept.
    for (int i = 0; i < 600; ++i)
        versions.push_back(version("d", B2FileAction::upload, 1, "d" + std::to_string(1000 - i)));
    // For "d", d1000 is current and d999 down to d401 are 599 superseded, which pushes the items
    // past the cap of 500.
    StorageAudit audit(versions);
    B2FileVersion started = version("e", B2FileAction::start, 0, "e1");
    // Records the start entry as an unfinished candidate. The IDs are sealed before anything is
    // looked up.
    audit.noteUnfinished(started);
    audit.sealCandidates();
    EXPECT_TRUE(audit.itemsTruncated);

    struct Case {
        std::string id;
        std::optional<G> group;
    };
    // "b", "b22" and the empty string are checked too, so a lookup must match a whole ID, not a
    // prefix, an extension or nothing.
    const Case cases[] = {{"a3", std::nullopt}, {"a2", G::superseded}, {"a1", std::nullopt}, {"b3", std::nullopt},
                          {"b2", G::hidden},    {"b1", G::hidden},     {"c0", std::nullopt}, {"c9", std::nullopt},
                          {"d999", G::superseded}, {"d401", G::superseded}, {"d1000", std::nullopt},
                          {"e1", G::unfinished}, {"b", std::nullopt},  {"b22", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        // Each ID must be found in its expected group and in no other.
        for (G group : allCleanupGroups)
            EXPECT_EQ(audit.candidates(group).contains(c.id), c.group == group) << c.id << " in group " << int(group);
    }
    // a2 plus the 599 superseded versions of "d".
    EXPECT_EQ(audit.candidates(G::superseded).size(), 1u + 599u);
    EXPECT_EQ(audit.candidates(G::hidden).size(), 2u);
    EXPECT_EQ(audit.candidates(G::hideMarker).size(), 0u);
    EXPECT_EQ(audit.candidates(G::unfinished).size(), 1u);
}

// The IDs are held at a fixed size each, whatever their length and order; an ID that differs from a held one in
// any way is not found; copies share them, and a copy written to keeps the other unchanged.
TEST(FileIDSet, HoldsIDsAtAFixedSizeAndFindsOnlyThoseAdded)
{
    // B2's file IDs run to about 80 characters.
    const auto idOf = [](int i) {
        // 7919 and 1,000,000 share no factor, so i from 0 to 9,999 gives distinct middles, and
        // adding 1,000,000 keeps every middle at seven digits.
        return "4_z27c88f1d182b150646ff0b16_f2" + std::to_string(1'000'000 + (i * 7919) % 1'000'000)
            + "ec6f8e4ac2ef2_d20211118_m211117_c000_v0001097_t0054_u01637270037331";
    };
    FileIDSet ids;
    const int count = 10'000;
    for (int i = 0; i < count; ++i)
        ids.add(idOf(i));
    // Copied before seal, so later checks compare the sealed and unsealed forms.
    FileIDSet unsealed = ids;
    // Adding a held ID again leaves the size unchanged.
    ids.add(idOf(17)); // met twice, held once
    ids.seal();
    EXPECT_EQ(ids, unsealed);
    EXPECT_EQ(ids.size(), std::size_t(count));
    for (int i : {0, 1, 17, 4999, count - 1}) {
        EXPECT_TRUE(ids.contains(idOf(i))) << i;
        EXPECT_TRUE(unsealed.contains(idOf(i))) << i;
    }
    const std::string held = idOf(0);
    std::string oneCharacterOff = held;
    // Changes only the last character, so the ID differs from a held one in one place.
    oneCharacterOff.back() = '2';
    // idOf(count) lies outside the added range; the others are a prefix, an extension, a
    // one-character change, an empty ID and a short prefix.
    for (const std::string& other : {idOf(count), held.substr(0, 40), held + "x", oneCharacterOff,
                                     std::string(), std::string("4_z")}) {
        EXPECT_FALSE(ids.contains(other)) << other;
        EXPECT_FALSE(unsealed.contains(other)) << other;
    }
    // Sixteen bytes an ID, at most twice that while the table grows.
    EXPECT_LE(ids.heldBytes(), count * 2 * 16)
        << ids.heldBytes() / count << " bytes per ID of " << held.size() << " characters";

    // Adding to the copy must leave ids untouched, and the copy must still find every ID it shared
    // once sealed.
    FileIDSet copy = ids;
    copy.add("another");
    EXPECT_TRUE(copy.contains("another"));
    EXPECT_FALSE(ids.contains("another"));
    EXPECT_EQ(ids.size(), std::size_t(count));
    EXPECT_FALSE(copy == ids);
    copy.seal();
    EXPECT_TRUE(copy.contains("another"));
    EXPECT_TRUE(copy.contains(idOf(4999)));
    EXPECT_EQ(FileIDSet(), FileIDSet());
}
