/*
 * Turns HTTP requests into calls on a shared Service, and wraps that Service behind the Emulator's
 * public methods. HttpFront owns the HttpServer; its handle method routes each request by Host
 * header and path to the S3 handler, the /_emu/ control calls, downloads, uploads or the generic
 * JSON call path. Each b2 or S3 request that gets past routing is bracketed by Service::arrive,
 * which may hand out an injected fault, and a Serving guard whose destructor reports it served.
 * Emulator builds the Service, then the front (which starts listening and tells the Service its
 * URLs), then loads any seed file; its other methods forward to the Service.
 */
#include "b2emu/Emulator.h"

#include "b2emu/Codec.h"
#include "b2emu/Service.h"

#include "b2emu/HttpServer.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace b2emu {

namespace {

// A request target split at its first '?'; neither half is decoded here.
struct Target {
    std::string path;  // still percent-encoded
    std::string query;
};

// Splits at the first '?' only, so "/a?b?c" gives path "/a" and query "b?c"; with no '?' the query
// is empty.
Target splitTarget(const std::string& target)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {target, ""};
    return {target.substr(0, q), target.substr(q + 1)};
}

// Splits on '&', decodes name and value with '+' as space, and keeps the raw text of any part
// whose percent-encoding is malformed. Empty items are skipped and an item without '=' gets an
// empty value: "a=1&&b" gives {a:"1", b:""}. A repeated name keeps its first value, because
// emplace does not overwrite.
std::map<std::string, std::string> parseQuery(const std::string& query)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    // The empty check stops an empty query from producing one empty item; the loop otherwise ends
    // at the break once no '&' remains.
    while (pos <= query.size() && !query.empty()) {
        const auto amp = query.find('&', pos);
        const std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!item.empty()) {
            const auto eq = item.find('=');
            const auto name = percentDecode(item.substr(0, eq)).value_or(item.substr(0, eq));
            const auto value =
                eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1)).value_or(item.substr(eq + 1));
            out.emplace(name, value);
        }
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return out;
}

// The JSON error shape shared by B2 errors and injected faults: {"status","code","message"}.
std::string errorBody(int status, const std::string& code, const std::string& message)
{
    return json{{"status", status}, {"code", code}, {"message", message}}.dump();
}

}  // namespace

// Counts one request as served from its arrival until its handler returns.
struct Serving {
    // Held by reference, so the Service must outlive the guard; HttpFront's shared_ptr keeps it
    // alive.
    Service& service;
    std::string op;
    // Runs on every exit from the scope that holds the guard, including returns and exceptions, so
    // the served count always matches the earlier arrive call.
    ~Serving() { service.served(op); }
};

class HttpFront {
public:
    // m_service is declared before m_server, so it is already set when the constructor body uses
    // the server.
    HttpFront(std::shared_ptr<Service> service, const Options& options) : m_service(std::move(service))
    {
        // The Date header follows the emulator's clock, as B2's follows its own: a client that checks clock skew
        // sees the same time that token expiry, retention and S3 signatures are judged by.
        m_server.setDateClock([service = m_service] { return service->now(); });
        // With port 0 the server picks a free port; the port it reports is the one written into
        // the URLs below.
        m_port = m_server.start(options.port);
        m_service->setURLs(fmt::format("http://127.0.0.1:{}", m_port),
                           fmt::format("http://s3.{}.localhost:{}", options.region, m_port));
    }

    // Stops the server while m_service is still alive, before any member is destroyed.
    ~HttpFront() { m_server.stop(); }

    int port() const { return m_port; }

private:
    using Reader = BodyReader*;

