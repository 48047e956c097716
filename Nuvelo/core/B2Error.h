#pragma once

// The library's error model.
//
// Every failure the library reports on its own account is thrown as a B2Error. An error answer from
// B2 travels inside it as a B2APIError (kind() == B2Error::Kind::api). Failures of the platform
// (connection trouble: B2TransportError; file access: std::filesystem::filesystem_error; JSON
// encoding: nlohmann::json::exception) pass through unchanged.
//
// Cancellation: a std::stop_token that fires makes the transport, the sleeper and every blocking
// operation throw B2CancellationError. Tell a user's Stop from a failure with
//
//     catch (const std::exception& e) { if (nuvelo::isCancellation(e)) ...; }
//
// (or isCancellation(std::exception_ptr) where only the pointer is at hand). B2Error itself is never
// a cancellation.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nuvelo {

// Status, code and message of a B2 error answer.
struct B2APIError {
    int status = 0;
    std::string code;
    std::string message;

    bool isExpiredAuthToken() const;
    bool isRetryable() const;
    bool isBadBucketID() const;

    friend bool operator==(const B2APIError&, const B2APIError&) = default;
};

// Strict: "status" (integer), "code" and "message" (strings) are required; other keys are ignored.
void from_json(const nlohmann::json& json, B2APIError& error);

// The B2APIError of a refused answer. A JSON error body wins (its status included); anything else
// gives the HTTP status, code "unknown" and the body as message ("<non-UTF8 body>" when the body
// is not UTF-8). Never throws.
B2APIError decodeAPIError(std::string_view body, int httpStatus);

// Carried by the library's errors: how many tries of the failed call may have reached B2 and been carried out
// although no answer of theirs came back (the connection lost after sending, a time-out, a resend libcurl would
// have made on its own, a 5xx answer, a stop while B2 was asked). 0: every try was answered, or none left this
// computer. Set by the request pipeline on the error it finally throws.
class B2LostTries {
public:
    virtual ~B2LostTries() = default;
    int lostTries() const { return m_lostTries; }
    void setLostTries(int tries) { m_lostTries = tries; }

private:
    int m_lostTries = 0;
};

class B2Error : public std::exception, public B2LostTries {
public:
    enum class Kind {
        api,
        invalidResponse,
        fileTooLargeForSingleUpload,
        fileTooSmallForLargeUpload,
        partCountExceeded,
        missingPart,
        checksumMismatch,
        invalidURL,
        sourceChangedSinceUpload,
        clientUnavailable,
    };

    static B2Error api(B2APIError error);
    static B2Error invalidResponse(std::string text);
    static B2Error fileTooLargeForSingleUpload(std::int64_t bytes);
    static B2Error fileTooSmallForLargeUpload(std::int64_t bytes);
    static B2Error partCountExceeded(std::int64_t needed, std::int64_t maximum);
    static B2Error missingPart(std::int64_t partNumber);
    static B2Error checksumMismatch(std::string expected, std::string actual);
    static B2Error invalidURL(std::string text);
    static B2Error sourceChangedSinceUpload(std::int64_t partNumber);
    static B2Error clientUnavailable();

    Kind kind() const { return m_kind; }

    // The B2 answer, for Kind::api only.
    const std::optional<B2APIError>& apiError() const { return m_api; }
    // The payload text of invalidResponse and invalidURL.
    const std::string& text() const { return m_text; }
    // bytes (the two size cases), needed (partCountExceeded), partNumber (missingPart,
    // sourceChangedSinceUpload; 0 there when the file as a whole changed, no stored part in particular).
    std::int64_t number() const { return m_number; }
    // maximum of partCountExceeded.
    std::int64_t maximum() const { return m_second; }
    // expected and actual SHA-1 of checksumMismatch.
    const std::string& expected() const { return m_text; }
    const std::string& actual() const { return m_actual; }

    // The user-facing text of the error.
    const std::string& description() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    explicit B2Error(Kind kind);
    void describe();

    Kind m_kind;
    std::optional<B2APIError> m_api;
    std::string m_text;
    std::string m_actual;
    std::int64_t m_number = 0;
    std::int64_t m_second = 0;
    std::string m_description;
};

// Thrown by every blocking operation whose std::stop_token fired.
class B2CancellationError : public std::exception, public B2LostTries {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Connection trouble below HTTP (name look-up, refused or lost connection, TLS, idle time-out).
// what() is the transport's description of the failure; it never carries headers or secrets.
class B2TransportError : public std::runtime_error, public B2LostTries {
public:
    enum class Code { timedOut, cannotConnect, connectionLost, tls, other };

    B2TransportError(Code code, const std::string& description)
        : std::runtime_error(description), m_code(code)
    {
    }
    Code code() const { return m_code; }

private:
    Code m_code;
};

bool isCancellation(const std::exception& error);
bool isCancellation(const std::exception_ptr& error);

// The lost tries an error carries (see B2LostTries); 0 for any other exception.
int lostTries(const std::exception& error);
int lostTries(const std::exception_ptr& error);

} // namespace nuvelo
