/*
 * Unit tests pin down how the bucket editor turns typed text into B2 bucket settings and back.
 * EditableLifecycleRule and EditableCORSRule parse their text fields, report their first problem
 * and a plain summary, and convert to and from the B2 rule types, while list checks catch
 * duplicates and the hundred-rule cap. BucketEditorState is built from a B2Bucket and holds the
 * editable working copy. canSave gates saving, and saveArguments and retentionUpdate build the
 * update, leaving out what did not change. Its editors open one at a time, cancel restores and
 * finish keeps, and choice rows remember the text they replace.
 */
#include "BucketEditorState.h"
#include "EditableRules.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using nuvelo::B2Bucket;
using nuvelo::B2CORSOperation;
using nuvelo::B2CORSRule;
using nuvelo::B2LifecycleRule;
using State = BucketEditorState;

// Gives the case tables a typed empty optional to compare with problem() results.
std::optional<QString> none()
{
    return std::nullopt;
}

// days accepts ASCII digits with an optional sign and surrounding spaces, tabs or a no-break
// space. It rejects units, decimals, inner spaces, a lone sign, blank text, a leading newline and
// a non-ASCII digit.
TEST(EditableLifecycle, DayFieldsParse)
{
    // The boundary rows show overflow is refused rather than wrapped: 9223372036854775807 parses,
    // one more fails, and the negative minimum parses because its magnitude fits only with the
    // sign.
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
        {" 7 ", 7}, {"+7", 7}, {"\t7\u00A0", 7}, {"-3", -3}, {"0", 0}, {"7d", {}}, {"7.0", {}}, {"1 000", {}},
        {"-", {}}, {"+", {}}, {"", {}}, {"  ", {}}, {"\n7", {}}, {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", {}}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"\u0661", {}},
    };
    // Each input is streamed on failure so the failing row is named.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(EditableLifecycleRule::days(QString::fromUtf8(text)), expected) << text;
}

// Builds an editable lifecycle rule from raw field text. Day fields left as empty strings count as
// not set.
EditableLifecycleRule lifecycle(const char* prefix, const char* hide, const char* del = "", const char* cancel = "")
{
    EditableLifecycleRule rule;
    rule.prefix = QString::fromUtf8(prefix);
    rule.hideAfter = QString::fromUtf8(hide);
    rule.deleteAfterHiding = QString::fromUtf8(del);
    rule.cancelUnfinishedAfter = QString::fromUtf8(cancel);
    return rule;
}

// problem() returns the first blocking message or nothing, and summary() still describes the rule
// when a problem exists. For example, hide 30 then delete 1 reads as gone after about 31 days. The
// prefix is trimmed in the summary, and an empty prefix reads as every file in the bucket.
TEST(EditableLifecycle, ProblemsAndSummaries)
{
    // One row: the rule, the problem it must report, and the summary it must give.
    struct Case {
        EditableLifecycleRule rule;
        std::optional<QString> problem;
        QString summary;
    };
    // A rule with nothing set has no problem but summarises as a prompt, while a prefix with
    // nothing else is a problem. Zero is refused, and the summary skips a field that does not
    // parse. The last row shows the total is summed past int64, giving 18446744073709551614.
    const std::vector<Case> cases = {
        {lifecycle("logs/", "30", "1"), none(),
         "Files under \u201Clogs/\u201D is hidden 30 days after upload, then permanently deleted 1 day later - gone "
         "after about 31 days."},
        {lifecycle("", "1", "1"), none(),
         "Every file in this bucket is hidden 1 day after upload, then permanently deleted 1 day later - gone after "
         "about 2 days."},
        {lifecycle("", "", "", "7"), none(),
         "Unfinished large uploads are cancelled after 7 days, releasing parts that are otherwise billed and "
         "invisible."},
        {lifecycle("", "", "4"), none(),
         "Every file in this bucket, once hidden or replaced by a newer version, is permanently deleted 4 days later. "
         "Nothing is hidden automatically."},
        {lifecycle(" tmp ", "2", "", "3"), none(),
         "Files under \u201Ctmp\u201D is hidden 2 days after upload, then kept indefinitely and billed for, because "
         "nothing deletes hidden versions. Unfinished large uploads are cancelled after 3 days, releasing parts that "
         "are otherwise billed and invisible."},
        {lifecycle("", "", ""), none(), "Set at least one of the three to say what this rule does."},
        {lifecycle("logs/", ""), "This rule does nothing. Set at least one of the three.", "This rule does nothing."},
        {lifecycle("", "0", "abc"), "B2 does not accept zero - use 1 day or leave it blank.",
         "Every file in this bucket is hidden 0 days after upload, then kept indefinitely and billed for, because "
         "nothing deletes hidden versions."},
        {lifecycle("", "abc", "0"), "Days must be a whole number.",
         "Every file in this bucket, once hidden or replaced by a newer version, is permanently deleted 0 days later. "
         "Nothing is hidden automatically."},
        {lifecycle("", "9223372036854775807", "9223372036854775807"), none(),
         "Every file in this bucket is hidden 9223372036854775807 days after upload, then permanently deleted "
         "9223372036854775807 days later - gone after about 18446744073709551614 days."},
    };
    // The summary labels a problem mismatch so the row is recognisable.
    for (const Case& c : cases) {
        EXPECT_EQ(c.rule.problem(), c.problem) << c.summary.toStdString();
        EXPECT_EQ(c.rule.summary(), c.summary);
    }
}

