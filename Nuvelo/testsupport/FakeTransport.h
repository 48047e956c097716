#pragma once

// A scripted B2Transport for tests: replies are scripted by operation name, by "METHOD /path", or "*" for
// anything; every request is recorded. The operation of a request is the segment after "/b2api/<version>/"
// ("b2_list_buckets", "b2_upload_file" for an upload URL ".../b2api/v4/b2_upload_file/<bucket>/<token>"),
// "b2_download_file_by_name" for "/file/...", "DeleteObjects" for a "?delete" query, else the last path segment.
//
//     auto fake = std::make_shared<FakeTransport>();
//     fake->enqueue("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
//     fake->enqueue("b2_list_buckets", FakeReply::b2Error(503, "service_unavailable", "busy").withHeader("Retry-After", "7"));
//     fake->setDefault("b2_list_buckets", FakeReply::json(200, {{"buckets", nlohmann::json::array()}}));
//
// Each key has a queue consumed in order; when it is empty the key's default answers (if any). Look-up
// order: "METHOD /path", then the operation name, then "*". Nothing scripted: a 404 B2 error answer with
// code "not_scripted". Replies can also throw an error, hang until the caller's stop token fires (then
// B2CancellationError), or wait for a FakeGate to open. download() writes the reply body to a new
// temporary file (and gives its SHA-1 when the request asks); upload() reports progress (size, size) and
// records the uploaded body.

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/core/B2Transport.h"

namespace nuvelo::testsupport {

// A barrier a reply waits at until the test opens it (a stop on the request's token ends the wait with
// B2CancellationError).
class FakeGate {
public:
    void open();
    bool isOpen() const;
    void wait(std::stop_token stop) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable_any m_changed;
    bool m_open = false;
};

struct FakeReply {
    int status = 200;
    std::string body;
    B2HeaderList headers;
    std::exception_ptr error;          // thrown instead of answering
    bool hangUntilCancelled = false;   // blocks until stopped
    std::shared_ptr<FakeGate> gate;    // waits for it before answering
    std::function<void()> onServe;     // runs when the reply is served (before waiting at the gate)

    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply text(int status, std::string body);
    // A B2 error answer {"status", "code", "message"}.
    static FakeReply b2Error(int status, std::string code, std::string message);
    static FakeReply failure(std::exception_ptr error);
    template <class E>
    static FakeReply failure(E error)
    {
        return failure(std::make_exception_ptr(std::move(error)));
    }
    // A lost connection (B2TransportError::Code::connectionLost).
    static FakeReply connectionLost();
    static FakeReply hang();

    FakeReply& withHeader(std::string name, std::string value) &;
    FakeReply&& withHeader(std::string name, std::string value) &&;
    FakeReply&& waitingFor(std::shared_ptr<FakeGate> g) &&;
};

struct RecordedRequest {
    enum class Kind { data, upload, download };
    Kind kind = Kind::data;
    B2HTTPRequest request;   // for uploads, `body` holds the uploaded bytes
    std::string operation;   // see above
    std::string path;        // URL path without the query

    std::optional<std::string> header(std::string_view name) const { return request.header(name); }
    nlohmann::json jsonBody() const { return nlohmann::json::parse(request.body); }
};

class FakeTransport : public B2Transport {
public:
    void enqueue(const std::string& match, FakeReply reply);
    void setDefault(const std::string& match, FakeReply reply);
    // Answers every request it returns a reply for, before any script.
    void setHandler(std::function<std::optional<FakeReply>(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view operation) const;
    std::size_t count(std::string_view operation) const;
    std::size_t count() const;
    // Blocks until at least n requests have arrived (true) or `seconds` pass (false).
    bool waitForRequests(std::size_t n, double seconds = 10.0) const;
    // Every temporary file download() created, in order (whether or not it still exists).
    std::vector<std::filesystem::path> downloadedFiles() const;

    B2DataResult data(const B2HTTPRequest& request, std::stop_token stop) override;
    B2DataResult upload(const B2HTTPRequest& request, std::string_view body, const B2ProgressCallback& onProgress,
                        std::stop_token stop) override;
    B2DownloadResult download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                              std::stop_token stop) override;

private:
    B2DataResult serve(RecordedRequest recorded, std::stop_token stop);
    FakeReply nextReply(const RecordedRequest& recorded);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::map<std::string, std::vector<FakeReply>> m_queues;
    std::map<std::string, FakeReply> m_defaults;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> m_handler;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::filesystem::path> m_downloadedFiles;
};

// The path of a URL (without query) and the operation name described above.
std::string fakePathOf(std::string_view url);
std::string fakeOperationOf(std::string_view url);

struct FakeAuthorizationOptions {
    std::string accountID = "acct0001";
    std::string token = "token-1";
    std::string apiURL = "https://api000.example.test";
    std::string downloadURL = "https://f000.example.test";
    std::optional<std::string> s3URL = std::string("https://s3.us-west-004.example.test");
    std::vector<std::pair<std::string, std::optional<std::string>>> buckets; // id, name
    std::optional<std::vector<std::string>> capabilities; // default: every known capability
    std::optional<std::string> namePrefix;
    std::int64_t recommendedPartSize = 100000000;
    std::int64_t absoluteMinimumPartSize = 5000000;
};

// A b2_authorize_account answer.
nlohmann::json fakeAuthorizationJSON(const FakeAuthorizationOptions& options = {});

} // namespace nuvelo::testsupport
