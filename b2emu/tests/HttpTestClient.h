#pragma once

// A bare libcurl client for the emulator's own tests: one request, the whole answer in memory.

#include <map>
#include <string>
#include <vector>

namespace b2emu::test {

struct HttpAnswer {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int curlCode = 0;  // non-zero: the transfer failed (connection dropped, ...)
    std::string header(const std::string& lowerName) const;
};

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                const std::string& body = {});

}  // namespace b2emu::test
