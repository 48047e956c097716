/*
 * Percent-encodes text, takes absolute http(s) URLs apart into scheme, host, port, path and query,
 * rebuilds origin and Host-header text from those parts, joins a path onto a base URL and decides
 * whether a URL may be used. isPermittedURL runs parseURL and then isLoopbackHost on the parsed
 * host, so a URL that does not parse is never permitted. The two helpers in the anonymous
 * namespace serve only this file.
 */
#include "Nuvelo/core/B2URL.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nuvelo {

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    // Going through unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values, which would be undefined.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

int defaultPort(std::string_view scheme)
{
    // Every scheme other than "https" counts as port 80; parseURL only ever yields "http" or
    // "https".
    return scheme == "https" ? 443 : 80;
}

} // namespace

std::string percentEncoded(std::string_view text, std::string_view alsoAllowed)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // A byte stays as it is when it is in either set: "a b/c" with alsoAllowed "/" becomes
        // "a%20b/c".
        if (unreservedCharacters.find(ch) != std::string_view::npos || alsoAllowed.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            const auto c = static_cast<unsigned char>(ch);
            out.push_back('%');
            // High nibble first, then low nibble: the byte 0xC3 becomes "%C3".
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string percentEncodedFileName(std::string_view fileName)
{
    // Keeping "/" lets folder separators survive: "dir/my file.txt" becomes "dir/my%20file.txt".
    return percentEncoded(fileName, "/");
}

std::string B2URLParts::origin() const
{
    std::string out = scheme + "://";
    // Only a bracketed IPv6 host can hold a colon here, because parseURL splits an unbracketed
    // authority at its first colon; the brackets are restored so the port's colon stays
    // unambiguous.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

std::string B2URLParts::hostHeader() const
{
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port && *port != defaultPort(scheme))
        out += ":" + std::to_string(*port);
    return out;
}

std::optional<B2URLParts> parseURL(std::string_view url)
{
    const auto schemeEnd = url.find("://");
    // schemeEnd == 0 rejects text such as "://host", which has no scheme.
    if (schemeEnd == std::string_view::npos || schemeEnd == 0)
        return std::nullopt;
    B2URLParts parts;
    parts.scheme = lowered(url.substr(0, schemeEnd));
    if (parts.scheme != "http" && parts.scheme != "https")
        return std::nullopt;
    std::string_view rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view portText;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // "[::1]:8080" gives host "::1" and port text "8080"; "[]" gives an empty host, which is
        // rejected below.
        parts.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // "h:" leaves empty port text, so a trailing colon is accepted and no port is recorded.
        const auto colon = authority.find(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (parts.host.empty())
        return std::nullopt;
    for (unsigned char c : parts.host)
        if (c <= 0x20 || c == 0x7F)
            return std::nullopt;
    if (!portText.empty()) {
        int port = 0;
        // The whole text must be consumed and fall within 1–65535: "80x", "+80", "0", "-1" and
        // "70000" are all refused, as is a value too large for int.
        const auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || port <= 0 || port > 65535)
            return std::nullopt;
        parts.port = port;
    }
    // The fragment is cut before the query is looked for, so a "?" inside a fragment never starts
    // a query.
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const auto q = rest.find('?');
    parts.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos)
        parts.query = std::string(rest.substr(q + 1));
    return parts;
}

std::string urlByAppendingPath(std::string_view base, std::string_view path)
{
    const auto cut = base.find_first_of("?#");
    std::string out(base.substr(0, cut));
    // An empty path gives back the base with only its query and fragment removed; no "/" is added.
    if (path.empty())
        return out;
    const bool baseSlash = !out.empty() && out.back() == '/';
    const bool pathSlash = path.front() == '/';
    if (baseSlash && pathSlash)
        out.pop_back();
    else if (!baseSlash && !pathSlash)
        out.push_back('/');
    out += path;
    return out;
}

bool isLoopbackHost(std::string_view host)
{
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string h = lowered(host);
    // Only these two spellings of the IPv6 loopback match; other forms such as "::0:1" do not.
    if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1")
        return true;
    if (h.size() > 10 && h.ends_with(".localhost"))
        return true;
    if (h.ends_with(".localhost."))
        return true;
    if (h.starts_with("127.")) {
        // Four decimal octets.
        int octets = 0;
        std::size_t i = 0;
        // Letting i reach h.size() means a trailing dot produces an empty last part, which is
        // refused.
        while (i <= h.size()) {
            const auto dot = h.find('.', i);
            const std::string_view part = std::string_view(h).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
            int value = -1;
            const auto r = std::from_chars(part.data(), part.data() + part.size(), value);
            if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size() || value > 255)
                return false;
            ++octets;
            if (dot == std::string::npos)
                break;
            i = dot + 1;
        }
        return octets == 4;
    }
    return false;
}

bool isPermittedURL(std::string_view url)
{
    const auto parts = parseURL(url);
    if (!parts)
        return false;
    return parts->scheme == "https" || isLoopbackHost(parts->host);
}

} // namespace nuvelo