    void handle(const HttpRequest& req, BodyReader& body, HttpResponse& res)
    {
        // A pointer so the static helpers can accept a possibly null reader; here it is never
        // null.
        Reader reader = &body;
        const Target target = splitTarget(req.target);
        // S3 in both addressings: path style on "s3.<region>.<host>", virtual-hosted on "<bucket>.s3.<region>.<host>".
        const std::string host = req.header("Host").value_or("");
        // Path-style S3: a host beginning with "s3." names no bucket, so the bucket comes from the
        // path. This test comes first, so "s3.x.s3.y" is path style.
        if (lowerASCII(host).rfind("s3.", 0) == 0) {
            handleS3(req, res, reader, target, "");
            return;
        }
        // Virtual-hosted S3: for "mybucket.s3.us-west-004.localhost:1234", find gives 8 and the
        // bucket is "mybucket". A host starting with ".s3." (position 0) does not match.
        if (const auto s3 = lowerASCII(host).find(".s3."); s3 != std::string::npos && s3 > 0) {
            handleS3(req, res, reader, target, host.substr(0, s3));
            return;
        }
        std::string op;
        try {
            // Control calls are checked before any fault lookup, so they are never faulted or
            // counted.
            if (target.path.rfind("/_emu/", 0) == 0) {
                handleControl(req, res, reader, target.path.substr(6));
                return;
            }
            int version = 0;
            std::string rest;
            if (target.path.rfind("/file/", 0) == 0) {
                op = "b2_download_file_by_name";
            } else if (target.path.rfind("/b2api/v", 0) == 0 && target.path.size() > 10 && target.path[9] == '/' &&
                       target.path[8] >= '1' && target.path[8] <= '9') {
                version = target.path[8] - '0';
                rest = target.path.substr(10);
                op = rest.substr(0, rest.find('/'));
                // Older versions answer in other shapes; rather than a v4 shape an old client cannot read, say so.
                if (version != 4 && !(version == 3 && op == "b2_create_key")) {
                    drain(reader);
                    sendError(res, 404, "not_found",
                              fmt::format("API version {} is not served here: use /b2api/v4/ (b2_create_key also "
                                          "answers at v3)",
                                          version));
                    return;
                }
            } else {
                drain(reader);
                sendError(res, 404, "not_found", "Not found");
                return;
            }
            const bool isDownload = op == "b2_download_file_by_name" || op == "b2_download_file_by_id";
            bool cutDownload = false;
            // arrive is called once per request and may consume a queued fault; the Serving guard
            // is built right after it, so the request counts as served whenever handle leaves this
            // block.
            const auto fault = m_service->arrive(op);
            const Serving serving{*m_service, op};
            std::optional<Emulator::Fault> afterEffect;
            // An afterEffect fault on a non-download is held until the operation has run; its
            // delay is not applied. On a download, afterEffect is ignored and the fault acts at
            // once.
            if (fault && fault->afterEffect && !isDownload) {
                afterEffect = fault;
            } else if (fault) {
                // A fault with status 0 and no dropConnection is only this delay, then the normal
                // answer.
                if (fault->delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
                // A dropped download sends the file's own headers and half its body, as a failing transfer does.
                if (fault->dropConnection && isDownload) {
                    // For downloads, dropConnection takes precedence over the fault's status: the
                    // real answer is prepared and cut later.
                    cutDownload = true;
                } else if (fault->status != 0) {
                    sendFault(res, reader, *fault, false);
                    return;
                }
            }
            if (cutDownload) {
                // A failed plan becomes a JSON error, which is then cut in half like a file body.
                // This path skips the method check below.
                try {
                    download(req, res, reader, op == "b2_download_file_by_name", target);
                } catch (const ApiError& e) {
                    sendError(res, e.status, e.code, e.message);
                }
                // Streamed answers are cut at half their declared length and buffered ones at half
                // their body: a 1,000-byte file stops after 500 bytes.
                res.cutAfter = (res.provider ? res.length : res.body.size()) / 2;
                return;
            }
            if (isDownload) {
                // POST is accepted only for b2_download_file_by_id, which may carry fileId in a
                // JSON body.
                if (req.method != "GET" && req.method != "HEAD" &&
                    !(req.method == "POST" && op == "b2_download_file_by_id"))
                    return methodNotAllowed(res, reader);
                download(req, res, reader, op == "b2_download_file_by_name", target);
                return;
            }
            if (op == "b2_upload_file" || op == "b2_upload_part") {
                if (req.method != "POST")
                    return methodNotAllowed(res, reader);
                // Upload paths are "<op>/<id>[/...]": the ID is what follows op and its '/', up to
                // the next '/'.
                const auto parts = rest.substr(op.size() + 1);
                upload(req, res, reader, op == "b2_upload_part", parts.substr(0, parts.find('/')));
            } else if (op == "b2_authorize_account") {
                drain(reader);
                // The body is drained and not read; only the Authorization header is passed on,
                // whatever the method.
                sendJSON(res, m_service->authorize(req.header("Authorization").value_or("")));
            } else {
                if (req.method != "GET" && req.method != "POST")
                    return methodNotAllowed(res, reader);
                json body = json::object();
                if (req.method == "POST") {
                    const std::string text = readAll(reader);
                    if (!text.empty()) {
                        // Parsing without exceptions returns a discarded value on bad JSON, which
                        // becomes a 400; an empty POST body stays {}.
                        body = json::parse(text, nullptr, false);
                        if (body.is_discarded())
                            return sendError(res, 400, "bad_json", "request body is not valid JSON");
                    }
                }
                // Query parameters fill only names the JSON body lacks, and always as strings:
                // body {"a":1} with query "a=2&b=3" gives {"a":1,"b":"3"}.
                for (const auto& [k, v] : parseQuery(target.query))
                    if (!body.contains(k))
                        body[k] = v;
                // The operation runs before an afterEffect fault replaces its answer, so its
                // changes stay in place.
                std::string answer = m_service->call(op, version, req.header("Authorization").value_or(""), body);
                if (afterEffect)
                    return sendFault(res, reader, *afterEffect, false);
                setJSON(res, 200, std::move(answer));
            }
        } catch (const ApiError& e) {
            // Every error path drains what is left of the body, so the connection can carry the
            // next request.
            drain(reader);
            sendError(res, e.status, e.code, e.message);
        } catch (const std::exception& e) {
            drain(reader);
            // Exceptions that are not ApiError, such as std::out_of_range from a substr, are
            // reported as 500 with their what() text.
            sendError(res, 500, "internal_error", e.what());
        }
    }

    static void methodNotAllowed(HttpResponse& res, Reader reader)
    {
        drain(reader);
        sendError(res, 405, "method_not_allowed", "method not allowed");
    }

    // Collects the whole remaining body in memory; a null reader gives an empty string. The
    // callback returns true so that reading continues.
    static std::string readAll(Reader reader)
    {
        std::string out;
        if (reader)
            reader->read([&](const char* data, size_t n) {
                out.append(data, n);
                return true;
            });
        return out;
    }

    // Reads and drops whatever body is left, so the connection stays usable after an early answer.
    static void drain(Reader reader)
    {
        if (reader)
            reader->drain();
    }

    // Every JSON answer is marked non-cacheable, so a proxy or client does not reuse an earlier
    // answer.
    static void setJSON(HttpResponse& res, int status, std::string body)
    {
        res.status = status;
        res.body = std::move(body);
        res.setHeader("Content-Type", "application/json;charset=UTF-8");
        res.setHeader("Cache-Control", "max-age=0, no-cache, no-store");
    }

    static void sendJSON(HttpResponse& res, const json& body) { setJSON(res, 200, body.dump()); }

    static void sendError(HttpResponse& res, int status, const std::string& code, const std::string& message)
    {
        setJSON(res, status, errorBody(status, code, message));
    }

    // Builds the S3 XML or B2 JSON error body; with dropConnection it also sets the point where
    // the connection is cut.
    static void sendFault(HttpResponse& res, Reader reader, const Emulator::Fault& fault, bool s3)
    {
        std::string body;
        if (s3)
            body = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                               "</Error>",
                               xmlEscape(fault.code), xmlEscape(fault.message));
        else
            body = errorBody(fault.status, fault.code, fault.message);
        const std::string type = s3 ? "application/xml" : "application/json;charset=UTF-8";
        // Non-string retryAfter values arrive here as JSON text, so a control call with 5 sends
        // "Retry-After: 5".
        if (fault.retryAfter)
            res.setHeader("Retry-After", *fault.retryAfter);
        res.status = fault.status;
        res.body = body;
        res.setHeader("Content-Type", type);
        if (!fault.dropConnection) {
            drain(reader);
            return;
        }
        // Take part of the request body, answer headers and half the body, then cut the connection.
        if (reader) {
            size_t taken = 0;
            // Reads chunks until at least 64 KiB has been taken or the body ends; the rest is left
            // unread because the connection is cut anyway.
            reader->read([&](const char*, size_t n) {
                taken += n;
                return taken < 65536;
            });
        }
        // A 100-byte error body is cut after 50 bytes.
        res.cutAfter = body.size() / 2;
    }

