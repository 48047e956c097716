/*
 * Checks the CORS rule type of the account layer: validationMessage gives the first failed check
 * of one rule as an exact message, or nullopt when the rule passes, and ruleSetMessage checks a
 * whole list. Most validation cases start from goodRule and change one member through the `with`
 * helper, so each expected message isolates one check. The coding tests round-trip rules through
 * nlohmann::json, showing that unknown operation names and the absence of allowedHeaders survive,
 * and that equality and hashing follow that presence. The last test fixes the order, labels and
 * native or S3 grouping of the known operations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2CORSRule.h"

using nlohmann::json;
using namespace nuvelo;

namespace {

// Passes every check: a 15-character name of letters and a hyphen, one origin, one native
// operation, both header lists absent and a cache time of 3600 seconds, inside 0 to 86400.
B2CORSRule goodRule(std::string name = "allow-downloads")
{
    return B2CORSRule{std::move(name), {"https://www.example.com"}, {B2CORSOperation::b2_download_file_by_name},
                      std::nullopt, std::nullopt, 3600};
}

// Expected messages are compared by exact equality, so any change of wording in validationMessage
// must be made here too.
const std::string lengthMessage = "A rule name is between 6 and 63 characters.";
const std::string characterMessage = "A rule name can only contain letters, numbers and hyphens.";

} // namespace

TEST(B2CORSRuleValidation, EachCheckAndItsMessage)
{
    struct Case {
        const char* name;
        B2CORSRule rule;
        std::optional<std::string> message;
    };
    // Copies goodRule and applies `change` to the copy; the parameter is `auto` so each case can
    // pass its own lambda type.
    const auto with = [](auto change) {
        B2CORSRule rule = goodRule();
        change(rule);
        return rule;
    };
    const Case cases[] = {
        {"good rule", goodRule(), std::nullopt},
        {"blank name passes whatever else", with([](B2CORSRule& r) {
             // A name of only a tab and a no-break space makes the rule pass although it has no
             // origin and a negative cache time, so such a name skips the origin and cache-time
             // checks too.
             r.corsRuleName = " \t\u00a0";
             r.allowedOrigins.clear();
             r.maxAgeSeconds = -5;
         }),
         std::nullopt},
        {"6 characters", goodRule("abcdef"), std::nullopt},
        {"63 characters", goodRule(std::string(63, 'a')), std::nullopt},
        {"5 characters", goodRule("abcde"), lengthMessage},
        {"64 characters", goodRule(std::string(64, 'a')), lengthMessage},
        {"3 characters with a blank", goodRule("a b"), lengthMessage},
        {"underscore", goodRule("allow_downloads"), characterMessage},
        {"precomposed accent", goodRule("caf\u00e9-rule"), characterMessage},
        {"trailing line break is not trimmed", goodRule("allow-downloads\n"), characterMessage},
        // Six user-perceived characters, twelve code points: length passes, characters fail.
        {"combining accents count as one character", goodRule("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"),
         characterMessage},
        {"five clusters of many code points", goodRule("e\u0301e\u0301e\u0301e\u0301e\u0301"), lengthMessage},
        {"blanks and space separators around", goodRule(" \t\u00a0allow-downloads\u3000 "), std::nullopt},
        {"b2- prefix", goodRule("b2-downloads"), "A rule name cannot start with “b2-”."},
        {"B2- prefix in capitals", goodRule("B2-downloads"), "A rule name cannot start with “b2-”."},
        {"no origin", with([](B2CORSRule& r) { r.allowedOrigins.clear(); }), "A rule needs at least one origin."},
        {"star alone", with([](B2CORSRule& r) { r.allowedOrigins = {"*"}; }), std::nullopt},
        {"star with another origin", with([](B2CORSRule& r) { r.allowedOrigins = {"https://a.example", "*"}; }),
         "“*” must be the only origin if it is used at all."},
        {"two https shorthands", with([](B2CORSRule& r) { r.allowedOrigins = {"https", "https"}; }),
         "There can be at most one “https” origin."},
        {"one https beside full origins",
         with([](B2CORSRule& r) { r.allowedOrigins = {"https", "https://a.example", "http://b.example"}; }),
         std::nullopt},
        {"header star alone", with([](B2CORSRule& r) { r.allowedHeaders = std::vector<std::string>{"*"}; }),
         std::nullopt},
        {"header star with another",
         with([](B2CORSRule& r) { r.allowedHeaders = std::vector<std::string>{"range", "*"}; }),
         "“*” must be the only allowed header if it is used at all."},
        {"empty allowed headers", with([](B2CORSRule& r) { r.allowedHeaders = std::vector<std::string>{}; }),
         std::nullopt},
        {"no operation", with([](B2CORSRule& r) { r.allowedOperations.clear(); }),
         "A rule needs at least one operation, or it permits nothing."},
        {"max age 0", with([](B2CORSRule& r) { r.maxAgeSeconds = 0; }), std::nullopt},
        {"max age 86400", with([](B2CORSRule& r) { r.maxAgeSeconds = 86400; }), std::nullopt},
        {"max age 86401", with([](B2CORSRule& r) { r.maxAgeSeconds = 86401; }),
         "Cache duration is between 0 and 86400 seconds."},
        {"max age -1", with([](B2CORSRule& r) { r.maxAgeSeconds = -1; }),
         "Cache duration is between 0 and 86400 seconds."},
        {"first failing check wins", with([](B2CORSRule& r) {
             // This name fails the prefix check and the origin list is empty; the prefix message
             // is expected, so the name checks run before the origin check and only the first
             // failure is reported.
             r.corsRuleName = "b2-rule";
             r.allowedOrigins.clear();
         }),
         "A rule name cannot start with “b2-”."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rule.validationMessage(), c.message) << c.name;
}

TEST(B2CORSRuleValidation, RuleSetChecks)
{
    // 101 rules that all share one name: the count message is expected rather than the
    // duplicate-name one, so the count limit is reported first.
    std::vector<B2CORSRule> many(101, goodRule("same-name"));
    EXPECT_EQ(B2CORSRule::ruleSetMessage(many), "B2 allows at most 100 CORS rules on a bucket.");
    // Exactly 100 rules with distinct names pass, so the limit is inclusive.
    many.resize(100);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].corsRuleName = "rule-" + std::to_string(i);
    EXPECT_EQ(B2CORSRule::ruleSetMessage(many), std::nullopt);

    // Names are compared after trimming blanks, so these two collide, while names that differ only
    // in letter case do not.
    EXPECT_EQ(B2CORSRule::ruleSetMessage({goodRule("downloads"), goodRule("  downloads\t")}),
              "Two rules have the same name.");
    EXPECT_EQ(B2CORSRule::ruleSetMessage({goodRule("downloads"), goodRule("Downloads")}), std::nullopt);
    // The list check leaves each rule's own checks to validationMessage.
    EXPECT_EQ(B2CORSRule::ruleSetMessage({goodRule("x")}), std::nullopt);
}

TEST(B2CORSRuleCoding, RoundTripKeepsUnknownOperationsAndHeaderPresence)
{
    const json withoutHeaders = json::parse(R"({"corsRuleName": "downloads", "allowedOrigins": ["*"],
        "allowedOperations": ["s3_get", "b2_future_thing"], "maxAgeSeconds": 60})");
    // An operation outside the known set is kept: its text is the wire string and its label falls
    // back to that same text.
    const auto rule = withoutHeaders.get<B2CORSRule>();
    EXPECT_EQ(rule.allowedOperations[1].text(), "b2_future_thing");
    EXPECT_EQ(rule.allowedOperations[1].label(), "b2_future_thing");
    EXPECT_FALSE(rule.allowedHeaders.has_value());
    // Encoding gives back the parsed object exactly, so an absent allowedHeaders or exposeHeaders
    // is not written out as an empty array.
    EXPECT_EQ(json(rule), withoutHeaders);

    const json emptyHeaders = json::parse(R"({"corsRuleName": "downloads", "allowedOrigins": ["*"],
        "allowedOperations": ["s3_get"], "allowedHeaders": [], "exposeHeaders": ["x-bz-content-sha1"],
        "maxAgeSeconds": 60})");
    const auto withEmpty = emptyHeaders.get<B2CORSRule>();
    // An empty allowedHeaders array is kept as an empty vector and written back, unlike the absent
    // member above.
    EXPECT_EQ(json(withEmpty), emptyHeaders);
    EXPECT_NE(withEmpty.allowedHeaders, std::nullopt);

    B2CORSRule absentHeaders = withEmpty;
    absentHeaders.allowedHeaders.reset();
    // Equality tells an empty header list from an absent one, while two decodings of the same JSON
    // hash alike.
    EXPECT_NE(absentHeaders, withEmpty);
    EXPECT_EQ(std::hash<B2CORSRule>{}(withEmpty), std::hash<B2CORSRule>{}(emptyHeaders.get<B2CORSRule>()));
}

TEST(B2CORSRuleCoding, RequiredMembers)
{
    // Removing any one of these four members makes decoding throw; allowedHeaders and
    // exposeHeaders may be left out, as the round-trip test shows.
    for (const char* missing : {"corsRuleName", "allowedOrigins", "allowedOperations", "maxAgeSeconds"}) {
        json rule = json::parse(R"({"corsRuleName": "downloads", "allowedOrigins": ["*"],
            "allowedOperations": ["s3_get"], "maxAgeSeconds": 60})");
        rule.erase(missing);
        EXPECT_THROW(rule.get<B2CORSRule>(), nlohmann::json::exception) << missing;
    }
}

TEST(B2CORSOperation, LabelsGroupsAndOrder)
{
    std::vector<std::string> labels;
    // all() lists nine operations: the four native ones first, in nativeOperations() order, then
    // the five S3 ones.
    for (const auto& operation : B2CORSOperation::all())
        labels.push_back(operation.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"Download by name", "Download by file id", "Upload a file",
                                                "Upload a large-file part", "Get an object", "Read object headers",
                                                "Put an object", "Post an object, as an HTML form does",
                                                "Delete an object"}));
    EXPECT_EQ(B2CORSOperation::nativeOperations(),
              (std::vector<B2CORSOperation>{B2CORSOperation::b2_download_file_by_name,
                                            B2CORSOperation::b2_download_file_by_id, B2CORSOperation::b2_upload_file,
                                            B2CORSOperation::b2_upload_part}));
    ASSERT_EQ(B2CORSOperation::s3Operations().size(), 5u);
    for (const auto& operation : B2CORSOperation::s3Operations())
        EXPECT_TRUE(operation.isS3()) << operation.text();
    for (const auto& operation : B2CORSOperation::nativeOperations())
        EXPECT_FALSE(operation.isS3()) << operation.text();
    // isS3 also holds for an s3_ operation that is not one of the five listed.
    EXPECT_TRUE(B2CORSOperation("s3_copy").isS3());
    // An operation encodes as its wire text, a plain JSON string.
    EXPECT_EQ(json(B2CORSOperation::s3_delete), json("s3_delete"));
}
