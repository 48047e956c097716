#pragma once

// B2Client: the one object through which the library talks to Backblaze B2, one per application key.
//
// Every public operation is blocking and thread-safe; many calls of one client may run at once on
// different threads. Operations take a std::stop_token (last argument, default: never stops); a stop
// throws B2CancellationError (see B2Error.h). Clients are held by std::shared_ptr (create()).
//
// The request pipeline (used by every operation, including those added in Nuvelo/files and
// Nuvelo/account):
//   - callJSON<Response>(operation, request, stop): encodes `request` to JSON, POSTs it to
//     apiURL/b2api/v4/<operation> with the account token, retries, renews the token once, decodes the
//     answer into Response. Request: nlohmann::json, a type with `nlohmann::json toJSON() const`, or
//     one with an ADL to_json. Response: nlohmann::json, a type with `static Response
//     fromJSON(const nlohmann::json&)`, or one with an ADL from_json. A 2xx answer that does not
//     decode throws B2Error::invalidResponse("<operation>: <decoding error>").
//   - send(...) / sendForFile(...): the pipeline itself with a caller-made request builder, run afresh
//     for every attempt with the authorization current at that moment. send() keeps the answer in
//     memory; sendForFile() streams it into a file in the request's downloadFolder (else the temporary
//     folder) that the caller owns once returned (the pipeline deletes the file of every refused answer).
//     A local write failure (std::filesystem::filesystem_error) ends the pipeline at once, never retried.
//   - A request whose answer was lost (the connection failed once the request may have reached B2) is sent
//     again like any other. The operations that make, change or remove one thing (bucket creation, a
//     revision-guarded bucket update, hiding a file, finishing or cancelling a large file, deletions of
//     buckets, keys and file versions) then read B2's refusal of the resend as what it may mean: the first
//     request did the work (see callChange).
//   - authorization(stop): the cached authorization, or the result of the one shared
//     b2_authorize_account call (single-flight across threads).
//   - transport(), retryPolicy(), sleeper(), jitter(), log(): the seams the client was built with, for
//     operations that run their own loops (uploads).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nuvelo/account/B2AccountTypes.h"
#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2BatchDelete.h"
#include "Nuvelo/core/B2Credentials.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/core/B2RetryPolicy.h"
#include "Nuvelo/core/B2Transport.h"
#include "Nuvelo/core/B2URL.h"
#include "Nuvelo/core/UploadURLPool.h"
#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

using B2RequestBuilder = std::function<B2HTTPRequest(const B2Authorization&)>;
using B2StatusTest = std::function<bool(int status)>;
using B2Jitter = std::function<double()>;

class B2Client : public std::enable_shared_from_this<B2Client> {
    struct PassKey {
        explicit PassKey() = default;
    };

public:
    static constexpr std::string_view apiVersion = "v4";
    static constexpr std::int64_t maximumSingleUploadBytes = 5'000'000'000;
    static constexpr std::size_t deleteObjectsLimit = 1000;
    static constexpr std::string_view defaultAuthorizationURL = "https://api.backblazeb2.com";

    // No network activity. `authorizationURL` replaces the B2 endpoint (tests, the local emulator);
    // it must be https, or http to a loopback host.
    static std::shared_ptr<B2Client> create(B2Credentials credentials, std::shared_ptr<B2Transport> transport,
                                            B2RetryPolicy retryPolicy, std::shared_ptr<B2Sleeper> sleeper,
                                            B2Jitter jitter, std::shared_ptr<B2LogSink> log,
                                            std::string authorizationURL = std::string(defaultAuthorizationURL));

    B2Client(PassKey, B2Credentials credentials, std::shared_ptr<B2Transport> transport, B2RetryPolicy retryPolicy,
             std::shared_ptr<B2Sleeper> sleeper, B2Jitter jitter, std::shared_ptr<B2LogSink> log,
             std::string authorizationURL);
    ~B2Client();
    B2Client(const B2Client&) = delete;
    B2Client& operator=(const B2Client&) = delete;

    // ---- The seams the client was built with ----
    const B2Credentials& credentials() const { return m_credentials; }
    B2Transport& transport() const { return *m_transport; }
    const std::shared_ptr<B2Transport>& transportPointer() const { return m_transport; }
    const B2RetryPolicy& retryPolicy() const { return m_retryPolicy; }
    B2Sleeper& sleeper() const { return *m_sleeper; }
    // One draw of the jitter source (the retry arithmetic clamps it to 0...1).
    double jitter() const { return m_jitter(); }
    B2LogSink& log() const { return *m_log; }
    const std::shared_ptr<B2LogSink>& logPointer() const { return m_log; }
    const std::string& authorizationURL() const { return m_authorizationURL; }

