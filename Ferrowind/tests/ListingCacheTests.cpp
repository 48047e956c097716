/*
 * Tests ListingCache, which stores a listing entry (file versions plus the time they were fetched)
 * under a key of bucket, prefix and mode. One helper builds a one-file entry with a fixed fetch
 * time, and another fills a cache with every combination of two buckets, three prefixes and two
 * modes. Each invalidation case starts from that full cache, so it can check both the count left
 * and which keys are gone. Lookups must match all three key parts exactly, and storing under an
 * existing key replaces the entry instead of adding one.
 */
#include "ListingCache.h"

#include <gtest/gtest.h>

namespace {

ListingCache::Entry entryNamed(const std::string& name)
{
    nuvelo::B2FileVersion file;
    file.fileName = name;
    // The fixed fetch time lets the lookup test check that the stored timestamp comes back
    // untouched.
    return {{file}, QDateTime::fromSecsSinceEpoch(1'000'000)};
}

ListingCache filled()
{
    ListingCache cache;
    // 2 buckets × 3 prefixes × 2 modes gives 12 keys, and each entry is named after its own key so
    // that a wrong hit would show.
    for (const char* bucket : {"b1", "b2"})
        for (const char* prefix : {"", "a/", "a/b/"})
            for (const char* mode : {"Current", "All Versions"})
                cache.store({bucket, prefix, mode}, entryNamed(std::string(bucket) + prefix + mode));
    return cache;
}

} // namespace

TEST(ListingCache, LooksUpByExactBucketPrefixAndMode)
{
    ListingCache cache;
    cache.store({"b1", "a/", "Current"}, entryNamed("x"));
    ASSERT_TRUE(cache.entry({"b1", "a/", "Current"}));
    EXPECT_EQ(cache.entry({"b1", "a/", "Current"})->files.front().fileName, "x");
    EXPECT_EQ(cache.entry({"b1", "a/", "Current"})->fetchedAt, QDateTime::fromSecsSinceEpoch(1'000'000)); // no expiry
    EXPECT_FALSE(cache.entry({"b1", "a/", "All Versions"}));
    // Prefixes are compared as given: a different case, or "a" without its trailing slash, is a
    // different key.
    EXPECT_FALSE(cache.entry({"b1", "A/", "Current"}));
    EXPECT_FALSE(cache.entry({"b1", "a", "Current"}));

    cache.store({"b1", "a/", "Current"}, entryNamed("y"));
    EXPECT_EQ(cache.entry({"b1", "a/", "Current"})->files.front().fileName, "y");
    // Storing "y" under the key already holding "x" replaced it, so the cache still holds one
    // entry.
    EXPECT_EQ(cache.size(), 1);
}

TEST(ListingCache, InvalidationsDropExactlyWhatTheySay)
{
    struct Case {
        const char* what;
        std::function<void(ListingCache&)> invalidate;
        std::vector<ListingCache::Key> gone;
    };
    const Case cases[] = {
        {"a folder: both modes of that prefix, not its sub-folders, the top or other buckets",
         [](ListingCache& c) { c.invalidateFolder("b1", "a/"); },
         {{"b1", "a/", "Current"}, {"b1", "a/", "All Versions"}}},
        {"the top of a bucket", [](ListingCache& c) { c.invalidateFolder("b2", ""); },
         {{"b2", "", "Current"}, {"b2", "", "All Versions"}}},
        {"a whole bucket",
         [](ListingCache& c) { c.invalidateBucket("b1"); },
         {{"b1", "", "Current"}, {"b1", "", "All Versions"}, {"b1", "a/", "Current"}, {"b1", "a/", "All Versions"},
          {"b1", "a/b/", "Current"}, {"b1", "a/b/", "All Versions"}}},
        {"a bucket with nothing cached", [](ListingCache& c) { c.invalidateBucket("b3"); }, {}},
        {"a folder never listed", [](ListingCache& c) { c.invalidateFolder("b1", "zzz/"); }, {}},
        {"everything (the key changed)", [](ListingCache& c) { c.clear(); },
         {{"b1", "", "Current"}, {"b1", "", "All Versions"}, {"b1", "a/", "Current"}, {"b1", "a/", "All Versions"},
          {"b1", "a/b/", "Current"}, {"b1", "a/b/", "All Versions"}, {"b2", "", "Current"},
          {"b2", "", "All Versions"}, {"b2", "a/", "Current"}, {"b2", "a/", "All Versions"},
          {"b2", "a/b/", "Current"}, {"b2", "a/b/", "All Versions"}}},
    };
    for (const Case& c : cases) {
        // A fresh 12-entry cache for each case keeps one case's removals from leaking into the
        // next.
        ListingCache cache = filled();
        c.invalidate(cache);
        // The expected size is 12 minus the keys listed as gone; for the first case that is 12 − 2
        // = 10, which proves "a/b/" and bucket b2 were kept.
        EXPECT_EQ(cache.size(), 12 - static_cast<int>(c.gone.size())) << c.what;
        for (const auto& key : c.gone)
            EXPECT_FALSE(cache.entry(key)) << c.what << ": " << key.bucketID.toStdString() << " "
                                           << key.prefix.toStdString() << " " << key.mode.toStdString();
    }
}