    void upload(const HttpRequest& req, HttpResponse& res, Reader reader, bool part, const std::string& id)
    {
        // Refused before beginUpload, so no upload ticket is taken and none has to be released.
        if (req.header("Transfer-Encoding").value_or("").find("chunked") != std::string::npos)
            throw ApiError{400, "bad_request", "chunked uploads are not accepted: send Content-Length"};
        // The ticket must be released if anything later throws; the catch-all below does this and
        // rethrows, so handle's catch still answers.
        const auto ticket = m_service->beginUpload(part, id, req.header("Authorization").value_or(""), req.headers);
        try {
            const std::string& dataDir = m_service->options().dataDir;
            auto writer = BlobWriter::create(dataDir, ticket.contentLength);
            Digest sha1(Digest::Kind::sha1);
            uint64_t received = 0;
            std::string trailer;
            bool ok = true;
            reader->read([&](const char* data, size_t n) {
                // Bytes up to the ticket's content length are the file: they are hashed and
                // written. Anything beyond is kept as a trailer. With contentLength 1000 and a
                // 1,040-byte body, 1000 bytes are stored and 40 form the trailer.
                const uint64_t fileLeft = ticket.contentLength > received ? ticket.contentLength - received : 0;
                const size_t body = static_cast<size_t>(std::min<uint64_t>(fileLeft, n));
                if (body > 0) {
                    sha1.update(data, body);
                    ok = ok && writer->write(data, body);
                }
                if (body < n)
                    trailer.append(data + body, n - body);
                received += n;
                // Returning false stops the read as soon as a write fails.
                return ok;
            });
            // A non-numeric Content-Length makes stoull throw; the ticket is released and handle
            // answers 500.
            const uint64_t expected = std::stoull(req.header("Content-Length").value_or("0"));
            if (!ok)
                throw ApiError{500, "internal_error", "could not store the body"};
            // The whole request body, trailer included, has to match Content-Length exactly.
            if (received != expected)
                throw ApiError{400, "bad_request", "body shorter than Content-Length"};
            auto ticketCopy = ticket;
            // When the checksum arrives after the body, the lower-cased trailer becomes the
            // expected SHA-1 and is compared by finishUpload with the digest of the stored bytes.
            if (ticket.check == Service::UploadTicket::Check::atEnd)
                ticketCopy.expectedSha1 = lowerASCII(trailer);
            Content content;
            // The stored blob is one slice covering the file's bytes from offset 0.
            content.slices.push_back({writer->finish(), 0, ticket.contentLength});
            sendJSON(res, m_service->finishUpload(ticketCopy, std::move(content), sha1.finishHex()));
        } catch (...) {
            m_service->releaseUpload(ticket);
            throw;
        }
    }