    // ---- Authorization ----
    // The cached authorization; never starts one.
    std::optional<B2Authorization> currentAuthorization() const;
    std::unordered_set<B2Capability> capabilities(std::stop_token stop = {});
    // Forgets the cache, empties every bucket's upload-URL pool, authorizes again (joining an
    // authorization already in progress).
    B2Authorization reauthorize(std::stop_token stop = {});
    // The cached authorization, else the result of the one shared b2_authorize_account call. The
    // shared exchange is not stopped by one waiter's stop: the others depend on it.
    B2Authorization authorization(std::stop_token stop = {});
    // Callers waiting now for the b2_authorize_account exchange another caller started (for tests and
    // diagnostics).
    int authorizationWaiters() const { return m_authorizationWaiters.load(); }
    // Exactly one b2_authorize_account exchange; no cache, no retry, no log line.
    B2Authorization authorizeAccount(std::stop_token stop = {});

    // ---- Buckets ----
    std::vector<B2Bucket> listBuckets(const std::optional<std::string>& bucketName = std::nullopt,
                                      std::stop_token stop = {});

    // ---- Upload-URL pools ----
    // The bucket's pool of small-upload targets, made on first use and kept for the client's life.
    // Its fetch holds the client weakly (B2Error::clientUnavailable once the client is gone).
    std::shared_ptr<UploadURLPool<B2UploadTarget>> uploadURLPool(const std::string& bucketID);

    // ---- S3-compatible batch delete ----
    // Deletes up to deleteObjectsLimit versions of one bucket in one DeleteObjects request signed with
    // `signingCredentials`. More than the limit throws std::invalid_argument before anything is sent.
    B2BatchDeleteResult deleteObjects(const std::vector<B2ObjectVersion>& versions, const std::string& bucketName,
                                      const B2Credentials& signingCredentials, std::stop_token stop = {});

    static bool isCancellation(const std::exception& error) { return nuvelo::isCancellation(error); }

    // ---- File operations (Nuvelo/files) ----
    // Listing: one page, or every page as a stream fetched in the background.
    B2FileListPage listFileNames(const std::string& bucketID, const std::optional<std::string>& startFileName,
                                 std::int64_t maxFileCount, const std::optional<std::string>& prefix = std::nullopt,
                                 const std::optional<std::string>& delimiter = std::nullopt, std::stop_token stop = {});
    B2FileListPage listFileVersions(const std::string& bucketID, const std::optional<std::string>& startFileName,
                                    const std::optional<std::string>& startFileID, std::int64_t maxFileCount,
                                    const std::optional<std::string>& prefix = std::nullopt,
                                    const std::optional<std::string>& delimiter = std::nullopt,
                                    std::stop_token stop = {});
    B2Stream<B2FileVersion> allFileNames(const std::string& bucketID, const std::optional<std::string>& prefix,
                                         const std::optional<std::string>& delimiter, std::int64_t pageSize);
    B2Stream<B2FileVersion> allFileVersions(const std::string& bucketID, const std::optional<std::string>& prefix,
                                            const std::optional<std::string>& delimiter, std::int64_t pageSize);
    // The same walk as allFileVersions, page by page (for walkers that report progress per page). One page
    // waits at most while the next is fetched. `look`, when given, sees each version on the stream's own thread
    // as soon as it is decoded, before its page is queued (a walker that shows what it finds need not wait for
    // the page's end); a page that then fails to decode is never queued, and its error ends the stream.
    B2Stream<B2FileListPage> fileVersionPages(const std::string& bucketID, const std::optional<std::string>& prefix,
                                              const std::optional<std::string>& delimiter, std::int64_t pageSize,
                                              std::function<void(const B2FileVersion&)> look = {});

