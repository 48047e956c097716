/*
 * Converts B2's JSON answers about files into the value types declared with them and back, and
 * turns millisecond timestamps into instants held within the clock's range. A file version's core
 * members are read strictly, and their failures propagate. Its legal hold, retention, replication
 * status and server-side encryption are read leniently: any exception inside one gives that
 * member's default and keeps the rest of the version. The std::hash specialisations at the end mix
 * the same members that the equality operators compare.
 */
#include "Nuvelo/files/B2FileVersion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Nuvelo/core/B2URL.h"
#include "Nuvelo/files/B2FileDecoding.h"

namespace nuvelo {

using nlohmann::json;
using namespace filejson;

// Named constants for the known actions; decoding keeps any other action text, and isHideMarker
// and isFolder compare the raw text rather than these.
const B2FileAction B2FileAction::upload{"upload"};
const B2FileAction B2FileAction::start{"start"};
const B2FileAction B2FileAction::hide{"hide"};
const B2FileAction B2FileAction::folder{"folder"};

namespace {

// The milliseconds a B2Instant can hold either side of 1970 (nanosecond ticks in a signed 64-bit count, about
// 292 years), rounded down to keep clear of the edge. Converting a double beyond it is undefined.
constexpr double instantLimitMillis = 9.2e12;

} // namespace

B2Instant instantFromMillis(double millis)
{
    // NaN has to be replaced first, because std::clamp passes NaN through unchanged and the cast
    // below would then be undefined.
    if (std::isnan(millis))
        millis = 0;
    millis = std::clamp(millis, -instantLimitMillis, instantLimitMillis);
    // Milliseconds become seconds as a double, then duration_cast truncates toward zero to the
    // clock's tick; for example 1500.0 gives 1.5 s.
    auto seconds = std::chrono::duration<double>(millis / 1000.0);
    return B2Instant(std::chrono::duration_cast<B2Instant::duration>(seconds));
}

namespace {

// strtod in the C locale over the whole text, whatever the process locale is.
std::optional<double> strictDouble(const std::string& text)
{
    // The empty check is needed: strtod on "" consumes nothing, so end would equal c_str() + 0 and
    // "" would pass as 0. Leading whitespace is refused because strtod would silently skip it.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    // The C locale is built once, on first use; function-local static initialisation is
    // thread-safe.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, cLocale);
    // Only a fully consumed text counts, so "12abc" and "12 " are refused. strtod still accepts
    // forms such as "inf", "nan" and hex, so callers must check the result.
    if (end != text.c_str() + text.size())
        return std::nullopt;
    return value;
}

std::string upper(std::string s)
{
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // Comparing sizes first avoids copying and upper-casing strings that cannot match.
    return a.size() == b.size() && upper(a) == upper(b);
}

} // namespace

// For example, "1700000000000" gives 1.7e12 ms, which is in range and becomes an instant. "1e13"
// is beyond the limit and "nan" is not finite; both give nullopt here instead of being clamped as
// instantFromMillis would do.
std::optional<B2Instant> sourceModifiedFromInfo(const B2FileInfo& info)
{
    auto it = info.find(sourceModifiedInfoKey);
    if (it == info.end())
        return std::nullopt;
    auto millis = strictDouble(it->second);
    // Any uploader sets this value: one beyond what an instant can hold reads as no value at all.
    if (!millis || !std::isfinite(*millis) || std::fabs(*millis) > instantLimitMillis)
        return std::nullopt;
    return instantFromMillis(*millis);
}

// ---- replication status

B2ReplicationStatus B2ReplicationStatus::fromText(const std::string& text)
{
    // Matching ignores case, so "pending" gives Kind::pending. Any other text is kept as received
    // in unknownText, which lets text() return it unchanged, while known kinds come back
    // upper-case.
    std::string u = upper(text);
    if (u == "PENDING")
        return {Kind::pending, {}};
    if (u == "COMPLETED")
        return {Kind::completed, {}};
    if (u == "FAILED")
        return {Kind::failed, {}};
    if (u == "REPLICA")
        return {Kind::replica, {}};
    return {Kind::unknown, text};
}

std::string B2ReplicationStatus::text() const
{
    switch (kind) {
    case Kind::pending: return "PENDING";
    case Kind::completed: return "COMPLETED";
    case Kind::failed: return "FAILED";
    case Kind::replica: return "REPLICA";
    case Kind::unknown: break;
    }
    return unknownText;
}

B2ReplicationStatus B2ReplicationStatus::fromJSON(const json& j)
{
    // Inside B2FileVersion::fromJSON this throw is caught by lenient, which leaves
    // replicationStatus empty.
    if (!j.is_string())
        throw B2DecodingError("replication status is not a string");
    return fromText(j.get<std::string>());
}

json B2ReplicationStatus::toJSON() const { return text(); }

// ---- legal hold

B2LegalHold legalHoldFromJSON(const json& j)
{
    // An explicit false for isClientAuthorizedToRead gives unknown whatever the value says; a
    // missing flag is treated as readable. A value other than exactly "on" or "off", or no value
    // at all, gives unset.
    requireObject(j, "legal hold");
    auto authorized = optBool(j, "isClientAuthorizedToRead");
    if (authorized && !*authorized)
        return B2LegalHold::unknown;
    auto value = optString(j, "value");
    if (value == "on")
        return B2LegalHold::on;
    if (value == "off")
        return B2LegalHold::off;
    return B2LegalHold::unset;
}

json legalHoldToJSON(B2LegalHold hold)
{
    json j = json::object();
    // Only unknown is written as unreadable. Unset writes no value, so decoding it again gives
    // unset.
    j["isClientAuthorizedToRead"] = hold != B2LegalHold::unknown;
    if (hold == B2LegalHold::on)
        j["value"] = "on";
    else if (hold == B2LegalHold::off)
        j["value"] = "off";
    return j;
}

// ---- retention

std::optional<B2Instant> B2FileRetention::retainUntil() const
{
    if (!retainUntilTimestamp)
        return std::nullopt;
    return instantFromMillis(static_cast<double>(*retainUntilTimestamp));
}

B2FileRetention B2FileRetention::fromJSON(const json& j)
{
    requireObject(j, "file retention");
    B2FileRetention r;
    // Modes match case-sensitively; any other mode leaves mode empty, which isSet reports as not
    // set.
    auto mode = optString(j, "mode");
    if (mode == "governance")
        r.mode = B2DefaultRetention::Mode::governance;
    else if (mode == "compliance")
        r.mode = B2DefaultRetention::Mode::compliance;
    r.retainUntilTimestamp = optInt(j, "retainUntilTimestamp");
    return r;
}

json B2FileRetention::toJSON() const
{
    json j = json::object();
    if (mode)
        j["mode"] = *mode == B2DefaultRetention::Mode::governance ? "governance" : "compliance";
    if (retainUntilTimestamp)
        j["retainUntilTimestamp"] = *retainUntilTimestamp;
    return j;
}

// ---- file version

namespace {

// A readable answer without a "value" member is treated the same as an unreadable one.
std::optional<B2Readable<B2FileRetention>> retentionFromJSON(const json& j)
{
    requireObject(j, "file retention");
    auto authorized = optBool(j, "isClientAuthorizedToRead");
    if (authorized && !*authorized)
        return B2Readable<B2FileRetention>::notAuthorized();
    const json* value = member(j, "value");
    if (!value)
        return B2Readable<B2FileRetention>::notAuthorized();
    return B2Readable<B2FileRetention>::known(B2FileRetention::fromJSON(*value));
}

json retentionToJSON(const B2Readable<B2FileRetention>& r)
{
    json j = json::object();
    // Anything not known, including not-authorized, is written as an explicit false with no value.
    if (r.isKnown()) {
        j["isClientAuthorizedToRead"] = true;
        j["value"] = r.value()->toJSON();
    } else {
        j["isClientAuthorizedToRead"] = false;
    }
    return j;
}

B2ServerSideEncryption encryptionFromJSON(const json& j)
{
    requireObject(j, "server-side encryption");
    B2ServerSideEncryption e;
    e.mode = optString(j, "mode");
    e.algorithm = optString(j, "algorithm");
    return e;
}

json encryptionToJSON(const B2ServerSideEncryption& e)
{
    json j = json::object();
    if (e.mode)
        j["mode"] = *e.mode;
    if (e.algorithm)
        j["algorithm"] = *e.algorithm;
    return j;
}

// Decodes one lenient member: any failure inside it gives the default.
template <typename T, typename F>
T lenient(const json& j, const char* key, T fallback, F decode)
{
    // An absent member gives the fallback. So does a present one whose decoding throws, for
    // example a legalHold that is not an object, so one bad member never fails the whole version.
    const json* m = member(j, key);
    if (!m)
        return fallback;
    try {
        return decode(*m);
    } catch (const std::exception&) {
        return fallback;
    }
}

// There are three outcomes: no encryption object gives nullopt, an object without a mode gives
// false, and otherwise the mode is compared ignoring case, so "sse-c" matches "SSE-C".
std::optional<bool> modeIs(const std::optional<B2ServerSideEncryption>& sse, const char* mode)
{
    if (!sse)
        return std::nullopt;
    if (!sse->mode)
        return false;
    return equalsIgnoringCase(*sse->mode, mode);
}

} // namespace

std::optional<bool> B2FileVersion::isSSEC() const { return modeIs(serverSideEncryption, "SSE-C"); }
std::optional<bool> B2FileVersion::isSSEB2() const { return modeIs(serverSideEncryption, "SSE-B2"); }

B2FileVersion B2FileVersion::fromJSON(const json& j)
{
    requireObject(j, "file version");
    B2FileVersion v;
    // fileId may be absent; id() then builds its value from the file name.
    v.fileID = optString(j, "fileId");
    v.fileName = reqString(j, "fileName");
    v.action = B2FileAction{reqString(j, "action")};
    // Missing counts and timestamps become 0 rather than failing the version.
    v.contentLength = optInt(j, "contentLength").value_or(0);
    v.contentType = optString(j, "contentType");
    v.contentSHA1 = optString(j, "contentSha1");
    v.fileInfo = stringMap(j, "fileInfo");
    v.uploadTimestamp = optInt(j, "uploadTimestamp").value_or(0);
    v.legalHold = lenient(j, "legalHold", B2LegalHold::unset, legalHoldFromJSON);
    // retentionFromJSON already returns an optional, so nullopt here means the member was absent
    // or failed to decode.
    v.fileRetention = lenient(j, "fileRetention", std::optional<B2Readable<B2FileRetention>>{}, retentionFromJSON);
    v.replicationStatus = lenient(j, "replicationStatus", std::optional<B2ReplicationStatus>{},
                                  [](const json& m) { return std::optional(B2ReplicationStatus::fromJSON(m)); });
    v.serverSideEncryption = lenient(j, "serverSideEncryption", std::optional<B2ServerSideEncryption>{},
                                     [](const json& m) { return std::optional(encryptionFromJSON(m)); });
    return v;
}

nlohmann::ordered_json B2FileVersion::toJSON() const
{
    // ordered_json keeps insertion order, so members come out in the order written below. fileInfo
    // and legalHold are always written, even when empty or unset.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (fileID)
        j["fileId"] = *fileID;
    j["fileName"] = fileName;
    j["action"] = action.rawValue;
    j["contentLength"] = contentLength;
    if (contentType)
        j["contentType"] = *contentType;
    if (contentSHA1)
        j["contentSha1"] = *contentSHA1;
    j["fileInfo"] = nlohmann::ordered_json::object();
    for (const auto& [k, val] : fileInfo)
        j["fileInfo"][k] = val;
    j["uploadTimestamp"] = uploadTimestamp;
    j["legalHold"] = legalHoldToJSON(legalHold);
    if (fileRetention)
        j["fileRetention"] = retentionToJSON(*fileRetention);
    if (serverSideEncryption)
        j["serverSideEncryption"] = encryptionToJSON(*serverSideEncryption);
    if (replicationStatus)
        j["replicationStatus"] = replicationStatus->text();
    return j;
}

// ---- pages and small answers

B2FileListPage B2FileListPage::fromJSON(const json& j)
{
    // Versions are decoded strictly here, so one bad entry fails the whole page. Whether more
    // pages follow depends only on nextFileName.
    requireObject(j, "listing page");
    B2FileListPage page;
    const json& files = reqArray(j, "files");
    page.files.reserve(files.size());
    for (const auto& f : files)
        page.files.push_back(B2FileVersion::fromJSON(f));
    page.nextFileName = optString(j, "nextFileName");
    page.nextFileID = optString(j, "nextFileId");
    return page;
}

B2UploadTarget B2UploadTarget::fromJSON(const json& j)
{
    requireObject(j, "upload target");
    B2UploadTarget t{reqString(j, "bucketId"), reqString(j, "uploadUrl"), reqString(j, "authorizationToken")};
    // A URL that parseURL cannot read fails the decode instead of producing a target that cannot
    // be used.
    if (!parseURL(t.uploadURL))
        throw B2DecodingError("member \"uploadUrl\" is not a valid URL");
    return t;
}

B2DeletedFileVersion B2DeletedFileVersion::fromJSON(const json& j)
{
    requireObject(j, "deleted file version");
    return {reqString(j, "fileId"), reqString(j, "fileName")};
}

B2LegalHoldResult B2LegalHoldResult::fromJSON(const json& j)
{
    requireObject(j, "legal hold result");
    return {reqString(j, "fileId"), reqString(j, "fileName"), reqString(j, "legalHold")};
}

} // namespace nuvelo

