// Request parsing, name and header helpers shared by the files that implement Service's operations.

#include "b2emu/ServiceSupport.h"

#include "b2emu/Codec.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// Every capability name B2 knows today, including the newer bucket-setting ones.
const std::set<std::string>& knownCapabilities()
{
    // A function-local static, built once on first use and shared by every later call.
    static const std::set<std::string> names = {
        "listKeys", "writeKeys", "deleteKeys", "listBuckets", "listAllBucketNames", "readBuckets", "writeBuckets",
        "deleteBuckets", "readBucketCors", "writeBucketCors", "readBucketInfo", "writeBucketInfo", "readBucketType",
        "writeBucketType", "readBucketLifecycleRules", "writeBucketLifecycleRules", "readBucketNotifications",
        "writeBucketNotifications", "readBucketReplications", "writeBucketReplications", "readBucketLogging",
        "writeBucketLogging", "readBucketPolicy", "writeBucketPolicy", "readBucketEncryption", "writeBucketEncryption",
        "readBucketRetentions", "writeBucketRetentions", "listFiles", "readFiles", "shareFiles", "writeFiles",
        "deleteFiles", "readFileRetentions", "writeFileRetentions", "readFileLegalHolds", "writeFileLegalHolds",
        "bypassGovernance"};
    return names;
}

// Capabilities a key limited to buckets may not hold (account-wide operations).
const std::set<std::string>& accountOnlyCapabilities()
{
    // Consulted only when the new key has bucketIds; an unrestricted key may hold these.
    static const std::set<std::string> names = {"listKeys", "writeKeys", "deleteKeys", "deleteBuckets",
                                                "writeBuckets"};
    return names;
}

std::vector<std::string> allCapabilities()
{
    // Returns a copy in the set's alphabetical order.
    return {knownCapabilities().begin(), knownCapabilities().end()};
}

// Request members: POST bodies carry JSON types; GET query items arrive as strings and are converted here.
const json* member(const json& r, const char* name)
{
    // A request that is not an object, such as an array, is treated as having no members.
    if (!r.is_object())
        return nullptr;
    auto it = r.find(name);
    // An explicit null counts as absent, so {"x": null} behaves like a missing x in every opt
    // helper.
    if (it == r.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<std::string> optString(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    // A present value of the wrong type is an error, not absent. fail must not return, since
    // callers use the result directly.
    if (!v->is_string())
        fail(400, "bad_request", fmt::format("{} must be a string", name));
    return v->get<std::string>();
}

// Missing and null both give the "required" error. An empty string is present and is accepted
// here.
std::string reqString(const json& r, const char* name)
{
    auto v = optString(r, name);
    if (!v)
        fail(400, "bad_request", fmt::format("required field {} is missing", name));
    return *v;
}

std::optional<int64_t> optInt(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    // JSON integers pass. Floats such as 1.5 are rejected, since they are not is_number_integer.
    if (v->is_number_integer())
        return v->get<int64_t>();
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        try {
            size_t used = 0;
            // std::stoll skips leading whitespace and takes a sign. "42" gives 42. "42x" stops
            // with used 2, short of size 3, so it is rejected. A value out of int64 range throws
            // and is rejected.
            const long long n = std::stoll(s, &used);
            if (used == s.size())
                return n;
        } catch (const std::exception&) {
        }
    }
    // Reached for any other JSON type or unparsable string; the function ends on fail, so fail
    // must not return.
    fail(400, "bad_request", fmt::format("{} must be an integer", name));
}

std::optional<bool> optBool(const json& r, const char* name)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (v->is_boolean())
        return v->get<bool>();
    // Only the exact lowercase strings "true" and "false" are accepted as query-string booleans.
    if (v->is_string() && (*v == "true" || *v == "false"))
        return *v == "true";
    fail(400, "bad_request", fmt::format("{} must be a boolean", name));
}

std::optional<json> optJson(const json& r, const char* name, json::value_t type)
{
    const json* v = member(r, name);
    if (!v)
        return std::nullopt;
    if (v->type() == type)
        return *v;
    if (v->is_string()) {
        // Parsing with exceptions off yields a discarded value on bad text instead of throwing.
        // For example, the GET value "[\"a\",\"b\"]" becomes an array.
        json parsed = json::parse(v->get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && parsed.type() == type)
            return parsed;
    }
    fail(400, "bad_request", fmt::format("{} has the wrong type", name));
}