    // One file name or version.
    B2FileVersion getFileInfo(const std::string& fileID, std::stop_token stop = {});
    // A resend after a lost answer that B2 answers file_not_present was done by the first request.
    B2DeletedFileVersion deleteFileVersion(const std::string& fileID, const std::string& fileName,
                                           bool bypassGovernance = false, std::stop_token stop = {});
    // One request. A resend after a lost answer that B2 answers already_hidden leaves the name hidden, as
    // asked, when a key that may list files finds the name's newest version is a hide marker: the caller then
    // gets that marker, as B2's answer would have given it.
    B2FileVersion hideFile(const std::string& bucketID, const std::string& fileName, std::stop_token stop = {});
    B2LegalHoldResult updateLegalHold(const std::string& fileID, const std::string& fileName, bool on,
                                      std::stop_token stop = {});
    B2FileVersion copyFile(const std::string& sourceFileID, const std::string& newFileName,
                           const std::optional<std::string>& destinationBucketID,
                           const std::optional<B2InclusiveRange>& range, const B2CopyMetadata& metadata,
                           std::stop_token stop = {});

    // Server-side copies of any size (one call, or a large file of copied parts).
    B2CopyResult copyFileVersion(const B2FileVersion& source, const std::string& newFileName,
                                 const std::string& destinationBucketID, std::int64_t partSize,
                                 std::stop_token stop = {});
    B2CopiedPart copyPartRange(const std::string& sourceFileID, const std::string& largeFileID, int partNumber,
                               std::int64_t firstByte, std::int64_t lastByte, std::stop_token stop = {});
    B2FileVersion copyLargeFile(const std::string& sourceFileID, std::int64_t sourceSize,
                                const std::string& destinationBucketID, const std::string& fileName,
                                const std::optional<std::string>& contentType, const B2FileInfo& fileInfo,
                                const std::function<void(int copied, int count)>& onProgress = {},
                                std::stop_token stop = {});
    // Cancels a large file with a token nobody stops, ignoring the outcome (clean-up after a failure).
    void cancelLargeFileQuietly(const std::string& largeFileID) noexcept;

    // Downloads, with SHA-1 verification unless `verify` is false.
    B2DownloadedFile downloadFileByName(const std::string& bucketName, const std::string& fileName,
                                        const std::optional<B2InclusiveRange>& range = std::nullopt,
                                        bool verify = true, std::stop_token stop = {});
    B2DownloadedFile downloadFileDataByID(const std::string& fileID,
                                          const std::optional<B2InclusiveRange>& range = std::nullopt,
                                          bool verify = true, std::stop_token stop = {});
    // Replaces any file at `destination` in one rename; nothing is left behind on failure.
    B2FileMetadata downloadFileByID(const std::string& fileID, const std::filesystem::path& destination,
                                    bool verify = true, const B2ProgressCallback& onProgress = {},
                                    std::stop_token stop = {});
    // The same into a folder held open by the caller, placed as `destination` says.
    B2PlacedDownload downloadFileByID(const std::string& fileID, const B2FileDestination& destination,
                                      bool verify = true, const B2ProgressCallback& onProgress = {},
                                      std::stop_token stop = {});

    // Share links.
    B2DownloadAuthorization getDownloadAuthorization(const std::string& bucketID, const std::string& fileNamePrefix,
                                                     std::int64_t validDurationInSeconds, std::stop_token stop = {});
    std::string authorizedDownloadURL(const std::string& bucketName, const std::string& fileName,
                                      const std::optional<std::string>& token, std::stop_token stop = {});

    // Small uploads (at most maximumSingleUploadBytes, one request, pooled upload URLs).
    B2UploadTarget getUploadURL(const std::string& bucketID, std::stop_token stop = {});
    B2FileVersion uploadFile(std::string_view body, const std::string& bucketID, const std::string& fileName,
                             const std::string& contentType, const std::optional<B2Instant>& lastModified,
                             const B2FileInfo& fileInfo, std::stop_token stop = {});

