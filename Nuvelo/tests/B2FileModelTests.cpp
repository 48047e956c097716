// Decoding and encoding of the file models, the checksum helpers and part planning.

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2Download.h"
#include "Nuvelo/files/B2FileVersion.h"
#include "Nuvelo/files/B2LargeFile.h"

using namespace nuvelo;
using nlohmann::json;

namespace {

// Builds a complete file version that decodes without error, so each test can change one member
// through with() and pin any failure on that member alone.
json baseVersion()
{
    return json::parse(R"({"fileId":"4_z1","fileName":"a/b.txt","action":"upload","contentLength":12,
        "contentType":"text/plain","contentSha1":"abc","fileInfo":{"k":"v"},"uploadTimestamp":1500,
        "accountId":"acc","bucketId":"b1"})");
}

// Takes the object by value and returns the altered copy, so no case shares a baseVersion() result
// with another. Passing the removed marker deletes the key instead of storing it.
json with(json j, const std::string& key, json value)
{
    if (value.is_discarded())
        j.erase(key);
    else
        j[key] = std::move(value);
    return j;
}

// A discarded value does not appear in parsed JSON, so it marks a member to delete. with() and the
// part checksum test look for it through is_discarded().
const json removed = json(json::value_t::discarded);

} // namespace

// Each case breaks one strictly typed member, either by removing it or by giving it the wrong JSON
// type, including a non-string value inside fileInfo. fromJSON must throw for every one rather
// than return a version with that member defaulted.
TEST(B2FileVersionDecoding, StrictMembersFailTheVersion)
{
    struct Case {
        const char* what;
        json input;
    };
    const Case cases[] = {
        {"no fileName", with(baseVersion(), "fileName", removed)},
        {"no action", with(baseVersion(), "action", removed)},
        {"fileName a number", with(baseVersion(), "fileName", 3)},
        {"fileId a number", with(baseVersion(), "fileId", 3)},
        {"contentLength a string", with(baseVersion(), "contentLength", "12")},
        {"contentType a number", with(baseVersion(), "contentType", 1)},
        {"contentSha1 an object", with(baseVersion(), "contentSha1", json::object())},
        {"fileInfo value a number", with(baseVersion(), "fileInfo", json{{"k", 1}})},
        {"fileInfo an array", with(baseVersion(), "fileInfo", json::array())},
        {"uploadTimestamp a string", with(baseVersion(), "uploadTimestamp", "x")},
        // Numbers beyond a signed 64-bit integer are refused, never converted.
        {"contentLength 1e300", with(baseVersion(), "contentLength", 1e300)},
        {"uploadTimestamp -1e300", with(baseVersion(), "uploadTimestamp", -1e300)},
        {"contentLength 2^63", with(baseVersion(), "contentLength", 9223372036854775808.0)},
    };
    for (const auto& c : cases)
        EXPECT_THROW(B2FileVersion::fromJSON(c.input), std::exception) << c.what;
}

// Millisecond counts beyond what the instant type holds are clamped rather than wrapped.
// INT64_MAX, read from JSON, lands on instantFromMillis(9.2e12), and INT64_MIN, read from the
// upload timestamp header, lands on -9.2e12. instantFromMillis maps NaN to the default instant. A
// JSON double holding a whole number, such as 5.0, is accepted as an integer length.
TEST(B2FileVersionDecoding, ExtremeTimestampsGiveTheFarthestInstant)
{
    auto latest = B2FileVersion::fromJSON(with(baseVersion(), "uploadTimestamp", INT64_MAX));
    EXPECT_EQ(latest.uploadDate(), instantFromMillis(9.2e12));
    auto earliest = makeFileMetadata(200, {{"X-Bz-Upload-Timestamp", std::to_string(INT64_MIN)}}, nullptr, 0, false);
    EXPECT_EQ(earliest.uploadDate(), instantFromMillis(-9.2e12));
    EXPECT_EQ(instantFromMillis(std::nan("")), B2Instant());
    auto floatWhole = B2FileVersion::fromJSON(with(baseVersion(), "contentLength", 5.0));
    EXPECT_EQ(floatWhole.contentLength, 5);
}

