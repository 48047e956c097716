/*
 * Judges and builds B2 errors. The helpers on B2APIError classify a status and code pair.
 * from_json and decodeAPIError turn a response body into a B2APIError, and decodeAPIError falls
 * back to a generic "unknown" error when the body is not a usable JSON object. Each B2Error static
 * factory sets the fields for one Kind and then calls describe(), so the message text is fixed
 * when the error is built. The free functions isCancellation and lostTries inspect either a plain
 * exception or an exception_ptr.
 */
#include "Nuvelo/core/B2Error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nuvelo {

bool B2APIError::isExpiredAuthToken() const
{
    // Only a 401 with one of these two codes counts, so a 401 with code "unauthorized" is not
    // treated as an expired token.
    return status == 401 && (code == "expired_auth_token" || code == "bad_auth_token");
}

bool B2APIError::isRetryable() const
{
    // 408, 429 and every status from 500 upward are retryable; for example 503 is retryable and
    // 404 is not.
    return status == 408 || status == 429 || status >= 500;
}

bool B2APIError::isBadBucketID() const
{
    return status == 400 && code == "bad_bucket_id";
}

void from_json(const nlohmann::json& json, B2APIError& error)
{
    const auto& status = json.at("status");
    // This check runs before get<int>(), so a status such as 401.5 or "401" throws a type_error
    // instead of being converted.
    if (!status.is_number_integer())
        throw nlohmann::json::type_error::create(302, std::string("\"status\" must be an integer, but is ") + status.type_name(), &json);
    // The fields are decoded into a local and moved in last, so a missing or non-string "code" or
    // "message" throws and leaves `error` unchanged.
    B2APIError decoded;
    decoded.status = status.get<int>();
    decoded.code = json.at("code").get<std::string>();
    decoded.message = json.at("message").get<std::string>();
    error = std::move(decoded);
}