// Converting a B2 rule to editable text and back reproduces it. b2Rule trims prefix and day text,
// so " logs/ " and " 5" become "logs/" and 5.
TEST(EditableLifecycle, ConversionBothWays)
{
    // The second value is the hide count. The third, absent here, is the delete count, which the
    // editor shows as an empty field.
    const B2LifecycleRule rule{"logs/", 30, std::nullopt, 7};
    // A fresh id is enough here, because the id does not reach the converted rule.
    const EditableLifecycleRule editable(QUuid::createUuid(), rule);
    EXPECT_EQ(editable.hideAfter, QStringLiteral("30"));
    EXPECT_TRUE(editable.deleteAfterHiding.isEmpty());
    EXPECT_EQ(editable.b2Rule(), rule);
    EXPECT_EQ(lifecycle(" logs/ ", " 5", "").b2Rule(), (B2LifecycleRule{"logs/", 5, std::nullopt, std::nullopt}));
}

// lifecycleRulesProblem compares trimmed prefixes, and the comparison is case-sensitive, so
// "Logs/" and "logs/" pass.
TEST(EditableLifecycle, ListProblems)
{
    // " logs/" and "logs/" collide once trimmed.
    const std::vector<EditableLifecycleRule> duplicates = {lifecycle("logs/", "1"), lifecycle(" logs/", "2")};
    EXPECT_EQ(lifecycleRulesProblem(duplicates), QStringLiteral("Two rules have the same prefix. Combine them into one."));
    EXPECT_EQ(lifecycleRulesProblem({lifecycle("Logs/", "1"), lifecycle("logs/", "2")}), none());
    // The duplicate check waits until every rule sets a count.
    EXPECT_EQ(lifecycleRulesProblem({lifecycle("a", "1"), lifecycle("a", "2"), lifecycle("b", "")}), none());
    // A hundred copies sit exactly at the cap, so only the duplicate prefix is reported.
    std::vector<EditableLifecycleRule> many(100, lifecycle("", "1"));
    EXPECT_EQ(lifecycleRulesProblem(many), QStringLiteral("Two rules have the same prefix. Combine them into one."));
    // The hundred-and-first rule crosses the cap, and the cap message is reported ahead of the
    // duplicate.
    many.push_back(lifecycle("", "1"));
    EXPECT_EQ(lifecycleRulesProblem(many), QStringLiteral("B2 allows at most 100 rules on a bucket."));
}

// Builds an editable CORS rule from raw text and operation names. maxAge defaults to 3600,
// matching a default-constructed rule.
EditableCORSRule corsRule(const char* name, const char* origins, std::set<std::string> operations,
                          const char* maxAge = "3600")
{
    EditableCORSRule rule;
    rule.name = QString::fromUtf8(name);
    rule.origins = QString::fromUtf8(origins);
    rule.operations = std::move(operations);
    rule.maxAge = QString::fromUtf8(maxAge);
    return rule;
}

// entries splits at commas, CR, LF, CRLF and the Unicode line separator, trims each piece and
// drops empty ones. A trailing comma or a blank line therefore adds nothing.
TEST(EditableCORS, EntriesSplitAtEveryLineBreakAndComma)
{
    EXPECT_EQ(EditableCORSRule::entries(QStringLiteral("https://a.example, https://b.example,\n\n https://c.example\r\n"
                                                       "https://d.example\rhttps://e.example\u2028,")),
              (QStringList{"https://a.example", "https://b.example", "https://c.example", "https://d.example",
                           "https://e.example"}));
    // Text made only of separators and whitespace yields an empty list.
    EXPECT_TRUE(EditableCORSRule::entries(QStringLiteral(" ,\t\n")).isEmpty());
}

