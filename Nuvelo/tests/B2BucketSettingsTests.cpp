/*
 * Checks how bucket settings decode from JSON and encode to it: default retention, file-lock
 * configuration, server-side encryption, and the update values that change retention and
 * encryption. Decoding is lenient inside a retention object, where an unknown mode or a malformed
 * period becomes an empty optional. It is strict where a mode or unit is decoded alone, or where a
 * member has the wrong JSON type. Encoding writes only the members that are present, except that
 * the update values always write a mode and write null to clear it.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2BucketSettings.h"

using nlohmann::json;
using namespace nuvelo;
using Mode = B2DefaultRetention::Mode;
using Period = B2DefaultRetention::Period;
using Unit = B2DefaultRetention::Unit;

// Each row holds the input and the mode and period expected after decoding; an empty optional
// means the value was dropped without an error.
TEST(B2DefaultRetentionDecoding, ModeAndPeriodReadLeniently)
{
    struct Case {
        const char* json;
        std::optional<Mode> mode;
        std::optional<Period> period;
    };
    // A period is read either from an object with any unit text, or from a string holding a signed
    // integer and a unit separated by spaces. The two long numbers sit at the edges of int64: the
    // smallest fits, and one past the largest does not. A tab separator, a decimal, a bare number,
    // a sign without digits, a third word or a text duration all give no period.
    const Case cases[] = {
        {R"({"mode": "governance", "period": {"duration": 30, "unit": "days"}})", Mode::governance, Period(30, "days")},
        {R"({"mode": "compliance", "period": {"duration": 2, "unit": "fortnights"}})", Mode::compliance,
         Period(2, "fortnights")},
        {R"({"mode": "GOVERNANCE"})", std::nullopt, std::nullopt},
        {R"({"mode": "legal"})", std::nullopt, std::nullopt},
        {R"({"mode": null, "period": null})", std::nullopt, std::nullopt},
        {R"({})", std::nullopt, std::nullopt},
        {R"({"period": "30 days"})", std::nullopt, Period(30, "days")},
        {R"({"period": "  30   days  "})", std::nullopt, Period(30, "days")},
        {R"({"period": "+7 years"})", std::nullopt, Period(7, "years")},
        {R"({"period": "-3 days"})", std::nullopt, Period(-3, "days")},
        {R"({"period": "-9223372036854775808 days"})", std::nullopt, Period(INT64_MIN, "days")},
        {R"({"period": "9223372036854775808 days"})", std::nullopt, std::nullopt},
        {R"({"period": "thirty days"})", std::nullopt, std::nullopt},
        {R"({"period": "30"})", std::nullopt, std::nullopt},
        {R"({"period": "30 days ago"})", std::nullopt, std::nullopt},
        {R"({"period": ""})", std::nullopt, std::nullopt},
        {R"({"period": "3.5 days"})", std::nullopt, std::nullopt},
        {R"({"period": "+ days"})", std::nullopt, std::nullopt},
        {"{\"period\": \"30\\tdays\"}", std::nullopt, std::nullopt},
        {R"({"period": {"duration": "30", "unit": "days"}})", std::nullopt, std::nullopt},
        {R"({"period": {"duration": 30}})", std::nullopt, std::nullopt},
        {R"({"period": 30})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        B2DefaultRetention retention;
        // The assignment sits inside ASSERT_NO_THROW because none of these inputs may throw; they
        // may only come back empty.
        ASSERT_NO_THROW(retention = json::parse(c.json).get<B2DefaultRetention>());
        EXPECT_EQ(retention.mode, c.mode);
        EXPECT_EQ(retention.period, c.period);
    }
}

// Inside a retention object, only a mode that is not text throws. A Mode decoded alone also throws
// on unknown text, while modeFromText matches case exactly and returns nullopt otherwise.
TEST(B2DefaultRetentionDecoding, NonTextModeFails)
{
    EXPECT_THROW(json::parse(R"({"mode": 1})").get<B2DefaultRetention>(), nlohmann::json::exception);
    EXPECT_THROW(json::parse(R"("legal")").get<Mode>(), nlohmann::json::exception);
    EXPECT_EQ(json::parse(R"("compliance")").get<Mode>(), Mode::compliance);
    EXPECT_EQ(B2DefaultRetention::modeFromText("Governance"), std::nullopt);
}

TEST(B2DefaultRetentionDecoding, UnitAloneIsStrictButFreeInsideAPeriod)
{
    EXPECT_EQ(json("years").get<Unit>(), Unit::years);
    // A Unit decoded alone accepts only the listed units, yet a Period keeps any unit text, such
    // as weeks.
    EXPECT_THROW(json("weeks").get<Unit>(), nlohmann::json::exception);
    EXPECT_EQ(json::parse(R"({"duration": 1, "unit": "weeks"})").get<Period>(), Period(1, "weeks"));
    EXPECT_EQ(json(Unit::days), json("days"));
    ASSERT_EQ(B2DefaultRetention::allUnits.size(), 2u);
    EXPECT_EQ(B2DefaultRetention::allUnits[0], Unit::days);
    EXPECT_EQ(B2DefaultRetention::allUnits[1], Unit::years);
}

// A missing or null flag reads as false, and a text flag throws. isEnabledWithoutDefault is true
// only when locking is on and the default retention has no mode; a period alone does not count as
// a default.
TEST(B2FileLockConfiguration, FlagReading)
{
    const auto lock = [](const char* text) { return json::parse(text).get<B2FileLockConfiguration>(); };
    EXPECT_FALSE(lock("{}").isFileLockEnabled);
    EXPECT_FALSE(lock(R"({"isFileLockEnabled": null})").isFileLockEnabled);
    EXPECT_THROW(lock(R"({"isFileLockEnabled": "true"})"), nlohmann::json::exception);
    EXPECT_TRUE(lock(R"({"isFileLockEnabled": true})").isEnabledWithoutDefault());
    EXPECT_TRUE(lock(R"({"isFileLockEnabled": true, "defaultRetention": {"period": "1 days"}})").isEnabledWithoutDefault());
    EXPECT_FALSE(lock(R"({"isFileLockEnabled": true, "defaultRetention": {"mode": "governance"}})").isEnabledWithoutDefault());
    EXPECT_FALSE(lock(R"({"isFileLockEnabled": false})").isEnabledWithoutDefault());
}

// A null algorithm reads as absent. isEnabled depends only on a mode being present, even an
// unrecognized one. Encoding leaves out absent members, so the empty value encodes to {}.
TEST(B2ServerSideEncryption, ReadsAndWritesOnlyPresentMembers)
{
    const auto sse = json::parse(R"({"mode": "SSE-C", "algorithm": null})").get<B2ServerSideEncryption>();
    EXPECT_EQ(sse, (B2ServerSideEncryption{"SSE-C", std::nullopt}));
    EXPECT_TRUE(sse.isEnabled());
    EXPECT_FALSE(B2ServerSideEncryption{}.isEnabled());
    EXPECT_TRUE((B2ServerSideEncryption{"unheard-of", std::nullopt}).isEnabled());
    EXPECT_EQ(json(sse), json::parse(R"({"mode": "SSE-C"})"));
    EXPECT_EQ(json(B2ServerSideEncryption{}), json::object());
}

// Each update value converts to JSON when it is stored in a row.
TEST(B2SettingChanges, EncodeModeAlwaysAndNullWhenClearing)
{
    struct Case {
        const char* name;
        json encoded;
        const char* expected;
    };
    // Unlike B2ServerSideEncryption, the update values always write mode, with null when clearing,
    // so a clear is written out rather than left out. A default-made retention update equals none.
    // An algorithm with no mode keeps the algorithm and writes a null mode.
    const Case cases[] = {
        {"retention none", B2RetentionUpdate::none, R"({"mode": null})"},
        {"retention default-made", B2RetentionUpdate(), R"({"mode": null})"},
        {"retention compliance 1 year", B2RetentionUpdate(Mode::compliance, 1, Unit::years),
         R"({"mode": "compliance", "period": {"duration": 1, "unit": "years"}})"},
        {"retention governance 30 days", B2RetentionUpdate(Mode::governance, 30, Unit::days),
         R"({"mode": "governance", "period": {"duration": 30, "unit": "days"}})"},
        {"encryption SSE-B2", B2EncryptionUpdate::sseB2, R"({"mode": "SSE-B2", "algorithm": "AES256"})"},
        {"encryption none", B2EncryptionUpdate::none, R"({"mode": null})"},
        {"encryption algorithm without mode", B2EncryptionUpdate{std::nullopt, "AES256"},
         R"({"mode": null, "algorithm": "AES256"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.encoded, json::parse(c.expected)) << c.name;
    EXPECT_EQ(B2RetentionUpdate(), B2RetentionUpdate::none);
}
