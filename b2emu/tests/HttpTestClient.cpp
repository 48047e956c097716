/*
 * Sends one HTTP request through libcurl's easy interface and gathers the reply into an
 * HttpAnswer. http builds the header list and registers onBody and onHeader with the answer as
 * their user pointer. It then maps the method name onto curl options, runs the transfer, reads the
 * status, and frees the handle and the list. Since onHeader lower-cases every header name,
 * header() must be asked with a lower-case key.
 */
#include "HttpTestClient.h"

#include <curl/curl.h>

#include <algorithm>

namespace b2emu::test {

std::string HttpAnswer::header(const std::string& lowerName) const
{
    auto it = headers.find(lowerName);
    // A missing header and one sent with an empty value both give an empty string; with repeated
    // names, find returns one of the matching entries.
    return it == headers.end() ? std::string() : it->second;
}

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<HttpAnswer*>(user)->body.append(data, size * count);
    // Returning fewer bytes than were handed in would make libcurl abort the transfer with a write
    // error.
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    std::string line(data, size * count);
    const auto colon = line.find(':');
    // The status line and the blank line that ends the headers have no colon, so they are skipped;
    // "Content-Length: 5\r\n" gives name "content-length" and value "5".
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        static_cast<HttpAnswer*>(user)->headers.emplace(name, value);
    }
    return size * count;
}

}  // namespace

HttpAnswer http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body)
{
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    // An empty Expect header stops libcurl from asking for 100-continue before a POST body.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps only this pointer, so body must outlive curl_easy_perform; the explicit
        // size lets bodies holding zero bytes through whole.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    answer.curlCode = static_cast<int>(curl_easy_perform(curl));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // Freed only after the transfer, because libcurl reads the list during curl_easy_perform.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return answer;
}

}  // namespace b2emu::test
