/*
 * Implements the scripted HTTP transport and its helpers. data, upload and download each record
 * the request (method, URL, path and an operation name parsed from the URL), then serve answers it
 * from, in order, a handler, queued replies, defaults, or a 404 "not_scripted" error. FakeReply
 * builders describe a reply, which may wait on a FakeGate, hang until cancelled, or throw.
 * download writes the reply body to a new temporary file. fakeAuthorizationJSON builds a
 * b2_authorize_account answer body from options.
 */
#include "Nuvelo/testsupport/FakeTransport.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2Error.h"

namespace nuvelo::testsupport {

void FakeGate::open()
{
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    // The notification goes out after the lock is released; waiters recheck m_open under the lock.
    m_changed.notify_all();
}

bool FakeGate::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

void FakeGate::wait(std::stop_token stop) const
{
    std::unique_lock lock(m_mutex);
    // Returns once the gate opens or the stop token is triggered. A gate still closed therefore
    // means a stop, which becomes a cancellation.
    m_changed.wait(lock, stop, [this] { return m_open; });
    if (!m_open)
        throw B2CancellationError();
}

FakeReply FakeReply::json(int status, const nlohmann::json& body)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.headers.emplace_back("Content-Type", "application/json");
    return reply;
}

FakeReply FakeReply::text(int status, std::string body)
{
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::b2Error(int status, std::string code, std::string message)
{
    // The body carries the same status along with code and message, in the shape of a B2 error
    // answer.
    return json(status, {{"status", status}, {"code", std::move(code)}, {"message", std::move(message)}});
}

FakeReply FakeReply::failure(std::exception_ptr error)
{
    FakeReply reply;
    reply.error = std::move(error);
    return reply;
}

FakeReply FakeReply::connectionLost()
{
    return failure(B2TransportError(B2TransportError::Code::connectionLost, "Failure when receiving data from the peer"));
}

FakeReply FakeReply::hang()
{
    FakeReply reply;
    reply.hangUntilCancelled = true;
    return reply;
}

FakeReply& FakeReply::withHeader(std::string name, std::string value) &
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The rvalue overload keeps a chain on a temporary an rvalue, which waitingFor requires.
FakeReply&& FakeReply::withHeader(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

FakeReply&& FakeReply::waitingFor(std::shared_ptr<FakeGate> g) &&
{
    gate = std::move(g);
    return std::move(*this);
}

std::string fakePathOf(std::string_view url)
{
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return "/";
    rest = rest.substr(slash);
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string fakeOperationOf(std::string_view url)
{
    const std::string path = fakePathOf(url);
    std::string_view p = path;
    // ".../b2api/<version>/<operation>[/...]": the operation, also for upload URLs with their extra segments.
    if (const auto api = p.find("/b2api/"); api != std::string_view::npos) {
        // For "/b2api/v3/b2_upload_file/bucket/tok", rest is "v3/b2_upload_file/bucket/tok", and
        // skipping the version gives "b2_upload_file". A path ending at the version falls through
        // to the rules below.
        std::string_view rest = p.substr(api + 7);
        const auto slash = rest.find('/');
        if (slash != std::string_view::npos) {
            rest = rest.substr(slash + 1);
            return std::string(rest.substr(0, rest.find('/')));
        }
    }
    if (p.starts_with("/file/"))
        return "b2_download_file_by_name";
    // The query is read from the full URL, because the path has already lost it.
    const auto query = url.find('?');
    if (query != std::string_view::npos) {
        const std::string_view q = url.substr(query + 1);
        if (q == "delete" || q.starts_with("delete=") || q.starts_with("delete&"))
            return "DeleteObjects";
    }
    // Otherwise the last segment, ignoring trailing slashes: "/bucket/key/" gives "key", and "/"
    // gives "".
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void FakeTransport::enqueue(const std::string& match, FakeReply reply)
{
    std::lock_guard lock(m_mutex);
    // Replies queued under one key are served oldest first, each only once.
    m_queues[match].push_back(std::move(reply));
}

void FakeTransport::setDefault(const std::string& match, FakeReply reply)
{
    std::lock_guard lock(m_mutex);
    // A default replaces any earlier one for the same key and answers again on every match.
    m_defaults[match] = std::move(reply);
}

void FakeTransport::setHandler(std::function<std::optional<FakeReply>(const RecordedRequest&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<RecordedRequest> FakeTransport::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<RecordedRequest> FakeTransport::requests(std::string_view operation) const
{
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : m_requests)
        if (r.operation == operation)
            out.push_back(r);
    return out;
}

std::size_t FakeTransport::count(std::string_view operation) const
{
    return requests(operation).size();
}

std::size_t FakeTransport::count() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool FakeTransport::waitForRequests(std::size_t n, double seconds) const
{
    std::unique_lock lock(m_mutex);
    // Returns false when the timeout passes with fewer than n requests recorded.
    return m_arrived.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_requests.size() >= n; });
}

std::vector<std::filesystem::path> FakeTransport::downloadedFiles() const
{
    std::lock_guard lock(m_mutex);
    return m_downloadedFiles;
}

FakeReply FakeTransport::nextReply(const RecordedRequest& recorded)
{
    std::function<std::optional<FakeReply>(const RecordedRequest&)> handler;
    {
        std::lock_guard lock(m_mutex);
        // The handler is copied and then called without the lock, so it can call enqueue or
        // requests() itself. Returning nullopt passes the request on to the scripts.
        handler = m_handler;
    }
    if (handler)
        if (auto reply = handler(recorded))
            return std::move(*reply);

    std::lock_guard lock(m_mutex);
    // Keys go from most to least specific: "METHOD /path", then the operation, then "*". Within
    // each key a queued reply beats the default, so a default on a more specific key wins over a
    // queue on a less specific one.
    for (const std::string& key : {recorded.request.method + " " + recorded.path, recorded.operation, std::string("*")}) {
        auto queue = m_queues.find(key);
        if (queue != m_queues.end() && !queue->second.empty()) {
            FakeReply reply = std::move(queue->second.front());
            queue->second.erase(queue->second.begin());
            return reply;
        }
        auto fallback = m_defaults.find(key);
        if (fallback != m_defaults.end())
            return fallback->second;
    }
    return FakeReply::b2Error(404, "not_scripted",
                              "FakeTransport: nothing scripted for " + recorded.request.method + " " + recorded.path);
}

B2DataResult FakeTransport::serve(RecordedRequest recorded, std::stop_token stop)
{
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the stop check, so cancelled calls still show in requests() and count
        // toward waitForRequests.
        m_requests.push_back(recorded);
    }
    m_arrived.notify_all();
    if (stop.stop_requested())
        throw B2CancellationError();

    // Steps run in this order: onServe, the gate, the hang, then the error. A scripted failure can
    // therefore be held back by a gate.
    FakeReply reply = nextReply(recorded);
    if (reply.onServe)
        reply.onServe();
    if (reply.gate)
        reply.gate->wait(stop);
    if (reply.hangUntilCancelled) {
        // A gate nobody opens, so only a stop ends the wait.
        FakeGate never;
        never.wait(stop); // throws B2CancellationError once stopped
    }
    if (reply.error)
        std::rethrow_exception(reply.error);
    B2DataResult result;
    result.body = std::move(reply.body);
    result.response.status = reply.status;
    result.response.headers = std::move(reply.headers);
    return result;
}

namespace {

RecordedRequest record(RecordedRequest::Kind kind, const B2HTTPRequest& request)
{
    RecordedRequest recorded;
    recorded.kind = kind;
    recorded.request = request;
    recorded.path = fakePathOf(request.url);
    recorded.operation = fakeOperationOf(request.url);
    return recorded;
}

} // namespace

B2DataResult FakeTransport::data(const B2HTTPRequest& request, std::stop_token stop)
{
    return serve(record(RecordedRequest::Kind::data, request), stop);
}

B2DataResult FakeTransport::upload(const B2HTTPRequest& request, std::string_view body,
                                   const B2ProgressCallback& onProgress, std::stop_token stop)
{
    RecordedRequest recorded = record(RecordedRequest::Kind::upload, request);
    // The body is copied into the record so tests can inspect what was uploaded.
    recorded.request.body = std::string(body);
    B2DataResult result = serve(std::move(recorded), stop);
    // Progress is reported once, as the full size, and only after serve returned without throwing.
    if (onProgress)
        onProgress(static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(body.size()));
    return result;
}

B2DownloadResult FakeTransport::download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                                         std::stop_token stop)
{
    B2DataResult answer = serve(record(RecordedRequest::Kind::download, request), stop);
    const auto path = newTemporaryDownloadPath(request.downloadFolder);
    // O_EXCL makes creation fail if the path already exists; the file mode comes from the request.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(request.downloadFileMode));
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot create download file", path, std::error_code(errno, std::generic_category()));
    {
        std::lock_guard lock(m_mutex);
        // The path is recorded before writing, so tests can find the file even when the write
        // fails.
        m_downloadedFiles.push_back(path);
    }
    const ssize_t written = ::write(fd, answer.body.data(), answer.body.size());
    ::close(fd);
    // A single write; anything short of the whole body is reported as EIO.
    if (written != static_cast<ssize_t>(answer.body.size()))
        throw std::filesystem::filesystem_error("cannot write download file", path, std::error_code(EIO, std::generic_category()));
    if (onProgress)
        onProgress(static_cast<std::int64_t>(answer.body.size()), static_cast<std::int64_t>(answer.body.size()));
    B2DownloadResult result{path, std::move(answer.response), std::nullopt};
    // The SHA-1 is computed from the reply body, and only when the request asks for it.
    if (request.hashDownload)
        result.sha1 = hexString(sha1(answer.body));
    return result;
}

nlohmann::json fakeAuthorizationJSON(const FakeAuthorizationOptions& options)
{
    nlohmann::json capabilities = nlohmann::json::array();
    // An explicit list, even an empty one, replaces the default of every capability in allOrdered
    // order.
    if (options.capabilities) {
        for (const auto& name : *options.capabilities)
            capabilities.push_back(name);
    } else {
        for (const auto& capability : B2Capability::allOrdered())
            capabilities.push_back(capability.rawValue());
    }
    nlohmann::json allowed = {{"capabilities", capabilities}};
    if (!options.buckets.empty()) {
        nlohmann::json buckets = nlohmann::json::array();
        for (const auto& [id, name] : options.buckets)
            buckets.push_back({{"id", id}, {"name", name ? nlohmann::json(*name) : nlohmann::json()}});
        allowed["buckets"] = buckets;
    } else {
        // No buckets given produces "buckets": null rather than an empty array.
        allowed["buckets"] = nullptr;
    }
    allowed["namePrefix"] = options.namePrefix ? nlohmann::json(*options.namePrefix) : nlohmann::json();
    nlohmann::json storage = {
        {"apiUrl", options.apiURL},
        {"downloadUrl", options.downloadURL},
        {"recommendedPartSize", options.recommendedPartSize},
        {"absoluteMinimumPartSize", options.absoluteMinimumPartSize},
        {"allowed", allowed},
    };
    // s3ApiUrl is present only when the options give one; the key expiration is always null.
    if (options.s3URL)
        storage["s3ApiUrl"] = *options.s3URL;
    return {
        {"accountId", options.accountID},
        {"authorizationToken", options.token},
        {"apiInfo", {{"storageApi", storage}}},
        {"applicationKeyExpirationTimestamp", nullptr},
    };
}

} // namespace nuvelo::testsupport