    // Large-file primitives.
    B2FileVersion startLargeFile(const std::string& bucketID, const std::string& fileName,
                                 const std::string& contentType, const B2FileInfo& fileInfo, std::stop_token stop = {});
    // A resend after a lost answer that B2 answers bad_request was done by the first request only if B2 now
    // holds that file ID as a finished file (read with a key that may read files); the caller then gets it.
    B2FileVersion finishLargeFile(const std::string& largeFileID, const std::vector<std::string>& partSHA1s,
                                  std::stop_token stop = {});
    // A resend after a lost answer that B2 answers bad_request was done by the first request only if B2 no
    // longer holds that file ID at all (read with a key that may read files); the answer then names the file
    // and account only.
    B2CancelledLargeFile cancelLargeFile(const std::string& largeFileID, std::stop_token stop = {});
    B2UploadPartTarget getUploadPartURL(const std::string& largeFileID, std::stop_token stop = {});
    B2Part copyLargeFilePart(const std::string& largeFileID, int partNumber, const std::string& sourceFileID,
                             const std::optional<B2InclusiveRange>& range, std::stop_token stop = {});
    B2PartsPage listParts(const std::string& largeFileID, const std::optional<int>& startPartNumber,
                          int maxPartCount, std::stop_token stop = {});
    // Every part of an unfinished large file in part-number order, pages of `pageSize` (at most 1,000) walked
    // as the listing streams walk theirs.
    B2Stream<B2Part> allParts(const std::string& largeFileID, int pageSize = 1000);
    B2UnfinishedLargeFilesPage listUnfinishedLargeFiles(const std::string& bucketID,
                                                        const std::optional<std::string>& namePrefix,
                                                        const std::optional<std::string>& startFileID,
                                                        int maxFileCount, std::stop_token stop = {});
    B2Stream<B2FileVersion> unfinishedLargeFiles(const std::string& bucketID,
                                                 const std::optional<std::string>& namePrefix);

    // Large uploads by parts, resumable through options.resumeFileID.
    B2FileVersion uploadLargeFile(const std::filesystem::path& file, const B2LargeUploadOptions& options,
                                  std::stop_token stop = {});
    B2FileVersion uploadLargeFile(std::string_view data, const B2LargeUploadOptions& options,
                                  std::stop_token stop = {});

    // ---- end of file operations ----

    // ---- Account operations (Nuvelo/account) ----
    // Buckets. Each answers with the bucket as B2 returns it (delete: as it was). A 2xx answer that is
    // not a bucket throws B2Error::invalidResponse("<operation>: ..."); other failures pass through.
    // Create leaves empty settings and a false lock flag out of the request. It first notes whether this
    // account holds the name already; when an answer is lost and B2 refuses the resend as
    // duplicate_bucket_name, the bucket is taken as made by the first request only if the name was free
    // here before, and the account now holds it of the type asked for, empty and with the settings asked for.
    // The same look is made once when the call fails otherwise (another refusal, busy answers until the tries
    // ran out, connection trouble) after a try that may have reached B2 (the error's lostTries() > 0): the
    // bucket found is returned, or else the call's own error is thrown (a stop stays a stop).
    // A deletion whose answer was lost and whose resend B2 answers bad_bucket_id was done by the first
    // request: it answers with the bucket's account and ID only.
    B2Bucket createBucket(const std::string& bucketName, const B2BucketType& bucketType,
                          const std::map<std::string, std::string>& bucketInfo,
                          const std::vector<B2LifecycleRule>& lifecycleRules, bool fileLockEnabled,
                          std::stop_token stop = {});
    // Sends every member the update gives, empty ones included; the rest stays as it is. A guarded update
    // (ifRevisionIs) whose answer was lost and whose resend B2 answers 409 conflict was done by the first
    // request only if the bucket, read by its ID, is now at the next revision and holds every setting asked
    // for; the caller then gets that bucket. The same holds for the replication updates below.
    B2Bucket updateBucket(const std::string& bucketID, const B2BucketUpdate& update,
                          std::stop_token stop = {});
    B2Bucket deleteBucket(const std::string& bucketID, std::stop_token stop = {});
    // Sets the whole replication configuration and nothing else: a missing half is sent as null, so
    // passing neither removes it.
    B2Bucket updateReplication(const std::string& bucketID, const std::optional<B2ReplicationSource>& source,
                               const std::optional<B2ReplicationDestination>& destination,
                               std::optional<std::int64_t> ifRevisionIs = std::nullopt, std::stop_token stop = {});
    B2Bucket clearReplication(const std::string& bucketID, std::optional<std::int64_t> ifRevisionIs = std::nullopt,
                              std::stop_token stop = {});