    void download(const HttpRequest& req, HttpResponse& res, Reader reader, bool byName, const Target& target)
    {
        auto query = parseQuery(target.query);
        std::string bucket, name, fileId;
        if (byName) {
            // The path after "/file/" is "<bucket>/<name>". The bucket is decoded with '+' kept
            // literal and the name with '+' as a space; a missing, malformed or empty name is a
            // 400.
            const std::string rest = target.path.substr(6);
            const auto slash = rest.find('/');
            const auto decodedBucket = percentDecode(rest.substr(0, slash), false);
            const auto decodedName =
                slash == std::string::npos ? std::optional<std::string>() : percentDecode(rest.substr(slash + 1));
            if (!decodedBucket || !decodedName || decodedName->empty())
                throw ApiError{400, "bad_request", "malformed file URL"};
            bucket = *decodedBucket;
            name = *decodedName;
        } else {
            // fileId comes from the query, but a string fileId in a POST JSON body takes its
            // place.
            fileId = query.count("fileId") ? query["fileId"] : "";
            if (req.method == "POST") {
                const json body = json::parse(readAll(reader), nullptr, false);
                if (body.is_object() && body.contains("fileId") && body["fileId"].is_string())
                    fileId = body["fileId"].get<std::string>();
            }
        }
        std::string authorization = req.header("Authorization").value_or("");
        // The Authorization query parameter is used only when the header is absent or empty.
        if (authorization.empty() && query.count("Authorization"))
            authorization = query["Authorization"];
        auto plan = m_service->planDownload(byName, bucket, name, fileId, authorization, query, req.headers);
        // An unsatisfiable range keeps the plan's headers but sends a JSON error instead of file
        // bytes.
        if (plan.status == 416) {
            for (const auto& [k, v] : plan.headers)
                res.setHeader(k, v);
            sendError(res, 416, "range_not_satisfiable", "The range requested is not satisfiable");
            return;
        }
        res.status = plan.status;
        res.headers = std::move(plan.headers);
        res.length = plan.length;
        // The content moves into a shared_ptr captured by the provider, so its bytes stay alive
        // while the server streams after download returns.
        auto content = std::make_shared<Content>(std::move(plan.content));
        const uint64_t first = plan.offset, length = plan.length;
        // Streams `length` bytes starting at `first`, so a range request sends only its slice.
        res.provider = [content, first, length](const std::function<bool(const char*, size_t)>& write) {
            return content->forEach(first, length, write);
        };
    }