// A folder entry may carry nulls where a file has values; null and absent members decode to their
// defaults. With no fileId, id() falls back to "folder:" plus the file name, so the entry still
// has a key. The default legal hold is unset, not unknown.
TEST(B2FileVersionDecoding, AbsentAndNullMembersTakeDefaults)
{
    auto folder = B2FileVersion::fromJSON(json::parse(R"({"fileName":"photos/","action":"folder","fileId":null,
        "contentLength":null,"fileInfo":null})"));
    EXPECT_FALSE(folder.fileID);
    EXPECT_EQ(folder.id(), "folder:photos/");
    EXPECT_TRUE(folder.isFolder());
    EXPECT_EQ(folder.contentLength, 0);
    EXPECT_TRUE(folder.fileInfo.empty());
    EXPECT_EQ(folder.uploadTimestamp, 0);
    EXPECT_EQ(folder.legalHold, B2LegalHold::unset);
    EXPECT_FALSE(folder.fileRetention);
    EXPECT_FALSE(folder.replicationStatus);
    EXPECT_FALSE(folder.isSSEC());
    EXPECT_FALSE(folder.isSSEB2());

    auto v = B2FileVersion::fromJSON(baseVersion());
    EXPECT_EQ(v.id(), "4_z1");
    EXPECT_EQ(v.fileInfo.at("k"), "v");
    EXPECT_EQ(v.action, B2FileAction::upload);
}

// The checksum text from a listing is stored verbatim, including "none" and the "unverified:"
// prefix. Stripping them is done by expectedSHA1 and B2Part, tested below.
TEST(B2FileVersionDecoding, ChecksumTextsAreKeptAsSent)
{
    for (const char* text : {"none", "unverified:0123456789abcdef0123456789abcdef01234567"}) {
        auto v = B2FileVersion::fromJSON(with(baseVersion(), "contentSha1", text));
        EXPECT_EQ(v.contentSHA1, text);
    }
}

// A hold the client may not read is unknown, whatever its value. A readable hold, where a missing
// flag also counts as readable, maps exactly "on" and "off". Anything else is unset rather than an
// error: "ON", a number, a non-object or a missing member. legalHoldIsOff treats unset as off, and
// unknown does not count as on.
TEST(B2FileVersionDecoding, LegalHoldReadsLeniently)
{
    struct Case {
        json hold;
        B2LegalHold expected;
    };
    const Case cases[] = {
        {json::parse(R"({"isClientAuthorizedToRead":false,"value":null})"), B2LegalHold::unknown},
        {json::parse(R"({"isClientAuthorizedToRead":false,"value":"on"})"), B2LegalHold::unknown},
        {json::parse(R"({"isClientAuthorizedToRead":true,"value":null})"), B2LegalHold::unset},
        {json::parse(R"({"isClientAuthorizedToRead":true,"value":"on"})"), B2LegalHold::on},
        {json::parse(R"({"value":"off"})"), B2LegalHold::off},
        {json::parse(R"({"isClientAuthorizedToRead":true,"value":"ON"})"), B2LegalHold::unset},
        {json("on"), B2LegalHold::unset},
        {json::parse(R"({"isClientAuthorizedToRead":true,"value":7})"), B2LegalHold::unset},
        {removed, B2LegalHold::unset},
    };
    for (const auto& c : cases) {
        auto v = B2FileVersion::fromJSON(with(baseVersion(), "legalHold", c.hold));
        EXPECT_EQ(v.legalHold, c.expected) << c.hold.dump();
    }
    EXPECT_TRUE(legalHoldIsOff(B2LegalHold::unset));
    EXPECT_FALSE(legalHoldIsOn(B2LegalHold::unknown));
}