    // Application keys. Capabilities are sent sorted; one bucket ID goes through the v3 form.
    B2CreatedApplicationKey createKey(const std::string& keyName, const std::unordered_set<B2Capability>& capabilities,
                                      const std::vector<std::string>& bucketIDs,
                                      const std::optional<std::string>& namePrefix = std::nullopt,
                                      std::optional<std::int64_t> validDurationInSeconds = std::nullopt,
                                      std::stop_token stop = {});
    B2KeysPage listKeys(std::int64_t maxKeyCount, const std::optional<std::string>& startApplicationKeyID = std::nullopt,
                        std::stop_token stop = {});
    // Every key of the account, page after page in the background (see B2Stream).
    B2Stream<B2ApplicationKey> allKeys(std::int64_t pageSize);
    // The deleted key as B2 describes it. When the answer was lost and B2 refuses the resend (400
    // bad_request, its answer for a key it does not hold), the key list is read: a key that is no longer
    // there was deleted by the first request, and only its ID and account are known.
    B2ApplicationKey deleteKey(const std::string& applicationKeyID, std::stop_token stop = {});
    // ---- end of account operations ----

    // ---- The request pipeline ----
    static bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

    // The pipeline with the answer in memory.
    B2DataResult send(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                      const B2RequestBuilder& build, std::stop_token stop = {});

    // The pipeline with the answer streamed into a temporary file (owned by the caller once returned).
    B2DownloadResult sendForFile(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                                 const B2RequestBuilder& build, const B2ProgressCallback& onProgress = {},
                                 std::stop_token stop = {});

    // POST to apiURL + "b2api/<version>/<operation>", "Authorization" = the bare token,
    // "Content-Type: application/json", the body, idle time-out 60 s.
    static B2HTTPRequest makeJSONRequest(const B2Authorization& authorization, std::string_view version,
                                         std::string_view operation, std::string body);

    template <class Response, class Request>
    Response callJSON(std::string_view operation, const Request& request, std::stop_token stop = {},
                      std::string_view version = apiVersion)
    {
        B2DataResult answer = postJSON(operation, encodeJSON(request), stop, version);
        return decodeAnswer<Response>(operation, answer.body);
    }

    // callJSON's two halves, for callers that overlap a request with the decoding of the previous answer
    // (the listing streams): the pipeline with the JSON body, and the answer's decoding. A type with
    // `static Response fromJSONText(std::string_view)` is read from the text without a JSON tree.
    B2DataResult postJSON(std::string_view operation, const nlohmann::json& request, std::stop_token stop = {},
                          std::string_view version = apiVersion);

    // Arguments after the body go to fromJSONText.
    template <class Response, class... Extra>
    static Response decodeAnswer(std::string_view operation, std::string_view body, const Extra&... extra)
    {
        try {
            if constexpr (requires { { Response::fromJSONText(body, extra...) } -> std::convertible_to<Response>; }) {
                return Response::fromJSONText(body, extra...);
            } else {
                const nlohmann::json json = nlohmann::json::parse(body);
                return decodeJSON<Response>(json);
            }
        } catch (const B2Error&) {
            throw;
        } catch (const std::exception& decodingError) {
            throw B2Error::invalidResponse(std::string(operation) + ": " + decodingErrorText(decodingError));
        }
    }

    // The text of a decoding failure. A JSON syntax error's own text quotes the bytes it last read, which
    // may be part of a token or key in the answer, so only its position is kept.
    static std::string decodingErrorText(const std::exception& error);

private:
    using B2RefusalTest = std::function<bool(const B2APIError&)>;

    // A request that makes or removes one thing. When an earlier attempt's answer was lost and B2 refuses the
    // resend with a refusal `mayBeDone` names, that refusal may only say the first request already did the work:
    // `settle` looks at what B2 holds now and returns what stands for B2's answer, or nothing, and then the
    // refusal stands. Any other outcome is callJSON's.
    template <class Response>
    Response callChange(std::string_view operation, const nlohmann::json& request, const B2RefusalTest& mayBeDone,
                        const std::function<std::optional<Response>(const B2APIError&)>& settle, std::stop_token stop,
                        std::string_view version = apiVersion)
    {
        B2DataResult answer = postChange(operation, request, stop, version, mayBeDone);
        if (isSuccessStatus(answer.response.status))
            return decodeAnswer<Response>(operation, answer.body);
        std::optional<Response> done;
        settleRefusal(operation, decodeAPIError(answer.body, answer.response.status), answer.response.lostTries,
                      [&](const B2APIError& refusal) {
                          done = settle(refusal);
                          return done.has_value();
                      });
        return std::move(*done);
    }