    void handleS3(const HttpRequest& req, HttpResponse& res, Reader reader, const Target& target,
                  const std::string& hostBucket)
    {
        try {
            // Every S3 request is counted and faulted as "DeleteObjects", the one S3 operation
            // served.
            const auto fault = m_service->arrive("DeleteObjects");
            const Serving serving{*m_service, "DeleteObjects"};
            // Unlike handle, an afterEffect fault here gets no delay, and a drop-only fault with
            // status 0 is ignored before the operation runs.
            if (fault && !fault->afterEffect) {
                if (fault->delayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
                if (fault->status != 0)
                    return sendFault(res, reader, *fault, true);
            }
            const std::string body = readAll(reader);
            auto answer = m_service->s3DeleteObjects(req.method, target.path, target.query, hostBucket, req.headers, body);
            // The deletion has already happened when an afterEffect fault replaces the XML answer.
            if (fault && fault->afterEffect)
                return sendFault(res, reader, *fault, true);
            res.status = answer.status;
            res.body = std::move(answer.body);
            res.setHeader("Content-Type", "application/xml");
        } catch (const std::exception& e) {
            drain(reader);
            res.status = 500;
            res.setHeader("Content-Type", "application/xml");
            res.body = (fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                                        "<Message>{}</Message></Error>",
                                        xmlEscape(e.what())));
        }
    }

