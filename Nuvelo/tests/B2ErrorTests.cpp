/*
 * Pins down, through table-driven GoogleTest cases, the user-facing text of each B2Error kind, how
 * decodeAPIError turns an HTTP body into a B2APIError, which API errors count as expired-auth,
 * retryable or bad-bucket, and how cancellation is told apart from other failures. A second group
 * checks B2RetryPolicy: the backoff pauses that delay computes with and without a server-supplied
 * pause, the strict parsing of Retry-After texts, and the short delay text shown to users. It also
 * checks which errors an upload retries and the reason text it reports for each.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2RetryPolicy.h"

using namespace nuvelo;

// Each case must give the same text through description() and through the std::exception what(),
// so code catching either type sees one message. None of these kinds may read as a cancellation.
TEST(B2Error, DescriptionOfEveryCase)
{
    struct Case {
        B2Error error;
        std::string text;
    };
    // An empty API message still keeps the trailing colon and space. For sourceChangedSinceUpload,
    // part 7 is named in the sentence, while part 0 selects a sentence with no part number.
    const Case cases[] = {
        {B2Error::api({403, "unauthorized", ""}), "B2 401 unauthorized: this key is not allowed to make that call"},
        {B2Error::api({403, "unauthorized", "no listFiles"}), "B2 403 unauthorized: no listFiles"},
        {B2Error::api({400, "bad_bucket_id", ""}), "B2 400 bad_bucket_id: "},
        {B2Error::api({-1, "x", "m"}), "B2 -1 x: m"},
        {B2Error::invalidResponse("b2_list_buckets: oops"), "Invalid response: b2_list_buckets: oops"},
        {B2Error::fileTooLargeForSingleUpload(5000000001),
         "5000000001 bytes exceeds the 5000000000 byte limit for b2_upload_file; use the large-file API."},
        {B2Error::fileTooSmallForLargeUpload(12), "12 bytes is below B2's 5000001 byte minimum for a large file; use uploadFile."},
        {B2Error::partCountExceeded(12000, 10000), "A part size this small would need 12000 parts; B2 allows 10000."},
        {B2Error::missingPart(3), "Part 3 is missing, so the large file cannot be finished."},
        {B2Error::checksumMismatch("aa", "bb"), "Downloaded bytes do not match the SHA1 B2 reported: expected aa, got bb."},
        {B2Error::invalidURL("the authorization carries no s3ApiUrl"),
         "Could not form a valid URL: the authorization carries no s3ApiUrl"},
        {B2Error::sourceChangedSinceUpload(7),
         "The file has changed since this upload was started: part 7 no longer matches what is stored on B2. "
         "Resuming would combine two different versions, so it has to start again."},
        {B2Error::sourceChangedSinceUpload(0),
         "The file has changed since this upload was started and no longer matches what is stored on B2. "
         "Resuming would combine two different versions, so it has to start again."},
        {B2Error::clientUnavailable(), "The B2 client was deallocated before the operation completed."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
        EXPECT_FALSE(isCancellation(c.error));
    }
}

// A well-formed JSON body wins over the HTTP status: the first case reports 400 although the
// response came with 503. A body with no message member, a status given as a string, plain text,
// an empty body or a non-object falls back to the HTTP status, code "unknown" and the raw body as
// message. Bytes that are not UTF-8 are replaced by a fixed placeholder rather than copied.
TEST(B2Error, DecodeAPIErrorFromBodies)
{
    struct Case {
        std::string body;
        int httpStatus;
        B2APIError expected;
    };
    const Case cases[] = {
        {R"({"status":400,"code":"bad_request","message":"no"})", 503, {400, "bad_request", "no"}},
        {R"({"status":401,"code":"expired_auth_token","message":"x","extra":1})", 401, {401, "expired_auth_token", "x"}},
        {"Service Unavailable", 503, {503, "unknown", "Service Unavailable"}},
        {R"({"status":400,"code":"bad_request"})", 400, {400, "unknown", R"({"status":400,"code":"bad_request"})"}},
        {R"({"status":"400","code":"c","message":"m"})", 400, {400, "unknown", R"({"status":"400","code":"c","message":"m"})"}},
        {std::string("\xff\xfe\x80", 3), 500, {500, "unknown", "<non-UTF8 body>"}},
        {"", 502, {502, "unknown", ""}},
        {"[1,2]", 500, {500, "unknown", "[1,2]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeAPIError(c.body, c.httpStatus), c.expected) << c.body;
}

// A token counts as expired only for status 401 with code expired_auth_token or bad_auth_token;
// 401 unauthorized does not. Retryable covers 408, 429 and the sampled 5xx statuses, but not 400,
// 401, 403 or 404. bad_bucket_id counts only with status 400.
TEST(B2Error, APIErrorTests)
{
    EXPECT_TRUE((B2APIError{401, "expired_auth_token", ""}.isExpiredAuthToken()));
    EXPECT_TRUE((B2APIError{401, "bad_auth_token", ""}.isExpiredAuthToken()));
    EXPECT_FALSE((B2APIError{400, "expired_auth_token", ""}.isExpiredAuthToken()));
    EXPECT_FALSE((B2APIError{401, "unauthorized", ""}.isExpiredAuthToken()));
    for (int status : {408, 429, 500, 503, 599})
        EXPECT_TRUE((B2APIError{status, "c", ""}.isRetryable())) << status;
    for (int status : {400, 401, 403, 404})
        EXPECT_FALSE((B2APIError{status, "c", ""}.isRetryable())) << status;
    EXPECT_TRUE((B2APIError{400, "bad_bucket_id", ""}.isBadBucketID()));
    EXPECT_FALSE((B2APIError{404, "bad_bucket_id", ""}.isBadBucketID()));
}

// isCancellation accepts both an exception object and an exception_ptr. None of these count as a
// cancellation: a transport timeout, a lost connection, a plain runtime_error or a null
// exception_ptr.
TEST(B2Error, CancellationIsToldApart)
{
    EXPECT_TRUE(isCancellation(B2CancellationError()));
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(B2CancellationError())));
    EXPECT_FALSE(isCancellation(B2TransportError(B2TransportError::Code::timedOut, "Timeout was reached")));
    EXPECT_FALSE(isCancellation(B2TransportError(B2TransportError::Code::connectionLost, "lost")));
    EXPECT_FALSE(isCancellation(std::runtime_error("x")));
    EXPECT_FALSE(isCancellation(std::exception_ptr()));
}

// With default settings each pause is 1.5 times the one before, starting at 1 second, until the 64
// second cap. Attempt 11 gives 1.5^10 = 57.67; attempt 12 would be 86.5, so it becomes 64. The
// third argument is jitter added on top: attempt 4 with jitter 1.0 gives 3.375 + 1 = 4.375.
TEST(B2RetryPolicy, ComputedPausesWithDefaults)
{
    const B2RetryPolicy policy;
    const double expected[] = {1.0, 1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 17.0859375, 25.62890625,
                               38.443359375, 57.6650390625, 64.0, 64.0};
    for (int k = 1; k <= 13; ++k)
        EXPECT_DOUBLE_EQ(policy.delay(k, std::nullopt, 0.0), expected[k - 1]) << k;
    EXPECT_DOUBLE_EQ(policy.delay(1, std::nullopt, 1.0), 2.0);
    EXPECT_DOUBLE_EQ(policy.delay(4, std::nullopt, 1.0), 4.375);
    // Jitter outside 0..1 is clamped: 1.7 acts as 1.0, while -0.3 and NaN act as 0.
    EXPECT_DOUBLE_EQ(policy.delay(1, std::nullopt, 1.7), 2.0);
    EXPECT_DOUBLE_EQ(policy.delay(1, std::nullopt, -0.3), 1.0);
    EXPECT_DOUBLE_EQ(policy.delay(1, std::nullopt, std::nan("")), 1.0);
    EXPECT_DOUBLE_EQ(policy.delay(0, std::nullopt, 0.0), 1.0); // exponent never below 0
    // The cap is applied before jitter, so a huge attempt number gives 64 + 0.5 = 64.5.
    EXPECT_DOUBLE_EQ(policy.delay(100000, std::nullopt, 0.5), 64.5);
}

// A server-supplied pause replaces the computed one and ignores jitter, but it is clamped to
// 0..300 seconds. Both 1000 and infinity become 300, and negative values and NaN become 0.
TEST(B2RetryPolicy, ServerPauseWinsWithoutJitter)
{
    const B2RetryPolicy policy;
    EXPECT_DOUBLE_EQ(policy.delay(1, 5.0, 0.9), 5.0);
    EXPECT_DOUBLE_EQ(policy.delay(1, 1000.0, 0.9), 300.0);
    EXPECT_DOUBLE_EQ(policy.delay(3, -4.0, 0.9), 0.0);
    EXPECT_DOUBLE_EQ(policy.delay(3, std::nan(""), 0.9), 0.0);
    EXPECT_DOUBLE_EQ(policy.delay(3, std::numeric_limits<double>::infinity(), 0.9), 300.0);
}

// Retry-After is accepted only as a bare signed decimal number, with an optional fraction and
// exponent. Leading or trailing spaces, a comma, a doubled sign and the HTTP-date form all give no
// value. Overflow such as 1e999 yields infinity, and negative values are returned as they are;
// delay then clamps both.
TEST(B2RetryPolicy, RetryAfterIsReadStrictly)
{
    EXPECT_EQ(parseRetryAfter("7"), 7.0);
    EXPECT_EQ(parseRetryAfter("1.5"), 1.5);
    EXPECT_EQ(parseRetryAfter("+2"), 2.0);
    EXPECT_EQ(parseRetryAfter("-3"), -3.0);
    EXPECT_EQ(parseRetryAfter("1e3"), 1000.0);
    EXPECT_EQ(parseRetryAfter("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseRetryAfter(""), std::nullopt);
    EXPECT_EQ(parseRetryAfter(" 5"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("5 "), std::nullopt);
    EXPECT_EQ(parseRetryAfter("1,5"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("++5"), std::nullopt);
}

TEST(B2RetryPolicy, DelayText)
{
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {{1.0, "1.0s"},   {2.25, "2.2s"},  {9.96, "10.0s"}, {0.0, "0.0s"},       {10.0, "10s"},
                          {11.39, "11s"},  {64.0, "64s"},   {300.0, "300s"}, {10.5, "11s"},       {1000.0, "1000s"},
                          {1e30, "1000000000000000019884624838656s"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatRetryDelay(c.seconds), c.text) << c.seconds;
    // Never undefined, whatever a server sends.
    EXPECT_FALSE(formatRetryDelay(std::numeric_limits<double>::infinity()).empty());
    EXPECT_FALSE(formatRetryDelay(std::nan("")).empty());
}

// A checksum mismatch, a 400 and an unauthorized 401 end the upload, whereas a 503, an expired
// token and a transport timeout are retried. isRetryableTransportError treats a plain
// runtime_error as retryable but not a cancellation.
TEST(B2RetryPolicy, WhatAnUploadRetries)
{
    EXPECT_FALSE(isRetryableUploadError(B2Error::checksumMismatch("a", "b")));
    EXPECT_FALSE(isRetryableUploadError(B2Error::api({400, "bad_request", ""})));
    EXPECT_TRUE(isRetryableUploadError(B2Error::api({503, "service_unavailable", ""})));
    EXPECT_TRUE(isRetryableUploadError(B2Error::api({401, "expired_auth_token", ""})));
    EXPECT_FALSE(isRetryableUploadError(B2Error::api({401, "unauthorized", ""})));
    EXPECT_TRUE(isRetryableUploadError(B2TransportError(B2TransportError::Code::timedOut, "Timeout was reached")));
    EXPECT_FALSE(isRetryableUploadError(B2CancellationError()));
    EXPECT_TRUE(isRetryableTransportError(std::runtime_error("x")));
    EXPECT_FALSE(isRetryableTransportError(B2CancellationError()));
}

// A 503 whose message is "no tomes available" collapses to a fixed storage-busy reason. Other API
// errors reduce to status and code without the message, even a 500 that mentions a tome. Non-API
// errors give their full description or their transport message.
TEST(B2RetryPolicy, RetryReasons)
{
    EXPECT_EQ(retryReason(B2Error::api({503, "service_unavailable", "c001 too busy"})), "B2 503 service_unavailable");
    EXPECT_EQ(retryReason(B2Error::api({503, "service_unavailable", "no tomes available"})), "B2 storage busy");
    EXPECT_EQ(retryReason(B2Error::api({500, "internal_error", "tome"})), "B2 500 internal_error");
    EXPECT_EQ(retryReason(B2Error::missingPart(2)), "Part 2 is missing, so the large file cannot be finished.");
    EXPECT_EQ(retryReason(B2TransportError(B2TransportError::Code::timedOut, "Timeout was reached")), "Timeout was reached");
}