// A CORS summary says "Any website" for a lone "*", quotes a single origin, or counts listed
// origins. It then counts operations and names which API they go through.
TEST(EditableCORS, ProblemsAndSummaries)
{
    const std::set<std::string> downloads = {"b2_download_file_by_name", "b2_download_file_by_id"};
    // Appended in the native-only row, the one where no S3 operation is chosen.
    const char* s3Warning = " Nothing through the S3 endpoint, so a browser using an S3 URL will still be blocked.";
    struct Case {
        EditableCORSRule rule;
        std::optional<QString> problem;
        QString summary;
    };
    // An incomplete rule reports no problem, but its summary asks for what is missing. Cache
    // durations run from 0 to 86400, so 86401 and -1 fail the range, while text or blank fail as
    // not a number. Names may not start with "b2-", and "*" cannot share the list.
    const std::vector<Case> cases = {
        {corsRule("any-site", " * \n", downloads), none(),
         QStringLiteral("Any website may make 2 operations through the B2 native API.") + s3Warning},
        {corsRule("one-site", "https://app.example", {"s3_get"}), none(),
         "\u201Chttps://app.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("two-sites", "https://a.example,https://b.example", {"s3_put", "b2_upload_file"}), none(),
         "2 listed origins may make 2 operations through the B2 native API and the S3-compatible API."},
        {EditableCORSRule(), none(), "A rule needs a name, at least one origin, and at least one operation."},
        {corsRule("", "https://a.example", {"s3_get"}), none(),
         "A rule needs a name, at least one origin, and at least one operation."},
        {corsRule("cache-rule", "https://a.example", {"s3_get"}, "abc"),
         "Cache duration must be a whole number of seconds.",
         "\u201Chttps://a.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("cache-rule", "https://a.example", {"s3_get"}, ""),
         "Cache duration must be a whole number of seconds.",
         "\u201Chttps://a.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("cache-rule", "https://a.example", {"s3_get"}, "86401"), "Cache duration is between 0 and 86400 seconds.",
         "\u201Chttps://a.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("cache-rule", "https://a.example", {"s3_get"}, "-1"), "Cache duration is between 0 and 86400 seconds.",
         "\u201Chttps://a.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("b2-uploads", "https://a.example", {"s3_get"}), "A rule name cannot start with \u201Cb2-\u201D.",
         "\u201Chttps://a.example\u201D may make 1 operation through the S3-compatible API."},
        {corsRule("star-rule", "*\nhttps://a.example", {"s3_get"}),
         "\u201C*\u201D must be the only origin if it is used at all.",
         "2 listed origins may make 1 operation through the S3-compatible API."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rule.problem(), c.problem) << c.summary.toStdString();
        EXPECT_EQ(c.rule.summary(), c.summary);
    }
}