    void handleControl(const HttpRequest& req, HttpResponse& res, Reader reader, const std::string& what)
    {
        // The body is read before the method check, so a rejected call still leaves the connection
        // usable. An empty body counts as {}.
        const std::string text = readAll(reader);
        json r = text.empty() ? json::object() : json::parse(text, nullptr, false);
        if (req.method != "POST" || r.is_discarded() || !r.is_object())
            return sendError(res, 400, "bad_request", "control calls are POSTs with a JSON object");
        try {
            if (what == "account") {
                // Uses no field of the body.
                const Credentials c = m_service->createAccount();
                return sendJSON(res, {{"accountId", c.accountID}, {"applicationKeyId", c.keyID},
                                      {"applicationKey", c.applicationKey}});
            }
            if (what == "key") {
                std::optional<std::vector<std::string>> buckets;
                // Absent optional fields stay nullopt and are left for createKey to handle;
                // present fields of the wrong JSON type throw and become a 400 below.
                if (r.contains("bucketIds"))
                    buckets = r["bucketIds"].get<std::vector<std::string>>();
                std::optional<std::string> prefix;
                if (r.contains("namePrefix"))
                    prefix = r["namePrefix"].get<std::string>();
                std::optional<int64_t> valid;
                if (r.contains("validDurationInSeconds"))
                    valid = r["validDurationInSeconds"].get<int64_t>();
                const Credentials c = m_service->createKey(r.at("accountId").get<std::string>(), r.value("keyName", "emu-key"),
                                                           r.at("capabilities").get<std::vector<std::string>>(),
                                                           buckets, prefix, valid);
                return sendJSON(res, {{"applicationKeyId", c.keyID}, {"applicationKey", c.applicationKey}});
            }
            if (what == "fault") {
                Emulator::Fault f;
                // The defaults here match those of Emulator::Fault; "operation" defaults to "*"
                // and "count" to 1.
                f.status = r.value("status", 503);
                f.code = r.value("code", "service_unavailable");
                f.message = r.value("message", "injected");
                if (r.contains("retryAfter"))
                    f.retryAfter = r["retryAfter"].is_string() ? r["retryAfter"].get<std::string>()
                                                               : r["retryAfter"].dump();
                f.delayMs = r.value("delayMs", 0);
                f.dropConnection = r.value("dropConnection", false);
                f.afterEffect = r.value("afterEffect", false);
                m_service->injectFault(r.value("operation", "*"), f, r.value("count", 1));
                return sendJSON(res, json::object());
            }
            if (what == "bucket-s3") {
                m_service->setBucketS3(r.at("bucketId").get<std::string>(), r.at("s3").get<bool>());
                return sendJSON(res, json::object());
            }
            if (what == "clear-faults") {
                m_service->clearFaults();
                return sendJSON(res, json::object());
            }
            if (what == "expire") {
                m_service->expireTokens(r.at("applicationKeyId").get<std::string>());
                return sendJSON(res, json::object());
            }
            if (what == "clock") {
                // When both are given, "now" is set first and "advance" then moves from it.
                if (r.contains("now"))
                    m_service->setClock(r["now"].get<int64_t>());
                if (r.contains("advance"))
                    m_service->advanceClock(r["advance"].get<int64_t>());
                return sendJSON(res, {{"now", m_service->now()}});
            }
            if (what == "seed")
                return sendJSON(res, m_service->loadSeed(r));
            if (what == "replication-status") {
                m_service->setReplicationStatus(r.at("fileId").get<std::string>(), r.value("replicationStatus", ""));
                return sendJSON(res, json::object());
            }
            if (what == "counts")
                return sendJSON(res, m_service->requestCounts());
            if (what == "replication/run") {
                std::optional<int> max;
                if (r.contains("max"))
                    max = r["max"].get<int>();
                const auto run = m_service->runReplication(max);
                return sendJSON(res, {{"processed", run.processed}, {"pending", run.pending}});
            }
            if (what == "replication/pace") {
                m_service->setReplicationPace(r.value("perSecond", 0.0), r.value("delayMs", 0));
                return sendJSON(res, json::object());
            }
            if (what == "replication/sweep")
                return sendJSON(res, {{"pending", m_service->sweepReplication()}});
            if (what == "replication/fail") {
                Emulator::ReplicationFault f;
                if (r.contains("fileId"))
                    f.fileID = r["fileId"].get<std::string>();
                if (r.contains("namePrefix"))
                    f.namePrefix = r["namePrefix"].get<std::string>();
                f.transient = r.value("transient", false);
                f.count = r.value("count", 1);
                m_service->failReplication(f);
                return sendJSON(res, json::object());
            }
            if (what == "account/limits") {
                std::optional<bool> paid;
                if (r.contains("paymentHistory"))
                    paid = r["paymentHistory"].get<bool>();
                std::optional<int64_t> cap;
                if (r.contains("storageCapBytes"))
                    cap = r["storageCapBytes"].is_null() ? -1 : r["storageCapBytes"].get<int64_t>();
                m_service->setAccountLimits(r.at("accountId").get<std::string>(), paid, cap);
                return sendJSON(res, json::object());
            }
            if (what == "lifecycle/run") {
                const auto run = m_service->runLifecycle();
                return sendJSON(res, {{"hidden", run.hidden}, {"deleted", run.deleted}, {"canceled", run.canceled}});
            }
            // Reached only when no name above matches.
            sendError(res, 404, "not_found", "unknown control call");
        } catch (const ApiError& e) {
            sendError(res, e.status, e.code, e.message);
        } catch (const std::exception& e) {
            // JSON type errors and missing required fields, thrown by at() and get(), surface here
            // as 400 with the library's message.
            sendError(res, 400, "bad_request", e.what());
        }
    }

