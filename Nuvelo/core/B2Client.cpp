/*
 * Implements the client's shared authorization, bucket listing, per-bucket upload-URL pools and
 * the retrying request pipeline that the other operations reach through send, sendForFile,
 * postJSON and postChange. Authorization is single-flight: the first caller without a cached value
 * runs b2_authorize_account while the others block on the same shared_future, and the result stays
 * cached under m_mutex until forgotten. runPipeline is the one retry loop. Each attempt takes the
 * current authorization, rebuilds the request and sends it through a caller-given step, then
 * accepts, retries, renews the token once, or throws. It counts tries whose answer may have been
 * lost and stamps that count on the response or the thrown error, which callChange and
 * settleRefusal use to judge a resend's refusal.
 */
#include "Nuvelo/core/B2Client.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2FileVersion.h"

namespace nuvelo {

// Only nlohmann's parse_error is reworded, keeping just its byte offset. Any other decoding
// failure keeps its own what() text.
std::string B2Client::decodingErrorText(const std::exception& error)
{
    if (const auto* parseError = dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return fmt::format("the answer is not valid JSON (syntax error at byte {})", parseError->byte);
    return error.what();
}

// PassKey is private, so this is the only way to build a client from outside. make_shared also
// gives the object the shared ownership that weak_from_this in uploadURLPool needs.
std::shared_ptr<B2Client> B2Client::create(B2Credentials credentials, std::shared_ptr<B2Transport> transport,
                                           B2RetryPolicy retryPolicy, std::shared_ptr<B2Sleeper> sleeper, B2Jitter jitter,
                                           std::shared_ptr<B2LogSink> log, std::string authorizationURL)
{
    return std::make_shared<B2Client>(PassKey{}, std::move(credentials), std::move(transport), retryPolicy,
                                      std::move(sleeper), std::move(jitter), std::move(log), std::move(authorizationURL));
}

B2Client::B2Client(PassKey, B2Credentials credentials, std::shared_ptr<B2Transport> transport, B2RetryPolicy retryPolicy,
                   std::shared_ptr<B2Sleeper> sleeper, B2Jitter jitter, std::shared_ptr<B2LogSink> log,
                   std::string authorizationURL)
    : m_credentials(std::move(credentials)),
      m_transport(std::move(transport)),
      m_retryPolicy(retryPolicy),
      m_sleeper(sleeper ? std::move(sleeper) : std::make_shared<B2SystemSleeper>()),
      m_jitter(jitter ? std::move(jitter) : B2Jitter([] { return 0.0; })),
      m_log(log ? std::move(log) : std::make_shared<B2NullLogSink>()),
      m_authorizationURL(std::move(authorizationURL))
{
    // A transport has no default, so a null one fails here rather than at the first request.
    if (!m_transport)
        throw std::invalid_argument("B2Client needs a transport");
    // authorizeAccount sends the account credentials to this URL, so it is checked once, before
    // any request can use it.
    if (!isPermittedURL(m_authorizationURL))
        throw B2Error::invalidURL("the authorization URL must be https (plain http only to this computer)");
}

B2Client::~B2Client() = default;

// ---- Authorization ----

std::optional<B2Authorization> B2Client::currentAuthorization() const
{
    // Copies the value under the lock, so a concurrent reset from reauthorize or
    // forgetAuthorization cannot tear it.
    std::lock_guard lock(m_mutex);
    return m_authorization;
}

std::unordered_set<B2Capability> B2Client::capabilities(std::stop_token stop)
{
    // May block on a b2_authorize_account exchange when nothing is cached.
    return authorization(stop).storage.allowed.capabilities;
}

void B2Client::forgetAuthorization()
{
    std::lock_guard lock(m_mutex);
    // Only the cache is dropped; an exchange already in flight stays in m_authorizationTask, and
    // later callers join it.
    m_authorization.reset();
}

B2Authorization B2Client::reauthorize(std::stop_token stop)
{
    // The pools are collected under the lock and emptied after it is released, so m_mutex is not
    // held while each pool runs removeAll.
    std::vector<std::shared_ptr<B2UploadURLPoolBase>> pools;
    {
        std::lock_guard lock(m_mutex);
        m_authorization.reset();
        for (const auto& [bucketID, pool] : m_uploadPools)
            pools.push_back(pool);
    }
    for (const auto& pool : pools)
        pool->removeAll();
    return authorization(stop);
}

// The stop_token is unnamed and unused, so neither waiting nor the exchange can be stopped from
// here.
B2Authorization B2Client::authorization(std::stop_token)
{
    std::shared_ptr<std::shared_future<B2Authorization>> task;
    std::promise<B2Authorization> promise;
    bool starter = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_authorization)
            return *m_authorization;
        if (!m_authorizationTask) {
            m_authorizationTask = std::make_shared<std::shared_future<B2Authorization>>(promise.get_future().share());
            starter = true;
        }
        task = m_authorizationTask;
    }
    if (!starter) {
        // Someone else is authorizing: share its outcome, error included.
        struct Waiting {
            std::atomic<int>& count;
            explicit Waiting(std::atomic<int>& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        } waiting(m_authorizationWaiters);
        return B2Authorization(task->get());
    }

    try {
        // Not tied to this caller's stop: every waiter depends on this one exchange.
        B2Authorization result = authorizeAccount({});
        {
            std::lock_guard lock(m_mutex);
            // The cache is filled in the same locked step that clears the task, so a caller
            // arriving later finds the value rather than starting a second exchange. The
            // comparison means a starter clears only the task it installed.
            m_authorization = result;
            if (m_authorizationTask == task)
                m_authorizationTask.reset();
        }
        promise.set_value(result);
        return result;
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            if (m_authorizationTask == task)
                m_authorizationTask.reset();
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

B2Authorization B2Client::authorizeAccount(std::stop_token stop)
{
    B2HTTPRequest request;
    request.method = "GET";
    request.url = urlByAppendingPath(m_authorizationURL, fmt::format("/b2api/{}/b2_authorize_account", apiVersion));
    request.timeoutSeconds = 60;
    request.setHeader("Authorization", m_credentials.basicAuthorization());
    B2DataResult answer = m_transport->data(request, stop);
    // A non-2xx answer becomes an api error decoded from the body. A 2xx answer that fails to
    // parse becomes invalidResponse below.
    if (!isSuccessStatus(answer.response.status))
        throw B2Error::api(decodeAPIError(answer.body, answer.response.status));
    try {
        return B2Authorization::fromJSON(nlohmann::json::parse(answer.body));
    } catch (const std::exception& error) {
        throw B2Error::invalidResponse("b2_authorize_account: " + decodingErrorText(error));
    }
}

// ---- Buckets ----

std::vector<B2Bucket> B2Client::listBucketsCall(const B2Authorization& authorization,
                                                const std::optional<std::string>& bucketName,
                                                const std::optional<std::string>& bucketID, std::stop_token stop)
{
    // accountId is always sent; name and ID are added only when given.
    nlohmann::json request = {{"accountId", authorization.accountID}};
    if (bucketName)
        request["bucketName"] = *bucketName;
    if (bucketID)
        request["bucketId"] = *bucketID;
    // A local type that meets callJSON's fromJSON form. A missing "buckets" key throws from at(),
    // which decodeAnswer turns into invalidResponse.
    struct Answer {
        std::vector<B2Bucket> buckets;
        static Answer fromJSON(const nlohmann::json& json) { return Answer{json.at("buckets").get<std::vector<B2Bucket>>()}; }
    };
    return callJSON<Answer>("b2_list_buckets", request, stop).buckets;
}

std::vector<B2Bucket> B2Client::listBuckets(const std::optional<std::string>& bucketName, std::stop_token stop)
{
    const B2Authorization auth = authorization(stop);
    const auto& restrictions = auth.storage.allowed.buckets;
    // The key's bucket restrictions decide how many calls are made. With none, one call is made
    // without bucketId. With one, one call carries that bucket's ID, with or without a name. With
    // two or more and a name, one call carries the name only. With two or more and no name, one
    // call is made per restricted bucket, and the results are concatenated in restriction order.
    if (bucketName || restrictions.size() < 2) {
        std::optional<std::string> onlyBucket;
        if (restrictions.size() == 1)
            onlyBucket = restrictions.front().id;
        return listBucketsCall(auth, bucketName, onlyBucket, stop);
    }
    std::vector<B2Bucket> all;
    for (const auto& restriction : restrictions) {
        auto buckets = listBucketsCall(auth, std::nullopt, restriction.id, stop);
        all.insert(all.end(), std::make_move_iterator(buckets.begin()), std::make_move_iterator(buckets.end()));
    }
    return all;
}

// ---- Upload-URL pools ----

std::shared_ptr<UploadURLPool<B2UploadTarget>> B2Client::uploadURLPool(const std::string& bucketID)
{
    std::lock_guard lock(m_mutex);
    // operator[] inserts an empty slot on first use, which is filled just below.
    auto& slot = m_uploadPools[bucketID];
    if (!slot) {
        std::weak_ptr<B2Client> weak = weak_from_this();
        // The fetch captures the client weakly; a strong capture would let the pool, held in
        // m_uploadPools, keep its own client alive.
        slot = std::make_shared<UploadURLPool<B2UploadTarget>>([weak, bucketID](std::stop_token stop) -> B2UploadTarget {
            const auto client = weak.lock();
            if (!client)
                throw B2Error::clientUnavailable();
            return client->getUploadURL(bucketID, stop);
        });
    }
    // Every slot this method fills holds an UploadURLPool<B2UploadTarget>, which this downcast
    // relies on.
    return std::static_pointer_cast<UploadURLPool<B2UploadTarget>>(slot);
}

// ---- The request pipeline ----

B2HTTPRequest B2Client::makeJSONRequest(const B2Authorization& authorization, std::string_view version,
                                        std::string_view operation, std::string body)
{
    B2HTTPRequest request;
    request.method = "POST";
    request.url = urlByAppendingPath(authorization.storage.apiURL, fmt::format("b2api/{}/{}", version, operation));
    request.timeoutSeconds = 60;
    request.setHeader("Authorization", authorization.authorizationToken);
    request.setHeader("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

namespace {

// A copy: the error caught may be shared with other calls (a failed authorization reaches every call that
// waited for it), and each call's count is its own.
template <class Error>
Error withLostTries(Error error, int lostTries)
{
    error.setLostTries(lostTries);
    return error;
}

} // namespace

template <class Payload, class SendStep, class ErrorBody, class Dispose>
std::pair<Payload, B2HTTPResponse> B2Client::runPipeline(std::string_view operation, int attemptLimit,
                                                         const B2StatusTest& accepts, const B2RequestBuilder& build,
                                                         SendStep sendStep, ErrorBody errorBody, Dispose dispose,
                                                         const B2RefusalTest* afterLostAnswer, std::stop_token stop)
{
    using Clock = std::chrono::steady_clock;
    const std::string op(operation);
    // The number of retries after the first try, shown as the denominator in log lines. With
    // attemptLimit 5, n runs from 1 to 4, so the first line reads "retry 1/4".
    const int retryLimit = attemptLimit - 1;
    int attempt = 0;
    // The expired-token renewal happens at most once per call and does not consume an attempt.
    bool renewed = false;
    // Tries that may have reached B2 and been carried out, their answer lost on the way back or a 5xx in its
    // place. The error the call ends with carries the count.
    int lostTries = 0;

    try {
        while (true) {
            // Timed per attempt, so the logged elapsed time covers only the accepted attempt,
            // including its authorization wait.
            const auto start = Clock::now();
            std::optional<std::pair<Payload, B2HTTPResponse>> answer;
            std::optional<B2Authorization> auth;
            std::exception_ptr authorizationTrouble;
            try {
                auth = authorization(stop);
            } catch (const B2Error& error) {
                // A busy or unreachable authorization server (often met while renewing an expired token) is
                // retried on this call's own budget; a refused key ends the call.
                const int n = attempt + 1;
                // Rethrows for a non-api kind, a non-retryable refusal, or an exhausted budget.
                // Authorization retries share the attempt counter with request retries: with
                // attemptLimit 3, a failure at attempt 2 gives n 3 and rethrows.
                if (error.kind() != B2Error::Kind::api || !error.apiError()->isRetryable() || n >= attemptLimit)
                    throw;
                const double pause = m_retryPolicy.delay(n, std::nullopt, m_jitter());
                m_log->warning("auth",
                               fmt::format("b2_authorize_account \u2192 {} {}, retry {}/{} in {}", error.apiError()->status,
                                           error.apiError()->code, n, retryLimit, formatRetryDelay(pause)),
                               error.apiError()->message + " (for " + op + ")");
                m_sleeper->sleep(pause, stop);
                attempt = n;
                continue;
            } catch (...) {
                // Connection trouble and stops are judged below, like those of the request itself.
                authorizationTrouble = std::current_exception();
            }
            bool sending = false;
            try {
                if (authorizationTrouble)
                    std::rethrow_exception(authorizationTrouble);
                const B2HTTPRequest request = build(*auth);
                // Set only once the request is built, so a failure inside build never counts as a
                // try that reached B2.
                sending = true;
                answer = sendStep(request, stop);
            } catch (const B2Error&) {
                // A B2Error from building or sending is never retried here; the outer handler
                // stamps it with the lost-try count.
                throw;
            } catch (const std::filesystem::filesystem_error& error) {
                // This computer's disk, not the connection: sending again would only fill it again.
                m_log->error("api", op + " could not write the answer", std::string(error.what()));
                throw;
            } catch (const std::exception& error) {
                if (isCancellation(error)) {
                    // A stop during the send may come after the request left, so it counts as a
                    // lost try.
                    if (sending)
                        ++lostTries;
                    m_log->debug("api", op + " stopped");
                    throw;
                }
                if (sending && mayHaveReachedB2(error))
                    ++lostTries;
                const int n = attempt + 1;
                if (n >= attemptLimit) {
                    m_log->error("api", fmt::format("{} gave up after {} attempts", op, n), std::string(error.what()));
                    throw;
                }
                const double pause = m_retryPolicy.delay(n, std::nullopt, m_jitter());
                m_log->warning("api",
                               fmt::format("{} connection failed, retry {}/{} in {}", op, n, retryLimit, formatRetryDelay(pause)),
                               std::string(error.what()));
                m_sleeper->sleep(pause, stop);
                attempt = n;
                continue;
            }

            const int httpStatus = answer->second.status;
            // The caller's status test decides success, which need not be exactly the 2xx range.
            if (accepts(httpStatus)) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                m_log->debug("api", fmt::format("{} \u2192 {} in {}ms", op, httpStatus, elapsed));
                answer->second.lostTries = lostTries;
                return std::move(*answer);
            }

            // errorBody turns the payload into text for decodeAPIError. For file downloads that
            // means reading the file, or empty text when it cannot be read.
            const B2APIError apiError = decodeAPIError(errorBody(answer->first), httpStatus);
            // Only postChange passes a refusal test. A matching refusal after a lost answer is
            // handed back undisposed, carrying lostTries, so callChange can settle it.
            if (lostTries > 0 && afterLostAnswer && (*afterLostAnswer)(apiError)) {
                m_log->info("api",
                            fmt::format("{} \u2192 {} {} after an answer was lost, checking what B2 holds", op,
                                        apiError.status, apiError.code),
                            apiError.message);
                answer->second.lostTries = lostTries;
                return std::move(*answer);
            }
            // Drops the refused payload before any retry or throw; for sendForFile this deletes
            // the answer's file.
            dispose(answer->first);
            // B2 may answer 5xx after it carried out the request.
            if (httpStatus >= 500)
                ++lostTries;

            // Forgets the cache and loops at once, with no pause and no attempt used. A second
            // expiry in the same call falls through to the retry test.
            if (apiError.isExpiredAuthToken() && !renewed) {
                forgetAuthorization();
                m_log->info("auth", "Authorization token expired, renewing");
                renewed = true;
                continue;
            }

            const int n = attempt + 1;
            if (apiError.isRetryable() && n < attemptLimit) {
                std::optional<double> requested;
                // A Retry-After header is passed to the policy as the server's requested delay and
                // is also shown in the log detail.
                if (const auto header = answer->second.header("Retry-After"))
                    requested = parseRetryAfter(*header);
                const double pause = m_retryPolicy.delay(n, requested, m_jitter());
                std::string detail = apiError.message;
                if (requested)
                    detail += " (server asked for " + formatRetryDelay(*requested) + ")";
                m_log->warning("api",
                               fmt::format("{} \u2192 {} {}, retry {}/{} in {}", op, apiError.status, apiError.code, n, retryLimit,
                                           formatRetryDelay(pause)),
                               std::move(detail));
                m_sleeper->sleep(pause, stop);
                attempt = n;
                continue;
            }

            m_log->error("api", fmt::format("{} failed: {} {}", op, apiError.status, apiError.code), apiError.message);
            throw B2Error::api(apiError);
        }
    } catch (const B2Error& error) {
        throw withLostTries(error, lostTries);
    } catch (const B2TransportError& error) {
        throw withLostTries(error, lostTries);
    } catch (const B2CancellationError& error) {
        throw withLostTries(error, lostTries);
    }
}

B2DataResult B2Client::postJSON(std::string_view operation, const nlohmann::json& request, std::stop_token stop,
                                std::string_view version)
{
    // The body is encoded once and reused by every attempt. op and ver are owned copies captured
    // by reference; the builder runs only inside send, so they outlive it.
    const std::string body = request.dump();
    const std::string op(operation);
    const std::string ver(version);
    return send(
        operation, m_retryPolicy.maxAttempts, &B2Client::isSuccessStatus,
        [&](const B2Authorization& authorization) { return makeJSONRequest(authorization, ver, op, body); }, stop);
}

B2DataResult B2Client::postChange(std::string_view operation, const nlohmann::json& request, std::stop_token stop,
                                  std::string_view version, const B2RefusalTest& afterLostAnswer)
{
    const std::string body = request.dump();
    const std::string op(operation);
    const std::string ver(version);
    // As postJSON, but the caller's refusal test reaches runPipeline through sendData.
    return sendData(
        operation, m_retryPolicy.maxAttempts, &B2Client::isSuccessStatus,
        [&](const B2Authorization& authorization) { return makeJSONRequest(authorization, ver, op, body); },
        &afterLostAnswer, stop);
}

void B2Client::settleRefusal(std::string_view operation, const B2APIError& refusal, int lostTries,
                             const B2RefusalTest& settle)
{
    const std::string op(operation);
    bool done = false;
    try {
        done = settle(refusal);
    } catch (const std::exception& error) {
        // A stop passes out as is. Any other failure to read B2's state is logged and counts as
        // not settled, so the refusal below is thrown.
        if (isCancellation(error))
            throw;
        m_log->warning("api", op + ": could not read what B2 holds after the lost answer", std::string(error.what()));
    }
    if (done) {
        m_log->info("api", op + ": the request whose answer was lost had been carried out");
        return;
    }
    m_log->error("api", fmt::format("{} failed: {} {}", op, refusal.status, refusal.code), refusal.message);
    B2Error error = B2Error::api(refusal);
    error.setLostTries(lostTries);
    throw error;
}

bool B2Client::mayHaveReachedB2(const std::exception& error)
{
    // Without a connection nothing was sent; any later failure may have come after B2 acted.
    const auto* transportError = dynamic_cast<const B2TransportError*>(&error);
    // Only cannotConnect and tls mean the request surely never left. Any other transport code, or
    // any exception that is not a transport error, returns true.
    return !transportError
        || (transportError->code() != B2TransportError::Code::cannotConnect
            && transportError->code() != B2TransportError::Code::tls);
}

B2DataResult B2Client::send(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                            const B2RequestBuilder& build, std::stop_token stop)
{
    // No refusal test, so every refusal follows the normal retry and throw rules.
    return sendData(operation, attemptLimit, accepts, build, nullptr, stop);
}

B2DataResult B2Client::sendData(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                                const B2RequestBuilder& build, const B2RefusalTest* afterLostAnswer,
                                std::stop_token stop)
{
    // The payload is the body text itself, so errorBody returns it and dispose has nothing to
    // clean up.
    auto [body, response] = runPipeline<std::string>(
        operation, attemptLimit, accepts, build,
        [this](const B2HTTPRequest& request, std::stop_token token) {
            B2DataResult result = m_transport->data(request, token);
            return std::pair<std::string, B2HTTPResponse>(std::move(result.body), std::move(result.response));
        },
        [](const std::string& payload) -> const std::string& { return payload; }, [](std::string&) {},
        afterLostAnswer, stop);
    return {std::move(body), std::move(response)};
}

B2DownloadResult B2Client::sendForFile(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                                       const B2RequestBuilder& build, const B2ProgressCallback& onProgress,
                                       std::stop_token stop)
{
    // Each attempt's file travels with its own hash: an attempt that failed part-way leaves nothing in the next.
    using HashedFile = std::pair<std::filesystem::path, std::optional<std::string>>;
    auto [file, response] = runPipeline<HashedFile>(
        operation, attemptLimit, accepts, build,
        [this, &onProgress](const B2HTTPRequest& request, std::stop_token token) {
            B2DownloadResult result = m_transport->download(request, onProgress, token);
            return std::pair<HashedFile, B2HTTPResponse>(HashedFile(std::move(result.file), std::move(result.sha1)),
                                                         std::move(result.response));
        },
        [](const HashedFile& payload) -> std::string {
            // Returns empty text when the file cannot be opened or its read fails, leaving
            // decodeAPIError only the status to go on.
            std::ifstream in(payload.first, std::ios::binary);
            if (!in)
                return {};
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad())
                return {};
            return bytes;
        },
        [](HashedFile& payload) {
            // Errors are ignored, so a file that is already gone or cannot be removed does not
            // replace the refusal being handled.
            std::error_code ignored;
            std::filesystem::remove(payload.first, ignored);
        },
        nullptr, stop);
    // The file is returned with the hash its own attempt produced; the caller owns it from here.
    return {std::move(file.first), std::move(response), std::move(file.second)};
}

} // namespace nuvelo
