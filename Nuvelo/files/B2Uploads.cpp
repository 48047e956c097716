// Small uploads: one request to a pooled upload URL, with retries on fresh URLs.

#include "Nuvelo/core/B2Client.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

std::string millisText(B2Instant instant)
{
    double seconds = std::chrono::duration<double>(instant.time_since_epoch()).count();
    double millis = std::round(seconds * 1000.0); // halves away from zero
    // Casting a double outside the int64 range is undefined behaviour. The ±9.2e18 bound keeps the
    // cast in range, and infinities or NaN become "0" rather than failing.
    if (!std::isfinite(millis) || millis >= 9.2e18 || millis <= -9.2e18)
        millis = 0;
    return fmt::format("{}", static_cast<std::int64_t>(millis));
}

// A key is accepted only at 1 to 50 characters, each an ASCII letter, a digit or one of the
// punctuation marks in `extra`. For example, "my-key" passes, while "a b" (space) and a
// 51-character key fail.
bool isValidFileInfoKey(std::string_view key)
{
    if (key.empty() || key.size() > 50)
        return false;
    static constexpr std::string_view extra = "-_.`~!#$%^&*'|+";
    // Bytes above 0x7F match none of the ranges and are not in `extra`, so any non-ASCII key, such
    // as UTF-8 text, is refused.
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  extra.find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// The explicit length 3 puts the NUL into the search set; a two-argument literal would end at the
// NUL and only look for CR and LF.
bool hasHeaderBreak(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

// Both checks run before any request is built, so a bad content type or key fails without touching
// the network. Info values are not checked here because they go out percent-encoded.
void checkUploadHeaderInputs(const std::string& contentType, const B2FileInfo& info)
{
    // The file name and the info values travel percent-encoded; the content
    // type and the info keys go out as they are.
    // Refused here as B2 itself refuses such a request (400 bad_request), so callers meet one error type.
    auto refuse = [](std::string message) {
        // The refusal is built as an API error with status 400 and code "bad_request", the same
        // shape B2 returns for such a request.
        return B2Error::api(B2APIError{400, "bad_request", std::move(message)});
    };
    if (hasHeaderBreak(contentType))
        throw refuse("The content type contains a line break or NUL character.");
    for (const auto& [key, value] : info) {
        if (!isValidFileInfoKey(key))
            throw refuse(fmt::format(
                "\"{}\" is not a valid file information name: use 1 to 50 letters, digits or - _ . ` ~ ! # $ % ^ & * ' | +.",
                percentEncoded(key)));
    }
}

// A single JSON call; the returned target carries the upload URL and the token that the upload
// request below authorizes with.
B2UploadTarget B2Client::getUploadURL(const std::string& bucketID, std::stop_token stop)
{
    return callJSON<B2UploadTarget>("b2_get_upload_url", nlohmann::json{{"bucketId", bucketID}}, stop);
}

// Checks run first (size, then header inputs), then the SHA-1 and info are computed once and
// reused by every attempt. Each attempt uses a leased upload URL; success gives the lease back,
// and any failure discards it and retries on a fresh lease.
B2FileVersion B2Client::uploadFile(std::string_view body, const std::string& bucketID, const std::string& fileName,
                                   const std::string& contentType, const std::optional<B2Instant>& lastModified,
                                   const B2FileInfo& fileInfo, std::stop_token stop)
{
    // The size check comes before hashing, so an oversized body is refused without being read.
    if (static_cast<std::int64_t>(body.size()) > maximumSingleUploadBytes)
        throw B2Error::fileTooLargeForSingleUpload(static_cast<std::int64_t>(body.size()));
    checkUploadHeaderInputs(contentType, fileInfo);

    const std::string sha = hexString(sha1(body));
    B2FileInfo info = fileInfo;
    // The modification time overwrites any value the caller put under the same info key.
    if (lastModified)
        info[sourceModifiedInfoKey] = millisText(*lastModified);

    auto pool = uploadURLPool(bucketID);
    auto lease = pool->lease(stop);
    const int maxAttempts = retryPolicy().maxDataAttempts;

    // The request is rebuilt on every pass, so a retry picks up the new lease's URL and token. The
    // loop only leaves by returning a version or rethrowing.
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        std::optional<double> serverPause; // a refusal's Retry-After, honoured as the JSON calls honour it
        try {
            B2HTTPRequest request;
            request.method = "POST";
            request.url = lease.target.uploadURL;
            request.timeoutSeconds = 60.0;
            request.setHeader("Authorization", lease.target.authorizationToken);
            request.setHeader("X-Bz-File-Name", percentEncodedFileName(fileName));
            request.setHeader("Content-Type", contentType);
            request.setHeader("X-Bz-Content-Sha1", sha);
            // Keys go out raw, which is why checkUploadHeaderInputs vets them; values are
            // percent-encoded, so they cannot break the header.
            for (const auto& [key, value] : info)
                request.headers.emplace_back("X-Bz-Info-" + key, percentEncoded(value));

            B2DataResult answer = transport().upload(request, body, {}, stop);
            // Retry-After is read before the throw, since after the throw only `serverPause`
            // carries it to the delay computed below.
            if (!isSuccessStatus(answer.response.status)) {
                if (const auto header = answer.response.header("Retry-After"))
                    serverPause = parseRetryAfter(*header);
                throw B2Error::api(decodeAPIError(answer.body, answer.response.status));
            }
            B2FileVersion version;
            try {
                version = B2FileVersion::fromJSON(nlohmann::json::parse(answer.body));
            } catch (const std::exception& e) {
                throw B2Error::invalidResponse("b2_upload_file: " + decodingErrorText(e));
            }
            // The lease goes back to the pool only after the answer decodes. A body that fails to
            // parse falls into the catch below, and that URL is discarded.
            pool->giveBack(std::move(lease));
            return version;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }

        // Discarded on every failure, including one that ends the call, so a URL that failed is
        // not leased again.
        pool->discard(lease);
        // `n` counts the attempts made so far. With maxDataAttempts of 3, the first two failures
        // log "retry 1/2" and "retry 2/2", and the third rethrows.
        const int n = attempt + 1;
        double delay = 0;
        try {
            // Rethrowing lets the caught value be read as a std::exception reference; `failure`
            // always holds one, since only those were caught above.
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            if (n < maxAttempts && isRetryableUploadError(error)) {
                delay = retryPolicy().delay(n, serverPause, jitter());
                log().warning("transfer",
                              fmt::format("Upload of {} refused, retry {}/{} in {}", fileName, n, maxAttempts - 1,
                                          formatRetryDelay(delay)),
                              retryReason(error));
            } else {
                if (isCancellation(error))
                    log().info("transfer", fmt::format("Upload of {} stopped", fileName));
                else
                    log().error("transfer", fmt::format("Upload of {} failed after {} attempts", fileName, n),
                                std::string(error.what()));
                // Rethrows the original exception object, so callers see its real type, for
                // example a cancellation.
                throw;
            }
        }
        // The wait honours the stop token. The next try uses a fresh lease rather than the one
        // just discarded.
        sleeper().sleep(delay, stop);
        lease = pool->freshLease(stop);
    }
}

} // namespace nuvelo