    // postJSON, except that a refusal `afterLostAnswer` names, answering a resend after a lost answer, is handed
    // back (not thrown, not logged).
    B2DataResult postChange(std::string_view operation, const nlohmann::json& request, std::stop_token stop,
                            std::string_view version, const B2RefusalTest& afterLostAnswer);

    B2DataResult sendData(std::string_view operation, int attemptLimit, const B2StatusTest& accepts,
                          const B2RequestBuilder& build, const B2RefusalTest* afterLostAnswer, std::stop_token stop);
    // Whether a failed attempt may have reached B2 (its answer lost), or surely never left this computer.
    static bool mayHaveReachedB2(const std::exception& error);

    // Returns when `settle` finds the refusal settled; otherwise logs the failure and throws it, carrying the
    // call's lost tries.
    void settleRefusal(std::string_view operation, const B2APIError& refusal, int lostTries,
                       const B2RefusalTest& settle);

    // The bucket B2 made for a creation whose answer was lost, if the account shows it: named as asked, of the
    // type asked for, empty and with the settings asked for.
    std::optional<B2Bucket> bucketMadeByLostRequest(const std::string& accountID, const std::string& bucketName,
                                                    const B2BucketType& bucketType,
                                                    const std::map<std::string, std::string>& bucketInfo,
                                                    const std::vector<B2LifecycleRule>& lifecycleRules,
                                                    bool fileLockEnabled, std::stop_token stop);

    // b2_update_bucket with `request`, `update` being what it asks for (see updateBucket).
    B2Bucket callBucketUpdate(const std::string& bucketID, const nlohmann::json& request, const B2BucketUpdate& update,
                              std::stop_token stop);
    // The bucket a guarded update whose answer was lost left: at the revision after the guarded one, holding
    // every setting the update asks for.
    std::optional<B2Bucket> bucketUpdatedByLostRequest(const std::string& bucketID, const B2BucketUpdate& update,
                                                       std::stop_token stop);

    // The version (of any kind, an unfinished large file too) B2 holds under this file ID, or none.
    std::optional<B2FileVersion> readFileVersion(const std::string& fileID, std::stop_token stop);
    // The name's newest version other than an unfinished large file (none: the name has none) into `newest`;
    // false when one small listing cannot tell.
    bool readNewestVersion(const std::string& bucketID, const std::string& fileName,
                           std::optional<B2FileVersion>& newest, std::stop_token stop);

    template <class Request>
    static nlohmann::json encodeJSON(const Request& request)
    {
        if constexpr (std::is_same_v<Request, nlohmann::json>)
            return request;
        else if constexpr (requires { { request.toJSON() } -> std::convertible_to<nlohmann::json>; })
            return nlohmann::json(request.toJSON());
        else
            return nlohmann::json(request);
    }

    template <class Response>
    static Response decodeJSON(const nlohmann::json& json)
    {
        if constexpr (std::is_same_v<Response, nlohmann::json>)
            return json;
        else if constexpr (requires { { Response::fromJSON(json) } -> std::convertible_to<Response>; })
            return Response::fromJSON(json);
        else
            return json.get<Response>();
    }

    template <class Payload, class SendStep, class ErrorBody, class Dispose>
    std::pair<Payload, B2HTTPResponse> runPipeline(std::string_view operation, int attemptLimit,
                                                   const B2StatusTest& accepts, const B2RequestBuilder& build,
                                                   SendStep sendStep, ErrorBody errorBody, Dispose dispose,
                                                   const B2RefusalTest* afterLostAnswer, std::stop_token stop);

    std::vector<B2Bucket> listBucketsCall(const B2Authorization& authorization,
                                          const std::optional<std::string>& bucketName,
                                          const std::optional<std::string>& bucketID, std::stop_token stop);

    void forgetAuthorization();

    const B2Credentials m_credentials;
    const std::shared_ptr<B2Transport> m_transport;
    const B2RetryPolicy m_retryPolicy;
    const std::shared_ptr<B2Sleeper> m_sleeper;
    const B2Jitter m_jitter;
    const std::shared_ptr<B2LogSink> m_log;
    const std::string m_authorizationURL;

    mutable std::mutex m_mutex; // guards the three members below
    std::optional<B2Authorization> m_authorization;
    std::shared_ptr<std::shared_future<B2Authorization>> m_authorizationTask;
    std::map<std::string, std::shared_ptr<B2UploadURLPoolBase>> m_uploadPools;
    std::atomic<int> m_authorizationWaiters{0};
};

} // namespace nuvelo
