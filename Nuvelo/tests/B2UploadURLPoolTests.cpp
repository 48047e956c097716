/*
 * Tests UploadURLPool through a fixture whose fetch function counts its calls and whose clock is a
 * variable that each test moves forward by hand. Fetch number n yields url ".../n" and token "tn",
 * so targets from different fetches always differ, and `fetches` shows whether a lease was reused
 * or newly fetched.
 */
#include <gtest/gtest.h>

#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/UploadURLPool.h"

using namespace nuvelo;

namespace {

// Equality is defaulted, so two targets are equal only when both url and token match.
struct Target {
    std::string url;
    std::string token;
    friend bool operator==(const Target&, const Target&) = default;
};

struct PoolFixture : ::testing::Test {
    using Pool = UploadURLPool<Target>;
    // A fixed starting instant keeps issuedAt values and age sums exact.
    Pool::Clock::time_point now = Pool::Clock::time_point(std::chrono::seconds(1'000'000));
    int fetches = 0;
    Pool pool{[this](std::stop_token) {
                  ++fetches;
                  return Target{"https://pod/" + std::to_string(fetches), "t" + std::to_string(fetches)};
              },
              Pool::defaultMaximumAge, [this] { return now; }};
};

} // namespace

TEST_F(PoolFixture, ReusesAGivenBackTarget)
{
    auto first = pool.lease();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(first.issuedAt, now);
    pool.giveBack(first);
    // After 100 s the given-back lease is still young enough to be lent again.
    now += std::chrono::seconds(100);
    auto again = pool.lease();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(again, first); // same target, same issuedAt
    EXPECT_EQ(pool.availableCount(), 0u);
}

TEST_F(PoolFixture, MaximumAgeIsExclusive)
{
    auto lease = pool.lease();
    // One second short of the 82,800 s limit that this test expects from defaultMaximumAge.
    now += std::chrono::seconds(82799);
    pool.giveBack(lease);
    EXPECT_EQ(pool.availableCount(), 1u);
    EXPECT_EQ(pool.lease(), lease);
    now += std::chrono::seconds(1); // exactly 82,800 s old
    pool.giveBack(lease);
    EXPECT_EQ(pool.availableCount(), 0u);

    auto young = pool.lease();
    pool.giveBack(young);
    now += std::chrono::seconds(82800);
    // `young` was issued at age 0 and is now exactly 82,800 s old, so the pool drops it and
    // fetches target 3.
    auto fresh = pool.lease(); // the old entry is dropped on the way
    EXPECT_NE(fresh.target, young.target);
    EXPECT_EQ(pool.availableCount(), 0u);
}

TEST_F(PoolFixture, LastGivenBackIsLentFirst)
{
    auto a = pool.lease();
    auto b = pool.lease();
    pool.giveBack(a);
    pool.giveBack(b);
    EXPECT_EQ(pool.lease(), b);
    EXPECT_EQ(pool.lease(), a);
}

TEST_F(PoolFixture, DiscardForgetsEveryCopyOfTheTarget)
{
    auto a = pool.lease();
    // Same url, different token: a separate target that discard(a) must keep.
    Pool::Lease otherToken{Target{a.target.url, "different"}, now};
    pool.giveBack(a);
    pool.giveBack(otherToken);
    pool.giveBack(a);
    // Both copies of `a` go, which leaves only otherToken.
    pool.discard(a);
    EXPECT_EQ(pool.availableCount(), 1u);
    EXPECT_EQ(pool.lease(), otherToken);
}

TEST_F(PoolFixture, FreshLeaseAlwaysFetchesAndRemoveAllEmpties)
{
    auto a = pool.lease();
    pool.giveBack(a);
    auto fresh = pool.freshLease();
    EXPECT_EQ(fetches, 2);
    EXPECT_NE(fresh.target, a.target);
    EXPECT_EQ(pool.availableCount(), 1u);
    pool.removeAll();
    EXPECT_EQ(pool.availableCount(), 0u);
    // removeAll clears the lent-out list only, not leases already handed out.
    pool.giveBack(fresh); // a lease that was out comes back normally
    EXPECT_EQ(pool.availableCount(), 1u);
}

TEST(UploadURLPool, FailedFetchLeavesThePoolUnchanged)
{
    // Every fetch throws, so neither lease nor freshLease can add anything to the pool.
    UploadURLPool<Target> pool([](std::stop_token) -> Target { throw B2Error::clientUnavailable(); });
    EXPECT_THROW(pool.lease(), B2Error);
    EXPECT_THROW(pool.freshLease(), B2Error);
    EXPECT_EQ(pool.availableCount(), 0u);
}