namespace {

// It rejects overlong forms through `min`, code points above 0x10FFFF and the surrogates D800 to
// DFFF; for example the bytes C0 80 decode to 0, which is below 0x80, so they are rejected.
bool isValidUTF8(std::string_view text)
{
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A lead byte needs `extra` continuation bytes at i+1 through i+extra. With n=2, i=0 and
        // extra=2, the test 2 >= 2 holds, because the sequence would run past the end.
        if (i + extra >= n)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

B2APIError decodeAPIError(std::string_view body, int httpStatus)
{
    try {
        // Both a parse failure and a missing or mistyped field in get<B2APIError> throw and are
        // swallowed. A valid JSON value that is not an object, such as an array, falls through to
        // the fallback as well.
        const auto json = nlohmann::json::parse(body);
        if (json.is_object())
            return json.get<B2APIError>();
    } catch (const std::exception&) {
    }
    B2APIError error;
    error.status = httpStatus;
    error.code = "unknown";
    // A body that is not valid UTF-8 is replaced by a fixed marker, so the message is always valid
    // text.
    error.message = isValidUTF8(body) ? std::string(body) : std::string("<non-UTF8 body>");
    return error;
}

B2Error::B2Error(Kind kind) : m_kind(kind) {}

// It builds m_description only from the fields the kind's factory set. Each factory calls it once
// after filling those fields, so later changes to the fields do not update the text.
void B2Error::describe()
{
    switch (m_kind) {
    case Kind::api:
        // An "unauthorized" code with an empty message gets a fixed explanation instead of a
        // message ending in an empty string.
        if (m_api->message.empty() && m_api->code == "unauthorized")
            m_description = "B2 401 unauthorized: this key is not allowed to make that call";
        else
            m_description = fmt::format("B2 {} {}: {}", m_api->status, m_api->code, m_api->message);
        break;
    case Kind::invalidResponse:
        m_description = "Invalid response: " + m_text;
        break;
    case Kind::fileTooLargeForSingleUpload:
        m_description = fmt::format("{} bytes exceeds the {} byte limit for b2_upload_file; use the large-file API.",
                                    m_number, 5000000000LL);
        break;
    case Kind::fileTooSmallForLargeUpload:
        m_description = fmt::format("{} bytes is below B2's {} byte minimum for a large file; use uploadFile.",
                                    m_number, 5000001);
        break;
    case Kind::partCountExceeded:
        m_description = fmt::format("A part size this small would need {} parts; B2 allows {}.", m_number, m_second);
        break;
    case Kind::missingPart:
        m_description = fmt::format("Part {} is missing, so the large file cannot be finished.", m_number);
        break;
    case Kind::checksumMismatch:
        m_description = "Downloaded bytes do not match the SHA1 B2 reported: expected " + m_text + ", got " + m_actual + ".";
        break;
    case Kind::invalidURL:
        m_description = "Could not form a valid URL: " + m_text;
        break;
    case Kind::sourceChangedSinceUpload:
        // Part 0: the file as a whole changed (its time or its whole SHA-1), no stored part in particular.
        if (m_number <= 0) {
            m_description = "The file has changed since this upload was started and no longer matches what is "
                            "stored on B2. Resuming would combine two different versions, so it has to start again.";
            break;
        }
        m_description = fmt::format("The file has changed since this upload was started: part {} no longer matches "
                                    "what is stored on B2. Resuming would combine two different versions, so it has "
                                    "to start again.",
                                    m_number);
        break;
    case Kind::clientUnavailable:
        m_description = "The B2 client was deallocated before the operation completed.";
        break;
    }
}

B2Error B2Error::api(B2APIError error)
{
    B2Error e(Kind::api);
    e.m_api = std::move(error);
    e.describe();
    return e;
}

B2Error B2Error::invalidResponse(std::string text)
{
    B2Error e(Kind::invalidResponse);
    e.m_text = std::move(text);
    e.describe();
    return e;
}

B2Error B2Error::fileTooLargeForSingleUpload(std::int64_t bytes)
{
    B2Error e(Kind::fileTooLargeForSingleUpload);
    e.m_number = bytes;
    e.describe();
    return e;
}

B2Error B2Error::fileTooSmallForLargeUpload(std::int64_t bytes)
{
    B2Error e(Kind::fileTooSmallForLargeUpload);
    e.m_number = bytes;
    e.describe();
    return e;
}

B2Error B2Error::partCountExceeded(std::int64_t needed, std::int64_t maximum)
{
    B2Error e(Kind::partCountExceeded);
    e.m_number = needed;
    // m_second is read only by the partCountExceeded description.
    e.m_second = maximum;
    e.describe();
    return e;
}

B2Error B2Error::missingPart(std::int64_t partNumber)
{
    B2Error e(Kind::missingPart);
    e.m_number = partNumber;
    e.describe();
    return e;
}

B2Error B2Error::checksumMismatch(std::string expected, std::string actual)
{
    B2Error e(Kind::checksumMismatch);
    e.m_text = std::move(expected);
    e.m_actual = std::move(actual);
    e.describe();
    return e;
}

B2Error B2Error::invalidURL(std::string text)
{
    B2Error e(Kind::invalidURL);
    e.m_text = std::move(text);
    e.describe();
    return e;
}

B2Error B2Error::sourceChangedSinceUpload(std::int64_t partNumber)
{
    B2Error e(Kind::sourceChangedSinceUpload);
    e.m_number = partNumber;
    e.describe();
    return e;
}

B2Error B2Error::clientUnavailable()
{
    B2Error e(Kind::clientUnavailable);
    e.describe();
    return e;
}

bool isCancellation(const std::exception& error)
{
    // This also matches any type derived from B2CancellationError.
    return dynamic_cast<const B2CancellationError*>(&error) != nullptr;
}

bool isCancellation(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        // The stored exception is rethrown so it can be inspected. A payload that is not a
        // std::exception counts as no cancellation, and so does a null pointer.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

int lostTries(const std::exception& error)
{
    // An exception that does not carry B2LostTries reports 0 lost tries.
    const auto* carried = dynamic_cast<const B2LostTries*>(&error);
    return carried ? carried->lostTries() : 0;
}

int lostTries(const std::exception_ptr& error)
{
    // A null pointer, or a payload that is not a std::exception, gives 0.
    if (!error)
        return 0;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return lostTries(e);
    } catch (...) {
        return 0;
    }
}

} // namespace nuvelo