    std::shared_ptr<Service> m_service;
    // The handler captures this, so the server must be stopped (as the destructor does) before
    // HttpFront goes away.
    HttpServer m_server{[this](const HttpRequest& req, BodyReader& body, HttpResponse& res) {
        handle(req, body, res);
    }};
    int m_port = 0;
};

Emulator::Emulator(Options options)
{
    // Large bodies hold a descriptor each (in-memory files or files of the data folder).
    rlimit limit{};
    // Raises the soft open-file limit to the hard limit only when it is lower; a failing getrlimit
    // or setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The Service comes first because the front needs it to set the Date clock and the URLs.
    m_service = std::make_shared<Service>(options);
    m_front = std::make_unique<HttpFront>(m_service, options);
    // The seed is loaded after the server is already listening; a missing file throws, and the
    // Emulator's members are then destroyed.
    if (!options.seedFile.empty()) {
        std::ifstream in(options.seedFile);
        if (!in)
            throw std::runtime_error("cannot read the seed file " + options.seedFile);
        std::stringstream text;
        text << in.rdbuf();
        loadSeed(text.str());
    }
}

// Defined here, where HttpFront is complete, so the unique_ptr can destroy it.
Emulator::~Emulator() = default;

int Emulator::port() const
{
    return m_front->port();
}

std::string Emulator::baseURL() const
{
    return m_service->baseURL();
}

std::string Emulator::s3URL() const
{
    return m_service->s3URL();
}

void Emulator::setPublicBaseURL(const std::string& url)
{
    // Keeps the current S3 URL and replaces only the base URL.
    m_service->setURLs(url, m_service->s3URL());
}

Credentials Emulator::createAccount()
{
    return m_service->createAccount();
}

Credentials Emulator::createKey(const std::string& accountID, std::vector<std::string> capabilities,
                                std::vector<std::string> bucketIDs, std::optional<std::string> namePrefix,
                                std::optional<int64_t> validDurationSeconds)
{
    // An empty bucket list becomes nullopt, so the key is not limited to buckets; the key name is
    // always "test-key".
    return m_service->createKey(accountID, "test-key", std::move(capabilities),
                                bucketIDs.empty() ? std::nullopt : std::optional(std::move(bucketIDs)),
                                std::move(namePrefix), validDurationSeconds);
}