using nuvelo::accountjson::hashAdd;
using nuvelo::accountjson::hashMix;

std::size_t std::hash<nuvelo::B2ReplicationStatus>::operator()(const nuvelo::B2ReplicationStatus& status) const
{
    std::size_t seed = 0;
    hashMix(seed, static_cast<std::size_t>(status.kind));
    // unknownText is mixed in only for Kind::unknown, matching operator==, which ignores it
    // otherwise; this way equal statuses hash equally.
    if (status.kind == nuvelo::B2ReplicationStatus::Kind::unknown)
        hashAdd(seed, status.unknownText);
    return seed;
}

std::size_t std::hash<nuvelo::B2FileRetention>::operator()(const nuvelo::B2FileRetention& retention) const
{
    std::size_t seed = 0;
    hashAdd(seed, retention.mode);
    hashAdd(seed, retention.retainUntilTimestamp);
    return seed;
}

std::size_t std::hash<nuvelo::B2FileVersion>::operator()(const nuvelo::B2FileVersion& v) const
{
    std::size_t seed = 0;
    // Every member that the defaulted operator== compares is added, in declaration order.
    hashAdd(seed, v.fileID);
    hashAdd(seed, v.fileName);
    hashAdd(seed, v.action);
    hashAdd(seed, v.contentLength);
    hashAdd(seed, v.contentType);
    hashAdd(seed, v.contentSHA1);
    hashAdd(seed, v.fileInfo);
    hashAdd(seed, v.uploadTimestamp);
    hashAdd(seed, v.legalHold);
    hashAdd(seed, v.fileRetention);
    hashAdd(seed, v.replicationStatus);
    hashAdd(seed, v.serverSideEncryption);
    return seed;
}
