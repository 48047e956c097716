#pragma once

// Request parsing, name and header helpers shared by the files that implement Service's operations.

#include "b2emu/Service.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace b2emu {

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kTokenLifetime = kDay;

// Every capability name B2 knows today, including the newer bucket-setting ones.
const std::set<std::string>& knownCapabilities();
// Capabilities a key limited to buckets may not hold (account-wide operations).
const std::set<std::string>& accountOnlyCapabilities();
std::vector<std::string> allCapabilities();

// Request members: POST bodies carry JSON types; GET query items arrive as strings and are converted here.
const json* member(const json& r, const char* name);
std::optional<std::string> optString(const json& r, const char* name);
std::string reqString(const json& r, const char* name);
std::optional<int64_t> optInt(const json& r, const char* name);
std::optional<bool> optBool(const json& r, const char* name);
std::optional<json> optJson(const json& r, const char* name, json::value_t type);
std::vector<std::string> stringArray(const json& a, const char* name);

bool startsWith(std::string_view s, std::string_view prefix);
bool isNameChar(char c);
// The smallest text greater than every text that starts with `s`.
std::string successor(std::string s);
json retentionValue(const FileVersion& f);
const std::map<std::string, std::string>& mimeTypes();
extern const std::set<std::string> kCorsOperations;
extern const std::set<std::string> kReservedInfo;

struct ParsedRange {
    bool valid = false;
    bool suffix = false;
    uint64_t first = 0;
    std::optional<uint64_t> last;
};
ParsedRange parseRange(const std::string& text);
std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name);

constexpr const char* kSseCHeader = "X-Bz-Server-Side-Encryption-Customer-";
// Checks a customer-supplied key (base64 key and base64 MD5 of it); returns the MD5 text.
std::string checkCustomerKey(const std::string& algorithm, const std::string& key, const std::string& md5);
// The SSE-C key MD5 carried by request headers, if any.
std::optional<std::string> customerKeyFromHeaders(const HeaderList& headers);
// The SSE-C key MD5 of a JSON encryption setting with mode SSE-C, if it is one.
std::optional<std::string> customerKeyFromJson(const json* sse);
json sseC();

}  // namespace b2emu