// Both "pending" and "Completed" are recognised. An unrecognised text is kept inside the unknown
// kind, and a non-string value drops the status. Encryption needs a string mode: without one, both
// checks are false, and a numeric mode drops the whole encryption member.
TEST(B2FileVersionDecoding, ReplicationStatusAndEncryption)
{
    using K = B2ReplicationStatus::Kind;
    struct Case {
        json status;
        std::optional<B2ReplicationStatus> expected;
    };
    const Case cases[] = {
        {"pending", B2ReplicationStatus{K::pending, {}}},
        {"Completed", B2ReplicationStatus{K::completed, {}}},
        {"Weird", B2ReplicationStatus{K::unknown, "Weird"}},
        {5, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(B2FileVersion::fromJSON(with(baseVersion(), "replicationStatus", c.status)).replicationStatus,
                  c.expected)
            << c.status.dump();

    auto ssec = B2FileVersion::fromJSON(with(baseVersion(), "serverSideEncryption", json{{"mode", "sse-c"}}));
    EXPECT_EQ(ssec.isSSEC(), true);
    EXPECT_EQ(ssec.isSSEB2(), false);
    auto noMode = B2FileVersion::fromJSON(with(baseVersion(), "serverSideEncryption", json{{"algorithm", "AES256"}}));
    EXPECT_EQ(noMode.isSSEC(), false);
    EXPECT_EQ(noMode.isSSEB2(), false);
    auto broken = B2FileVersion::fromJSON(with(baseVersion(), "serverSideEncryption", json{{"mode", 3}}));
    EXPECT_FALSE(broken.serverSideEncryption);
}

// "GOVERNANCE" in capitals still yields a known retention, but one with no mode set. A value the
// client may not read becomes the not-authorised state. A value of the wrong type drops
// fileRetention altogether instead of failing the version.
TEST(B2FileVersionDecoding, RetentionModeIsExactAndMalformedRetentionIsDropped)
{
    auto gov = B2FileVersion::fromJSON(with(baseVersion(), "fileRetention",
                                            json::parse(R"({"isClientAuthorizedToRead":true,
        "value":{"mode":"governance","retainUntilTimestamp":2000}})")));
    ASSERT_TRUE(gov.fileRetention && gov.fileRetention->isKnown());
    EXPECT_EQ(gov.fileRetention->value()->mode, B2DefaultRetention::Mode::governance);
    EXPECT_EQ(gov.fileRetention->value()->retainUntilTimestamp, 2000);

    auto caps = B2FileVersion::fromJSON(with(baseVersion(), "fileRetention",
                                             json::parse(R"({"value":{"mode":"GOVERNANCE"}})")));
    ASSERT_TRUE(caps.fileRetention && caps.fileRetention->isKnown());
    EXPECT_FALSE(caps.fileRetention->value()->isSet());

    auto hidden = B2FileVersion::fromJSON(
        with(baseVersion(), "fileRetention", json::parse(R"({"isClientAuthorizedToRead":false,"value":null})")));
    ASSERT_TRUE(hidden.fileRetention);
    EXPECT_TRUE(hidden.fileRetention->isNotAuthorized());

    auto malformed = B2FileVersion::fromJSON(with(baseVersion(), "fileRetention", json::parse(R"({"value":"x"})")));
    EXPECT_FALSE(malformed.fileRetention);
}

// src_last_modified_millis is read from fileInfo as text and must parse entirely as a number,
// exponent form allowed. Surrounding spaces, a unit suffix or empty text give no date. 9e12
// converts, while 9.3e12 lies beyond the range the instant accepts, in line with the 9.2e12 clamp
// tested above.
TEST(B2FileVersionDecoding, SourceModifiedNeedsAWholeNumberText)
{
    struct Case {
        const char* text;
        std::optional<long long> millis;
    };
    const Case cases[] = {{"500", 500}, {"5e2", 500}, {" 500", std::nullopt}, {"500ms", std::nullopt},
                          {"", std::nullopt}, {"-250", -250},
                          // Any uploader can set these: beyond what an instant holds, never converted.
                          {"1e300", std::nullopt}, {"-1e300", std::nullopt}, {"inf", std::nullopt},
                          {"nan", std::nullopt}, {"9.3e12", std::nullopt}, {"9000000000000", 9'000'000'000'000}};
    for (const auto& c : cases) {
        auto v = B2FileVersion::fromJSON(with(baseVersion(), "fileInfo", json{{"src_last_modified_millis", c.text}}));
        auto got = v.sourceModified();
        if (!c.millis) {
            EXPECT_FALSE(got) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(got->time_since_epoch()).count(), *c.millis);
    }
}

// Each legal-hold state, unset and unknown included, must survive an encode and decode with every
// optional member filled. The decoded version must be equal to the original and hash the same.
// toJSON writes fileId as the first member. An unset hold is written without a value member and an
// unknown one as not readable, which is how the decoder reads them back.
TEST(B2FileVersionDecoding, EncodesAndDecodesToAnEqualVersion)
{
    for (auto hold : {B2LegalHold::on, B2LegalHold::off, B2LegalHold::unset, B2LegalHold::unknown}) {
        auto v = B2FileVersion::fromJSON(baseVersion());
        v.legalHold = hold;
        v.fileRetention = B2Readable<B2FileRetention>::known({B2DefaultRetention::Mode::compliance, 99});
        v.replicationStatus = B2ReplicationStatus::fromText("odd");
        v.serverSideEncryption = B2ServerSideEncryption{std::string("SSE-B2"), std::string("AES256")};
        auto encoded = v.toJSON();
        EXPECT_EQ(encoded.begin().key(), "fileId");
        auto decoded = B2FileVersion::fromJSON(json::parse(encoded.dump()));
        EXPECT_EQ(decoded, v);
        EXPECT_EQ(std::hash<B2FileVersion>{}(decoded), std::hash<B2FileVersion>{}(v));
    }
    auto unsetHold = legalHoldToJSON(B2LegalHold::unset);
    EXPECT_FALSE(unsetHold.contains("value"));
    EXPECT_EQ(legalHoldToJSON(B2LegalHold::unknown)["isClientAuthorizedToRead"], false);
}

// A page is the last one when nextFileName is null. A page with no files array, or with one entry
// that cannot be decoded, throws as a whole rather than skipping that entry.
TEST(B2FileListPageDecoding, OneBadEntryFailsThePage)
{
    auto last = B2FileListPage::fromJSON(json::parse(R"({"files":[],"nextFileName":null,"nextFileId":null})"));
    EXPECT_TRUE(last.isLastPage());
    EXPECT_THROW(B2FileListPage::fromJSON(json::parse(R"({"files":[{"action":"upload"}]})")), std::exception);
    EXPECT_THROW(B2FileListPage::fromJSON(json::parse(R"({"nextFileName":"a"})")), std::exception);
    auto more = B2FileListPage::fromJSON(json::parse(R"({"files":[],"nextFileName":"n","nextFileId":"i"})"));
    EXPECT_FALSE(more.isLastPage());
    EXPECT_EQ(more.nextFileID, "i");
}

// Each small response throws when a required member is missing, or, for the upload target, when
// uploadUrl is not a usable URL. The legal-hold result compares "on" case-sensitively, so "ON" is
// not on.
TEST(B2SmallAnswers, RequiredMembers)
{
    EXPECT_THROW(B2UploadTarget::fromJSON(json::parse(R"({"bucketId":"b","uploadUrl":"not a url","authorizationToken":"t"})")),
                 std::exception);
    EXPECT_THROW(B2UploadPartTarget::fromJSON(json::parse(R"({"fileId":"f","authorizationToken":"t"})")), std::exception);
    EXPECT_THROW(B2LegalHoldResult::fromJSON(json::parse(R"({"fileId":"f","fileName":"n"})")), std::exception);
    EXPECT_THROW(B2DeletedFileVersion::fromJSON(json::parse(R"({"fileId":"f"})")), std::exception);
    EXPECT_THROW(B2DownloadAuthorization::fromJSON(json::parse(R"({"bucketId":"b","fileNamePrefix":""})")),
                 std::exception);
    auto hold = B2LegalHoldResult::fromJSON(json::parse(R"({"fileId":"f","fileName":"n","legalHold":"on"})"));
    EXPECT_TRUE(hold.isOn());
    EXPECT_FALSE(B2LegalHoldResult::fromJSON(json::parse(R"({"fileId":"f","fileName":"n","legalHold":"ON"})")).isOn());
}

// A part's contentSha1 is reduced to a bare digest. "none", empty text, a bare "unverified:" and
// an absent member give no checksum; in every other case the prefix is stripped. A missing length
// and timestamp default to 0.
TEST(B2PartDecoding, ChecksumIsNormalised)
{
    const std::string digest(40, 'a');
    struct Case {
        json sha;
        std::optional<std::string> expected;
    };
    const Case cases[] = {{"none", std::nullopt}, {"", std::nullopt}, {"unverified:", std::nullopt},
                          {"unverified:" + digest, digest}, {digest, digest}, {removed, std::nullopt}};
    for (const auto& c : cases) {
        json j = json::parse(R"({"fileId":"f","partNumber":2})");
        if (!c.sha.is_discarded())
            j["contentSha1"] = c.sha;
        auto p = B2Part::fromJSON(j);
        EXPECT_EQ(p.contentSHA1, c.expected);
        EXPECT_EQ(p.contentLength, 0);
        EXPECT_EQ(p.uploadTimestamp, 0);
    }
    // Parts hash by value, so they can key sets and maps.
    const auto part = B2Part::fromJSON(json::parse(R"({"fileId":"f","partNumber":2,"contentLength":5})"));
    // Copies hash the same, while a changed partNumber makes a distinct element, so a set built
    // from three parts keeps two.
    auto other = part;
    EXPECT_EQ(std::hash<B2Part>{}(part), std::hash<B2Part>{}(other));
    other.partNumber = 3;
    EXPECT_EQ((std::unordered_set<B2Part>{part, other, part}.size()), 2u);
    // A parts page without a parts array throws, and one without nextPartNumber reports none.
    EXPECT_THROW(B2PartsPage::fromJSON(json::parse(R"({"nextPartNumber":3})")), std::exception);
    EXPECT_FALSE(B2PartsPage::fromJSON(json::parse(R"({"parts":[]})")).nextPartNumber);
}

// partRanges cuts [0, length) into half-open ranges of the part size, with the last one shorter
// when the size does not divide evenly: 10 bytes by 4 gives 0-4, 4-8, 8-10. A zero length or zero
// part size gives no ranges, and a part size of INT64_MAX gives the single range 0-5. partCount
// rounds up: 5,000,000,001 / 100,000,000 is just over 50, so 51.
TEST(PartRanges, CutsWithoutGapsOrOverlap)
{
    EXPECT_EQ(partRanges(10, 4), (std::vector<B2ByteRange>{{0, 4}, {4, 8}, {8, 10}}));
    EXPECT_EQ(partRanges(8, 4), (std::vector<B2ByteRange>{{0, 4}, {4, 8}}));
    EXPECT_TRUE(partRanges(0, 4).empty());
    EXPECT_TRUE(partRanges(10, 0).empty());
    EXPECT_EQ(partRanges(5, INT64_MAX), (std::vector<B2ByteRange>{{0, 5}}));
    EXPECT_EQ(partCount(5'000'000'001, 100'000'000), 51);
}

TEST(ChecksumHelpers, HexAndPublishedTexts)
{
    // Only the first and last bytes are set. This checks that each byte becomes two lower-case hex
    // digits with its leading zero kept, so 10 is "0a", and that byte order is preserved.
    std::array<unsigned char, 20> digest{};
    digest[0] = 10;
    digest[19] = 0xff;
    auto hex = sha1HexString(digest);
    EXPECT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 2), "0a");
    EXPECT_EQ(hex.substr(38), "ff");
    EXPECT_EQ(hexString(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // expectedSHA1 yields no digest for an absent, "none", empty or bare-prefix text, and strips
    // "unverified:" otherwise. It changes neither case nor whitespace, so " x " passes through
    // unchanged.
    EXPECT_FALSE(expectedSHA1(std::nullopt));
    EXPECT_FALSE(expectedSHA1(std::string("none")));
    EXPECT_FALSE(expectedSHA1(std::string("")));
    EXPECT_FALSE(expectedSHA1(std::string("unverified:")));
    EXPECT_EQ(expectedSHA1(std::string("unverified:AB")), "AB");
    EXPECT_EQ(expectedSHA1(std::string(" x ")), " x ");

    // The content encoding is trimmed of spaces and tabs, and "Identity" or blank text counts as
    // no encoding. Other encodings keep their case, as "GZip" shows.
    EXPECT_FALSE(effectiveContentEncoding(std::string(" Identity\t")));
    EXPECT_FALSE(effectiveContentEncoding(std::string("  ")));
    EXPECT_EQ(effectiveContentEncoding(std::string(" GZip ")), "GZip");
}

// Each case trips one rule: the caller turned verification off, the response is a 206 partial, a
// Content-Encoding is present, or no checksum is published. When X-Bz-Content-Sha1 is "none", the
// large_file_sha1 info header stands in, and header names match regardless of case. A digest with
// the "unverified:" prefix is still compared against the body.
TEST(FileMetadata, ChecksumRulesInOrder)
{
    const std::string body = "hello";
    const std::string sha = hexString(sha1(body));
    using R = B2ChecksumSkipReason;
    struct Case {
        const char* what;
        int status;
        B2HeaderList headers;
        bool verify;
        B2ChecksumOutcome expected;
    };
    const Case cases[] = {
        {"verified", 200, {{"X-Bz-Content-Sha1", sha}}, true, B2ChecksumOutcome::verified(sha)},
        {"off", 200, {{"X-Bz-Content-Sha1", sha}}, false, B2ChecksumOutcome::notVerified(R::disabledByCaller)},
        {"partial", 206, {{"X-Bz-Content-Sha1", sha}}, true, B2ChecksumOutcome::notVerified(R::partialResponse)},
        {"encoded", 200, {{"X-Bz-Content-Sha1", sha}, {"Content-Encoding", "gzip"}}, true,
         B2ChecksumOutcome::notVerified(R::contentEncoded)},
        {"none", 200, {{"X-Bz-Content-Sha1", "none"}}, true, B2ChecksumOutcome::notVerified(R::noChecksumPublished)},
        {"large file info", 200, {{"x-bz-content-sha1", "none"}, {"X-BZ-INFO-large_file_sha1", sha}}, true,
         B2ChecksumOutcome::verified(sha)},
        {"unverified prefix", 200, {{"X-Bz-Content-Sha1", "unverified:" + sha}}, true,
         B2ChecksumOutcome::verified(sha)},
    };
    for (const auto& c : cases) {
        auto m = makeFileMetadata(c.status, c.headers, &body, std::nullopt, c.verify);
        EXPECT_EQ(m.checksum, c.expected) << c.what;
    }
    // For a large file, the header value "none" leaves contentSHA1 empty, and largeFileSHA1()
    // reads the digest from the info header instead.
    auto large = makeFileMetadata(200, {{"X-Bz-Content-Sha1", "none"}, {"x-bz-info-large_file_sha1", sha}}, &body,
                                  std::nullopt, true);
    EXPECT_FALSE(large.contentSHA1);
    EXPECT_EQ(large.largeFileSHA1(), sha);

    // A body that differs by one letter must throw a checksumMismatch carrying two digests: the
    // expected one from the header and the actual one computed from the bytes. ADD_FAILURE flags a
    // call that returns instead of throwing.
    const std::string changed = "hellO";
    try {
        makeFileMetadata(200, {{"X-Bz-Content-Sha1", sha}}, &changed, std::nullopt, true);
        ADD_FAILURE() << "no mismatch";
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::checksumMismatch);
        EXPECT_EQ(e.expected(), sha);
        EXPECT_EQ(e.actual(), hexString(sha1("hellO")));
    }
}

// The file name and X-Bz-Info values are percent-decoded, and an invalid escape such as "50%" is
// kept as sent. An unparsable Content-Length leaves storedContentLength empty, and contentLength
// comes from the body, 10 bytes here. A missing timestamp header gives 0.
TEST(FileMetadata, HeadersBecomeFields)
{
    const std::string body = "0123456789";
    auto m = makeFileMetadata(200,
                              {{"X-Bz-File-Name", "a%20b/caf%C3%A9"},
                               {"X-Bz-Info-note", "caf%C3%A9"},
                               {"X-Bz-Info-broken", "50%"},
                               {"Content-Length", "12x"},
                               {"X-Bz-File-Id", "id1"},
                               {"Content-Type", "text/plain"}},
                              &body, std::nullopt, true);
    EXPECT_EQ(m.fileName, "a b/caf\xC3\xA9");
    EXPECT_EQ(m.fileInfo.at("note"), "caf\xC3\xA9");
    EXPECT_EQ(m.fileInfo.at("broken"), "50%");
    EXPECT_FALSE(m.storedContentLength);
    EXPECT_EQ(m.contentLength, 10);
    EXPECT_EQ(m.uploadTimestamp, 0);
    EXPECT_EQ(m.fileID, "id1");

    // With gzip encoding, the header length of 4 is the stored size, while contentLength is still
    // the body's 10 bytes.
    auto gz = makeFileMetadata(200, {{"Content-Length", "4"}, {"Content-Encoding", "gzip"}}, &body, std::nullopt, true);
    EXPECT_EQ(gz.storedContentLength, 4);
    EXPECT_EQ(gz.contentLength, 10);
    EXPECT_TRUE(gz.isContentEncoded());

    // With no headers at all, the file name is empty rather than an error, and status 206 marks
    // the metadata as partial.
    auto missing = makeFileMetadata(206, {}, &body, std::nullopt, true);
    EXPECT_EQ(missing.fileName, "");
    EXPECT_TRUE(missing.isPartial);
}