std::string Emulator::createBucket(const std::string& accountID, const std::string& name, const std::string& type)
{
    try {
        return m_service->createBucket(accountID, name, type);
    } catch (const ApiError& e) {
        // ApiError becomes std::invalid_argument with text "<code>: <message>", as in putFile,
        // loadSeed and setBucketS3.
        throw std::invalid_argument(e.code + ": " + e.message);
    }
}

std::string Emulator::putFile(const std::string& bucketID, const std::string& name, std::string_view body,
                              std::map<std::string, std::string> info, std::string contentType,
                              Encryption encryption)
{
    json i = json::object();
    for (auto& [k, v] : info)
        i[lowerASCII(k)] = v;
    Content c;
    // The body is copied into an in-memory blob even when a data folder is set.
    c.slices.push_back({makeMemoryBlob(std::string(body)), 0, body.size()});
    try {
        return m_service->putFile(bucketID, name, std::move(c), std::move(i), contentType,
                                  encryption.mode.empty() ? json()
                                                          : json{{"mode", encryption.mode},
                                                                 {"customerKeyMd5", encryption.customerKeyMd5}});
    } catch (const ApiError& e) {
        throw std::invalid_argument(e.code + ": " + e.message);
    }
}

void Emulator::loadSeed(const std::string& jsonText)
{
    try {
        // json::parse throws its own exception on malformed text; only ApiError from loadSeed is
        // converted.
        m_service->loadSeed(json::parse(jsonText));
    } catch (const ApiError& e) {
        throw std::invalid_argument(e.code + ": " + e.message);
    }
}

void Emulator::injectFault(const std::string& operation, Fault fault, int count)
{
    m_service->injectFault(operation, fault, count);
}

void Emulator::clearFaults()
{
    m_service->clearFaults();
}

void Emulator::expireTokens(const std::string& keyID)
{
    m_service->expireTokens(keyID);
}

void Emulator::setClock(int64_t millisSinceEpoch)
{
    m_service->setClock(millisSinceEpoch);
}

void Emulator::advanceClock(int64_t millis)
{
    m_service->advanceClock(millis);
}

int64_t Emulator::now() const
{
    return m_service->now();
}

void Emulator::setReplicationStatus(const std::string& fileID, const std::string& status)
{
    m_service->setReplicationStatus(fileID, status);
}

Emulator::ReplicationRun Emulator::runReplication(std::optional<int> max)
{
    return m_service->runReplication(max);
}

void Emulator::setReplicationPace(double perSecond, int delayMs)
{
    m_service->setReplicationPace(perSecond, delayMs);
}

int Emulator::sweepReplication()
{
    return m_service->sweepReplication();
}

void Emulator::failReplication(ReplicationFault fault)
{
    m_service->failReplication(fault);
}

void Emulator::setAccountLimits(const std::string& accountID, std::optional<bool> paymentHistory,
                                std::optional<int64_t> storageCapBytes)
{
    m_service->setAccountLimits(accountID, paymentHistory, storageCapBytes);
}

Emulator::LifecycleRun Emulator::runLifecycle()
{
    return m_service->runLifecycle();
}

int Emulator::requestCount(const std::string& operation) const
{
    return m_service->requestCount(operation);
}

int Emulator::peakConcurrency(const std::string& operation) const
{
    return m_service->peakConcurrency(operation);
}

int Emulator::servingNow(const std::string& operation) const
{
    return m_service->servingNow(operation);
}

void Emulator::setBucketS3(const std::string& bucketID, bool s3)
{
    try {
        m_service->setBucketS3(bucketID, s3);
    } catch (const ApiError& e) {
        throw std::invalid_argument(e.code + ": " + e.message);
    }
}

}  // namespace b2emu