std::vector<std::string> stringArray(const json& a, const char* name)
{
    std::vector<std::string> out;
    // Order and duplicates are kept, and a single non-string element rejects the whole list.
    for (const auto& e : a) {
        if (!e.is_string())
            fail(400, "bad_request", fmt::format("{} must hold strings", name));
        out.push_back(e.get<std::string>());
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    // substr clamps to the end of s, so an s shorter than prefix compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool isNameChar(char c)
{
    // ASCII only: underscore, dot, space and non-ASCII bytes are all rejected.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The smallest text greater than every text that starts with `s`.
std::string successor(std::string s)
{
    // Trailing 0xFF bytes are dropped, since they cannot be incremented, and then the last byte is
    // raised by one. "ab" gives "ac"; "a\xFF" gives "b".
    while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF)
        s.pop_back();
    if (!s.empty())
        s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
    return s;
}

json retentionValue(const FileVersion& f)
{
    // Without a mode, both fields are null even if retainUntil is set.
    if (!f.retentionMode)
        return json{{"mode", nullptr}, {"retainUntilTimestamp", nullptr}};
    return json{{"mode", *f.retentionMode},
                {"retainUntilTimestamp", f.retainUntil ? json(*f.retainUntil) : json(nullptr)}};
}

const std::map<std::string, std::string>& mimeTypes()
{
    // Keys are lowercase extensions without the dot.
    static const std::map<std::string, std::string> types = {
        {"txt", "text/plain"},        {"html", "text/html"},         {"htm", "text/html"},
        {"css", "text/css"},          {"csv", "text/csv"},           {"js", "application/javascript"},
        {"json", "application/json"}, {"xml", "application/xml"},    {"pdf", "application/pdf"},
        {"zip", "application/zip"},   {"gz", "application/gzip"},    {"tar", "application/x-tar"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"png", "image/png"},
        {"gif", "image/gif"},         {"svg", "image/svg+xml"},      {"webp", "image/webp"},
        {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},          {"mov", "video/quicktime"},
        {"md", "text/markdown"},      {"heic", "image/heic"},        {"bin", "application/octet-stream"}};
    return types;
}

extern const std::set<std::string> kCorsOperations = {"b2_download_file_by_name", "b2_download_file_by_id", "b2_upload_file",
                                               "b2_upload_part", "s3_delete", "s3_get", "s3_head", "s3_post",
                                               "s3_put"};

extern const std::set<std::string> kReservedInfo = {"b2-content-disposition", "b2-content-language", "b2-expires",
                                             "b2-cache-control", "b2-content-encoding"};

// Accepts one range in one of three forms. "bytes=0-99" gives first 0 and last 99. "bytes=500-"
// gives first 500 with no last. "bytes=-200" gives suffix with first 200. Any rejected form
// returns valid false; sizes against a file are not checked here.
ParsedRange parseRange(const std::string& text)
{
    ParsedRange out;
    if (!startsWith(text, "bytes="))
        return out;
    const std::string range = text.substr(6);
    // Several ranges in one header are not supported and yield an invalid result.
    if (range.find(',') != std::string::npos)
        return out;
    const auto dash = range.find('-');
    if (dash == std::string::npos)
        return out;
    const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
    auto digits = [](const std::string& s) {
        // Fewer than 19 digits keeps the value below 10^18, so stoull cannot overflow.
        return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (a.empty()) {
        if (!digits(b))
            return out;
        out.suffix = true;
        out.first = std::stoull(b);
    } else {
        if (!digits(a) || (!b.empty() && !digits(b)))
            return out;
        out.first = std::stoull(a);
        if (!b.empty()) {
            out.last = std::stoull(b);
            // A reversed range such as "bytes=9-3" is rejected.
            if (*out.last < out.first)
                return out;
        }
    }
    out.valid = true;
    return out;
}

std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name)
{
    // Names match without regard to case; the first matching header wins, and later duplicates are
    // ignored.
    for (const auto& [k, v] : headers)
        if (lowerASCII(k) == lowerASCII(name))
            return v;
    return std::nullopt;
}

// Checks a customer-supplied key (base64 key and base64 MD5 of it); returns the MD5 text.
std::string checkCustomerKey(const std::string& algorithm, const std::string& key, const std::string& md5)
{
    // The algorithm name must match "AES256" exactly, case included.
    if (algorithm != "AES256")
        fail(400, "bad_request", "SSE-C algorithm must be AES256");
    const auto raw = base64Decode(key);
    // A 256-bit key is 32 raw bytes after decoding.
    if (!raw || raw->size() != 32)
        fail(400, "bad_request", "SSE-C key must be 256 bits in base64");
    // The raw MD5 of the key is base64-encoded and compared as text, so the client's MD5 must use
    // the same base64 form exactly.
    if (base64Encode(md5Raw(*raw)) != md5)
        fail(400, "bad_request", "SSE-C key MD5 does not match the key");
    return md5;
}

// The SSE-C key MD5 carried by request headers, if any.
std::optional<std::string> customerKeyFromHeaders(const HeaderList& headers)
{
    std::optional<std::string> algorithm, key, md5;
    const std::string prefix = lowerASCII(kSseCHeader);
    for (const auto& [k, v] : headers) {
        const std::string name = lowerASCII(k);
        // Header names are lowercased, so "x-bz-server-side-encryption-customer-key" matches as
        // well.
        if (name == prefix + "algorithm")
            algorithm = v;
        else if (name == prefix + "key")
            key = v;
        else if (name == prefix + "key-md5")
            md5 = v;
    }
    // No SSE-C headers at all means no customer key; only some of the three is an error.
    if (!algorithm && !key && !md5)
        return std::nullopt;
    if (!algorithm || !key || !md5)
        fail(400, "bad_request", "SSE-C needs the algorithm, the key and its MD5");
    return checkCustomerKey(*algorithm, *key, *md5);
}

// The SSE-C key MD5 of a JSON encryption setting with mode SSE-C, if it is one.
std::optional<std::string> customerKeyFromJson(const json* sse)
{
    // Anything other than an object with mode "SSE-C" means no customer key; missing members
    // default to empty strings and then fail in checkCustomerKey.
    if (!sse || !sse->is_object() || sse->value("mode", "") != "SSE-C")
        return std::nullopt;
    return checkCustomerKey(sse->value("algorithm", ""), sse->value("customerKey", ""), sse->value("customerKeyMd5", ""));
}

json sseC()
{
    // Holds no key material; callers keep the key MD5 separately in sseKeyMd5.
    return {{"mode", "SSE-C"}, {"algorithm", "AES256"}};
}

}  // namespace b2emu
