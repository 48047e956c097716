#pragma once

// URL helpers of the library: taking an absolute URL apart, appending a path, percent-encoding.

#include <optional>
#include <string>
#include <string_view>

namespace nuvelo {

// The unreserved characters of RFC 3986, never percent-encoded.
inline constexpr std::string_view unreservedCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Every byte outside the unreserved characters and `alsoAllowed` becomes "%" and two upper-case hex
// digits (so a non-ASCII character becomes the encoding of each of its UTF-8 bytes).
std::string percentEncoded(std::string_view text, std::string_view alsoAllowed = {});

// A B2 file name for a URL path or the "X-Bz-File-Name" header: unreserved characters and "/" stay.
std::string percentEncodedFileName(std::string_view fileName);

struct B2URLParts {
    std::string scheme;              // lower-cased
    std::string host;                // as written (IPv6 without brackets)
    std::optional<int> port;         // only when the URL names one
    std::string path;                // percent-encoded form, may be empty
    std::optional<std::string> query; // without "?"

    // Scheme, "://", host (bracketed when IPv6) and ":port" when the URL named one.
    std::string origin() const;
    // The host as a Host header carries it: host, plus ":port" when the port is not the scheme's default.
    std::string hostHeader() const;
};

// An absolute http(s) URL with a host; nothing for anything else (user info is refused).
std::optional<B2URLParts> parseURL(std::string_view url);

// `base` with `path` appended, one "/" between them; any query or fragment of `base` is dropped.
std::string urlByAppendingPath(std::string_view base, std::string_view path);

// 127.0.0.0/8, ::1, "localhost" and any name under ".localhost".
bool isLoopbackHost(std::string_view host);

// https, or plain http to a loopback host (the local emulator).
bool isPermittedURL(std::string_view url);

} // namespace nuvelo