// b2Rule trims name, origins and max age, and sorts the operations. Header lists are left absent
// when their text is empty, and unparsable max age falls back to 3600.
TEST(EditableCORS, ConversionSortsOperationsAndLeavesEmptyHeaderListsOut)
{
    EditableCORSRule rule = corsRule(" uploads ", "https://a.example\nhttps://b.example", {"s3_put", "b2_upload_file"},
                                     " 600 ");
    B2CORSRule converted = rule.b2Rule();
    EXPECT_EQ(converted.corsRuleName, "uploads");
    EXPECT_EQ(converted.allowedOrigins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(converted.allowedOperations, (std::vector<B2CORSOperation>{B2CORSOperation::b2_upload_file,
                                                                         B2CORSOperation::s3_put}));
    // Empty header text becomes no list at all, not an empty list.
    EXPECT_FALSE(converted.allowedHeaders);
    EXPECT_FALSE(converted.exposeHeaders);
    EXPECT_EQ(converted.maxAgeSeconds, 600);
    // Header text splits the same way as origins, one entry per line.
    rule.allowedHeaders = QStringLiteral("X-Bz-File-Name\nAuthorization");
    // An unparsable cache duration converts to 3600 seconds rather than failing.
    rule.maxAge = QStringLiteral("x");
    converted = rule.b2Rule();
    EXPECT_EQ(converted.allowedHeaders, (std::vector<std::string>{"X-Bz-File-Name", "Authorization"}));
    EXPECT_EQ(converted.maxAgeSeconds, 3600);
    // Converting back joins header entries with newlines and writes the seconds as text.
    const EditableCORSRule back(QUuid::createUuid(), converted);
    EXPECT_EQ(back.allowedHeaders, QStringLiteral("X-Bz-File-Name\nAuthorization"));
    EXPECT_EQ(back.maxAge, QStringLiteral("3600"));
    EXPECT_EQ(EditableCORSRule().maxAge, QStringLiteral("3600"));
}

// ---- the editor's working copy ----

B2Bucket lockedBucket(std::optional<nuvelo::B2DefaultRetention> retention)
{
    // Builds a private bucket at revision 4 with file lock enabled and readable, carrying the
    // given default retention or none.
    B2Bucket bucket;
    bucket.bucketID = "b1";
    bucket.bucketName = "vault";
    bucket.bucketType = nuvelo::B2BucketType::allPrivate;
    bucket.revision = 4;
    nuvelo::B2FileLockConfiguration lock;
    lock.isFileLockEnabled = true;
    lock.defaultRetention = std::move(retention);
    // known marks the lock configuration as read; notAuthorized, used below, marks it unreadable.
    bucket.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::known(lock);
    return bucket;
}

// Pairs a mode with a duration and unit text, so tests can pass a unit the editor has no choice
// for.
nuvelo::B2DefaultRetention retention(nuvelo::B2DefaultRetention::Mode mode, std::int64_t duration, std::string unit)
{
    return nuvelo::B2DefaultRetention{mode, nuvelo::B2DefaultRetention::Period(duration, std::move(unit))};
}

// Info pairs arrive ordered by key with empty values kept. Mode, duration text and unit come from
// the retention.
TEST(BucketEditor, FillsTheWorkingCopyFromTheBucket)
{
    B2Bucket bucket = lockedBucket(retention(nuvelo::B2DefaultRetention::Mode::governance, 30, "years"));
    bucket.bucketInfo = {{"zeta", "1"}, {"Alpha", "2"}, {"beta", ""}};
    const State state(bucket);
    QStringList keys;
    for (const auto& pair : state.info)
        keys << pair.key;
    EXPECT_EQ(keys, (QStringList{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(state.retentionMode, nuvelo::B2DefaultRetention::Mode::governance);
    EXPECT_EQ(state.retentionDuration, QStringLiteral("30"));
    EXPECT_EQ(state.retentionUnit, State::Unit::years);

    // A weeks period has no editor unit, so the unit shows as days.
    const State odd(lockedBucket(retention(nuvelo::B2DefaultRetention::Mode::governance, 3, "weeks")));
    EXPECT_EQ(odd.retentionUnit, State::Unit::days);
    B2Bucket unreadable = lockedBucket(std::nullopt);
    unreadable.fileLock = nuvelo::B2Readable<nuvelo::B2FileLockConfiguration>::notAuthorized();
    // An unreadable lock leaves retention blank, reports lockIsUnreadable and yields no retention
    // update.
    const State blind(unreadable);
    EXPECT_FALSE(blind.retentionMode);
    EXPECT_TRUE(blind.retentionDuration.isEmpty());
    EXPECT_TRUE(blind.lockIsUnreadable());
    EXPECT_FALSE(blind.retentionUpdate());
}

// encryptionIsOn is false when encryption is absent, unreadable, has no mode, or reports mode
// "none". The SSE-B2 row is the case that reads as on.
TEST(BucketEditor, EncryptionReportedAsModeNoneIsOff)
{
    B2Bucket bucket;
    using Readable = nuvelo::B2Readable<nuvelo::B2ServerSideEncryption>;
    const std::vector<std::pair<std::optional<Readable>, bool>> cases = {
        {std::nullopt, false},
        {Readable::notAuthorized(), false},
        {Readable::known({std::nullopt, std::nullopt}), false},
        {Readable::known({std::string("none"), std::nullopt}), false},
        {Readable::known({std::string("SSE-B2"), std::string("AES256")}), true},
    };
    for (const auto& [encryption, on] : cases) {
        bucket.defaultEncryption = encryption;
        EXPECT_EQ(State(bucket).encryptionIsOn(), on);
    }
}

// retentionProblem ignores the period when no mode is chosen. With a mode, the period must be a
// positive whole number, trimmed and optionally signed, and the message names the chosen unit.
// Compliance also needs the bucket name typed with surrounding spaces ignored but case kept, so
// "Vault" fails against "vault".
TEST(BucketEditor, RetentionProblems)
{
    using Mode = State::Mode;
    struct Case {
        std::optional<Mode> mode;
        const char* duration;
        State::Unit unit;
        const char* confirmation;
        std::optional<QString> problem;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "abc", State::Unit::days, "", none()},
        {Mode::governance, " ", State::Unit::days, "", "A retention mode needs a period."},
        {Mode::governance, "0", State::Unit::days, "", "A period is a whole number of days."},
        {Mode::governance, "1.5", State::Unit::years, "", "A period is a whole number of years."},
        {Mode::governance, "7d", State::Unit::days, "", "A period is a whole number of days."},
        {Mode::governance, " +5 ", State::Unit::days, "", none()},
        {Mode::governance, "36500", State::Unit::days, "", none()},
        {Mode::compliance, "5", State::Unit::days, "Vault", "Type the bucket's name to confirm compliance mode."},
        {Mode::compliance, "5", State::Unit::days, "  vault ", none()},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh locked bucket without retention, so only the row's own
        // fields differ.
        State state(lockedBucket(std::nullopt));
        state.retentionMode = c.mode;
        state.retentionDuration = QString::fromUtf8(c.duration);
        state.retentionUnit = c.unit;
        state.complianceConfirmation = QString::fromUtf8(c.confirmation);
        EXPECT_EQ(state.retentionProblem(), c.problem) << c.duration;
    }
}

// retentionUpdate gives nothing when the working copy matches the loaded retention, and none to
// clear a loaded retention. Otherwise it gives the full mode, count and unit. Clearing when
// nothing was loaded sends nothing.
TEST(BucketEditor, RetentionUpdateIsSentOnlyWhenItChanges)
{
    using Mode = State::Mode;
    const auto governance30 = retention(Mode::governance, 30, "days");
    State unchanged(lockedBucket(governance30));
    EXPECT_FALSE(unchanged.retentionUpdate());
    State years(lockedBucket(governance30));
    // Only the unit changes, yet the update carries mode, count and unit together.
    years.retentionUnit = State::Unit::years;
    EXPECT_EQ(years.retentionUpdate(), nuvelo::B2RetentionUpdate(Mode::governance, 30, State::Unit::years));
    State cleared(lockedBucket(governance30));
    // Resetting the mode asks to clear the retention that was loaded.
    cleared.retentionMode.reset();
    EXPECT_EQ(cleared.retentionUpdate(), nuvelo::B2RetentionUpdate::none);
    State nothingToClear(lockedBucket(std::nullopt));
    EXPECT_FALSE(nothingToClear.retentionUpdate());
    // Loaded as 30 weeks but shown as 30 days, the copy already differs, so an update in days is
    // produced without any edit.
    State odd(lockedBucket(retention(Mode::governance, 30, "weeks")));
    EXPECT_EQ(odd.retentionUpdate(), nuvelo::B2RetentionUpdate(Mode::governance, 30, State::Unit::days));
    State longer(lockedBucket(governance30));
    longer.retentionDuration = QStringLiteral("31");
    EXPECT_EQ(longer.retentionUpdate(), nuvelo::B2RetentionUpdate(Mode::governance, 31, State::Unit::days));
}

// canSave is false while the model is working, and otherwise false on any lifecycle, CORS or
// retention problem. CORS rules with the same trimmed name block, as do a nameless rule, one
// without operations and a blank cache, though problem() alone reports nothing for the incomplete
// ones.
TEST(BucketEditor, SaveTestInItsOrder)
{
    B2Bucket plain;
    plain.bucketName = "plain-bucket";
    struct Case {
        const char* name;
        std::function<void(State&)> change;
        bool working;
        bool canSave;
    };
    const std::vector<Case> cases = {
        {"untouched", [](State&) {}, false, true},
        {"model working", [](State&) {}, true, false},
        {"duplicate prefixes",
         [](State& s) { s.rules = {lifecycle("a", "1"), lifecycle("a ", "2")}; }, false, false},
        {"a rule that sets nothing", [](State& s) { s.rules = {lifecycle("", "")}; }, false, false},
        {"abc beside a valid day count", [](State& s) { s.rules = {lifecycle("", "abc", "3")}; }, false, false},
        {"two CORS rules with one name",
         [](State& s) {
             s.cors = {corsRule("same-name", "*", {"s3_get"}), corsRule("same-name ", "*", {"s3_get"})};
         },
         false, false},
        {"CORS rule without a name", [](State& s) { s.cors = {corsRule("", "*", {"s3_get"})}; }, false, false},
        {"CORS rule without an operation", [](State& s) { s.cors = {corsRule("a-rule", "*", {})}; }, false, false},
        {"CORS rule with an empty cache", [](State& s) { s.cors = {corsRule("a-rule", "*", {"s3_get"}, " ")}; }, false,
         false},
        {"a valid CORS rule", [](State& s) { s.cors = {corsRule("a-rule", "*", {"s3_get"})}; }, false, true},
        {"retention problem",
         [](State& s) {
             s.retentionMode = State::Mode::governance;
             s.retentionDuration = QString();
         },
         false, false},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy of the plain bucket, so changes never carry into later
        // rows.
        State state(plain);
        c.change(state);
        EXPECT_EQ(state.canSave(c.working), c.canSave) << c.name;
    }
}

// An untouched state echoes loaded info and lifecycle rules, sends an empty CORS list, and leaves
// type, lock, retention and encryption unset. Edited info drops blank keys but keeps other keys
// untrimmed. A later row with the same key wins, so env becomes staging, and enabling encryption
// sends sseB2.
TEST(BucketEditor, SaveArgumentsSendEveryListAsShown)
{
    B2Bucket bucket;
    bucket.bucketName = "shown";
    bucket.bucketType = nuvelo::B2BucketType::allPublic;
    bucket.bucketInfo = {{"env", "prod"}};
    bucket.lifecycleRules = {{"logs/", 1, std::nullopt, std::nullopt}};
    State untouched(bucket);
    auto update = untouched.saveArguments();
    EXPECT_EQ(update.bucketType, std::nullopt); // access untouched: the bucket keeps its type
    EXPECT_EQ(update.bucketInfo, bucket.bucketInfo);
    EXPECT_EQ(update.lifecycleRules, bucket.lifecycleRules);
    // With no CORS rules, an empty vector is sent rather than the list being left out.
    EXPECT_EQ(update.corsRules, std::vector<B2CORSRule>{});
    EXPECT_FALSE(update.fileLockEnabled);
    EXPECT_FALSE(update.defaultRetention);
    EXPECT_FALSE(update.defaultServerSideEncryption);

    State edited(bucket);
    edited.isPublic = false;
    edited.info.push_back({QUuid::createUuid(), QStringLiteral("   "), QStringLiteral("dropped")});
    edited.info.push_back({QUuid::createUuid(), QStringLiteral("env"), QStringLiteral("staging")});
    edited.info.push_back({QUuid::createUuid(), QStringLiteral("owner "), QString()});
    edited.rules = {lifecycle("logs/ ", "2")};
    edited.enablingLock = true;
    edited.enablingEncryption = true;
    update = edited.saveArguments();
    EXPECT_EQ(update.bucketType, nuvelo::B2BucketType::allPrivate);
    EXPECT_EQ(update.bucketInfo, (std::map<std::string, std::string>{{"env", "staging"}, {"owner ", ""}}));
    EXPECT_EQ(update.lifecycleRules,
              (std::vector<B2LifecycleRule>{{"logs/", 2, std::nullopt, std::nullopt}}));
    EXPECT_EQ(update.fileLockEnabled, true);
    EXPECT_EQ(update.defaultServerSideEncryption, nuvelo::B2EncryptionUpdate::sseB2);
    // Clearing every rule sends an empty list rather than omitting the field.
    edited.rules.clear();
    EXPECT_EQ(edited.saveArguments().lifecycleRules, std::vector<B2LifecycleRule>{});
}

// A type is sent only when the public choice disagrees with the loaded type. Snapshot reads as not
// public, so choosing false sends nothing and choosing true sends allPublic. Types whose choice is
// left alone are never sent.
TEST(BucketEditor, OnlyAChangedAccessChoiceSendsABucketType)
{
    using nuvelo::B2BucketType;
    struct Case {
        B2BucketType held;
        std::optional<bool> chosenPublic; // none: the access choice is left alone
        std::optional<B2BucketType> sent;
    };
    const Case cases[] = {
        {B2BucketType::snapshot, std::nullopt, std::nullopt},
        {B2BucketType::restricted, std::nullopt, std::nullopt},
        {B2BucketType::shared, std::nullopt, std::nullopt},
        {B2BucketType::allPublic, true, std::nullopt},
        {B2BucketType::snapshot, false, std::nullopt},
        {B2BucketType::snapshot, true, B2BucketType::allPublic},
        {B2BucketType::allPublic, false, B2BucketType::allPrivate},
    };
    for (const Case& c : cases) {
        B2Bucket bucket;
        bucket.bucketType = c.held;
        State state(bucket);
        if (c.chosenPublic)
            state.isPublic = *c.chosenPublic;
        EXPECT_EQ(state.saveArguments().bucketType, c.sent) << c.held.text();
    }
}

// Rules whose fields still match what was loaded go back exactly as loaded, spaces in prefixes
// included. Edited rules are rebuilt from their text, with the prefix trimmed and CORS operations
// sorted.
TEST(BucketEditor, RulesLeftAloneGoBackAsLoadedAndEditedOnesAsTyped)
{
    B2Bucket bucket;
    bucket.lifecycleRules = {{" tmp/", 1, 2, std::nullopt}, {"logs/ ", 30, std::nullopt, std::nullopt}};
    B2CORSRule cors;
    cors.corsRuleName = "website-rule";
    cors.allowedOrigins = {"https://example.com"};
    cors.allowedOperations = {B2CORSOperation::b2_download_file_by_name, B2CORSOperation::b2_download_file_by_id};
    cors.maxAgeSeconds = 600;
    bucket.corsRules = {cors};
    State state(bucket);
    EXPECT_EQ(state.saveArguments().lifecycleRules, bucket.lifecycleRules);
    EXPECT_EQ(state.saveArguments().corsRules, bucket.corsRules);

    // Typed back to what it was, a rule is still the one B2 holds.
    state.rules[0].hideAfter = QStringLiteral("5");
    state.rules[0].hideAfter = QStringLiteral("1");
    state.rules[1].hideAfter = QStringLiteral("31");
    state.cors[0].maxAge = QStringLiteral("601");
    const auto update = state.saveArguments();
    EXPECT_EQ(update.lifecycleRules,
              (std::vector<B2LifecycleRule>{{" tmp/", 1, 2, std::nullopt}, {"logs/", 31, std::nullopt, std::nullopt}}));
    ASSERT_EQ(update.corsRules->size(), 1u);
    EXPECT_EQ(update.corsRules->front().maxAgeSeconds, 601);
    EXPECT_EQ(update.corsRules->front().allowedOperations,
              (std::vector<B2CORSOperation>{B2CORSOperation::b2_download_file_by_id,
                                            B2CORSOperation::b2_download_file_by_name}));
}

// Opening any editor shuts the other four ways in and disables both add buttons. The loop opens
// each one first, tries all the others, then checks that the open editor and the list sizes did
// not move.
TEST(BucketEditor, OneEditorAtATime)
{
    B2Bucket bucket;
    bucket.bucketInfo = {{"env", "prod"}};
    bucket.lifecycleRules = {{"logs/", 1, std::nullopt, std::nullopt}};
    B2CORSRule cors;
    cors.corsRuleName = "website-rule";
    cors.allowedOrigins = {"*"};
    cors.allowedOperations = {B2CORSOperation::b2_download_file_by_name};
    cors.maxAgeSeconds = 60;
    bucket.corsRules = {cors};
    // Each editor opened first; every other way in stays shut until it is closed.
    const std::function<void(State&)> openers[] = {
        [](State& s) { s.beginInfoEdit(); },
        [](State& s) { s.editRule(s.rules[0].id); },
        [](State& s) { s.addRule(); },
        [](State& s) { s.editCORSRule(s.cors[0].id); },
        [](State& s) { s.addCORSRule(); },
    };
    for (std::size_t first = 0; first < std::size(openers); ++first) {
        State state(bucket);
        openers[first](state);
        // Snapshots what the first opener set, so the attempts below can be compared against it.
        const auto info = state.editingInfo;
        const auto rule = state.editingRule;
        const auto corsRule = state.editingCORS;
        const auto ruleCount = state.rules.size();
        const auto corsCount = state.cors.size();
        EXPECT_TRUE(state.editingInfo || state.editingRule || state.editingCORS) << first;
        EXPECT_FALSE(state.canAddRule()) << first;
        EXPECT_FALSE(state.canAddCORSRule()) << first;
        for (std::size_t other = 0; other < std::size(openers); ++other)
            if (other != first)
                openers[other](state);
        EXPECT_EQ(state.editingInfo, info) << first;
        EXPECT_EQ(state.editingRule, rule) << first;
        EXPECT_EQ(state.editingCORS, corsRule) << first;
        EXPECT_EQ(state.rules.size(), ruleCount) << first;
        EXPECT_EQ(state.cors.size(), corsCount) << first;
    }
}

// Info editing opens an empty list with one blank row, and finishing drops blank rows. Cancelling
// a CORS edit undoes an addition or reverts changes, finishing keeps them, and a blank new rule
// cannot finish.
TEST(BucketEditor, ListEditorsCancelAndFinish)
{
    B2Bucket bucket;
    bucket.bucketName = "lists";
    bucket.corsRules = {corsRule("old-name", "*", {"s3_get"}).b2Rule()};
    State state(bucket);

    state.beginInfoEdit();
    ASSERT_EQ(state.info.size(), 1u) << "an empty list opens with one blank row";
    state.finishInfoEdit();
    EXPECT_TRUE(state.info.empty());

    state.addCORSRule();
    EXPECT_FALSE(state.canFinishCORS()) << "a blank rule cannot be closed with Done";
    EXPECT_FALSE(state.canAddCORSRule());
    state.cancelCORSEdit();
    ASSERT_EQ(state.cors.size(), 1u);

    const QUuid id = state.cors.front().id;
    state.editCORSRule(id);
    state.corsRule(id)->name = QStringLiteral("new-name");
    state.cancelCORSEdit();
    EXPECT_EQ(state.cors.front().name, QStringLiteral("old-name"));
    state.editCORSRule(id);
    state.corsRule(id)->name = QStringLiteral("new-name");
    EXPECT_TRUE(state.canFinishCORS());
    state.finishCORSEdit();
    EXPECT_EQ(state.cors.front().name, QStringLiteral("new-name"));

    state.addRule();
    const QUuid ruleID = *state.editingRule;
    // A reference into the rule's own field, so the choice calls below change what the rule holds.
    QString& hide = state.rule(ruleID)->hideAfter;
    const QString label = QStringLiteral("Hide after");
    EXPECT_FALSE(state.dayRowShowsAfter(ruleID, label, hide));
    state.chooseAfter(ruleID, label, hide);
    EXPECT_TRUE(state.dayRowShowsAfter(ruleID, label, hide)) << "After stays chosen while the field is empty";
    hide = QStringLiteral("30");
    EXPECT_TRUE(state.canFinishRule());
    // chooseNever empties the field but stores its text under the upper-case rule id joined to the
    // label, and chooseAfter restores it.
    state.chooseNever(ruleID, label, hide);
    EXPECT_TRUE(hide.isEmpty());
    state.chooseAfter(ruleID, label, hide);
    EXPECT_EQ(hide, QStringLiteral("30"));
    EXPECT_TRUE(state.rememberedText.contains(ruleID.toString(QUuid::WithoutBraces).toUpper() + "-Hide after"));
    // Cancelling an added rule removes it from the list.
    state.cancelRuleEdit();
    EXPECT_TRUE(state.rules.empty());
}

// shownChoice reads a lone "*" as any, whatever whitespace surrounds it. Empty text reads as list,
// or as none where the last flag allows none. pickChoice swaps the text for "*" and restores the
// remembered list when switching back.
TEST(BucketEditor, ChoiceRowsRememberTheListTheyReplace)
{
    State state{B2Bucket{}};
    state.addCORSRule();
    const QUuid id = *state.editingCORS;
    EditableCORSRule& rule = *state.corsRule(id);
    const QString origins = QStringLiteral("Origins");
    const QString headers = QStringLiteral("Allowed headers");
    // A new rule's empty origins read as a list to fill, while empty headers, with none allowed,
    // read as None.
    EXPECT_EQ(state.shownChoice(id, origins, rule.origins, false), State::Choice::list);
    EXPECT_EQ(state.shownChoice(id, headers, rule.allowedHeaders, true), State::Choice::none);
    rule.origins = QStringLiteral("https://a.example");
    // Picking Any remembers the typed origins before replacing them with "*".
    state.pickChoice(id, origins, rule.origins, State::Choice::any, false);
    EXPECT_EQ(rule.origins, QStringLiteral("*"));
    state.pickChoice(id, origins, rule.origins, State::Choice::list, false);
    EXPECT_EQ(rule.origins, QStringLiteral("https://a.example"));
    EXPECT_EQ(state.shownChoice(id, origins, QStringLiteral("\n * \n"), false), State::Choice::any);
    // Picking List for empty headers makes the row show List only while the editor stays open.
    state.pickChoice(id, headers, rule.allowedHeaders, State::Choice::list, true);
    EXPECT_EQ(state.shownChoice(id, headers, rule.allowedHeaders, true), State::Choice::list);
    state.finishCORSEdit();
    EXPECT_EQ(state.shownChoice(id, headers, rule.allowedHeaders, true), State::Choice::none)
        << "an empty header list reads as None once the editor has closed";
}

} // namespace
