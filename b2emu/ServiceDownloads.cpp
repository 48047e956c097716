// Downloads and copies: b2_download_file_by_name/id, b2_get_download_authorization, b2_copy_file, b2_copy_part.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// The bytes of a copy source that a b2_copy_file or b2_copy_part request names by its optional "range".
std::pair<uint64_t, uint64_t> Service::copySourceRange(const json& r, uint64_t sourceLength) const
{
    // With no range the whole source is copied. Suffix ranges are refused, and a start at or past
    // the end gives 416; that check comes first, so sourceLength - 1 is never computed for an
    // empty source. The end is clamped to the last byte: for a 100-byte source, a range from 10 to
    // 200 gives offset 10 and length min(200, 99) - 10 + 1 = 90.
    uint64_t offset = 0, length = sourceLength;
    if (auto range = optString(r, "range")) {
        const ParsedRange pr = parseRange(*range);
        if (!pr.valid || pr.suffix)
            fail(400, "bad_request", fmt::format("Invalid range: {}", *range));
        if (pr.first >= sourceLength)
            fail(416, "range_not_satisfiable", fmt::format("Range {} is outside the source", *range));
        offset = pr.first;
        length = std::min<uint64_t>(pr.last.value_or(sourceLength - 1), sourceLength - 1) - offset + 1;
    }
    // The size limit applies to the bytes actually copied, not to the whole source.
    if (length > static_cast<uint64_t>(m_options.maximumFileSize))
        fail(400, "source_too_large", fmt::format("Copy source too big: {}", length));
    return {offset, length};
}

json Service::copyFile(const Key& key, const json& r)
{
    // The source must be an uploaded version; any other action is reported as not present.
    const std::string sourceId = reqString(r, "sourceFileId");
    const std::string name = reqString(r, "fileName");
    auto src = versionById(sourceId);
    if (!src || src->action != "upload")
        fail(404, "not_found", fmt::format("File not present: {}", sourceId));
    // The key must reach the source's bucket and name; readFiles is needed only when the source
    // bucket is not public.
    requireBucketAccess(key, src->bucketId);
    requireNameAccess(key, src->fileName);
    const Bucket& srcBucket = bucketById(src->bucketId);
    if (srcBucket.type != "allPublic")
        requireCapability(key, "readFiles");
    // A source stored with a customer key can be copied only when the request supplies a key with
    // the same MD5.
    if (!src->sseKeyMd5.empty() &&
        customerKeyFromJson(member(r, "sourceServerSideEncryption")).value_or("") != src->sseKeyMd5)
        fail(403, "access_denied", "Wrong or no SSE-C key provided for the source");
    // The destination defaults to the source's bucket and must belong to the caller's account.
    const std::string destId = optString(r, "destinationBucketId").value_or(src->bucketId);
    requireBucketAccess(key, destId);
    Bucket& dest = bucketById(destId);
    if (dest.accountId != key.accountId)
        fail(400, "bad_request", "the destination bucket belongs to another account");
    checkFileName(name);
    requireNameAccess(key, name);

    const auto [offset, length] = copySourceRange(r, src->contentLength);

    // COPY, the default, takes the source's content type (application/octet-stream if it has none)
    // and file info, and forbids contentType and fileInfo in the request. REPLACE requires
    // contentType and takes fileInfo from the request.
    const std::string directive = optString(r, "metadataDirective").value_or("COPY");
    std::string contentType;
    json info;
    if (directive == "COPY") {
        if (member(r, "contentType") || member(r, "fileInfo"))
            fail(400, "bad_request", "contentType and fileInfo go only with metadataDirective REPLACE");
        contentType = src->contentType.value_or("application/octet-stream");
        info = src->fileInfo;
    } else if (directive == "REPLACE") {
        contentType = reqString(r, "contentType");
        info = checkFileInfo(optJson(r, "fileInfo", json::value_t::object).value_or(json::object()));
    } else {
        fail(400, "bad_request", "metadataDirective must be COPY or REPLACE");
    }
    auto v = addVersion(dest, name, "upload");
    v->content = src->content.sub(offset, length);
    v->contentLength = length;
    // The source's SHA-1 is reused only when the whole file is copied; a partial copy, such as
    // bytes 0 to 49 of a 100-byte file, is hashed afresh.
    const bool whole = offset == 0 && length == src->contentLength;
    v->contentSha1 = whole ? src->contentSha1 : std::optional<std::string>(sha1Hex(v->content.toString()));
    v->contentType = resolveContentType(contentType, name);
    v->fileInfo = info;
    // A legal hold is accepted only on a destination bucket with Object Lock enabled.
    if (auto hold = optString(r, "legalHold")) {
        if (!dest.fileLock)
            fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
        v->legalHold = hold;
    }
    // Retention is applied only when the fileRetention object names a mode; the mode and timestamp
    // are taken as given.
    if (auto retention = optJson(r, "fileRetention", json::value_t::object); retention && member(*retention, "mode")) {
        v->retentionMode = optString(*retention, "mode");
        v->retainUntil = optInt(*retention, "retainUntilTimestamp");
    }
    // SSE-B2 is chosen by mode; a customer key, when present, is applied afterwards and so takes
    // precedence.
    if (auto sse = optJson(r, "destinationServerSideEncryption", json::value_t::object)) {
        if (sse->value("mode", "") == "SSE-B2")
            v->sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromJson(&*sse)) {
            v->sse = sseC();
            v->sseKeyMd5 = *md5;
        }
    }
    applyBucketDefaults(dest, *v);
    noteNewUpload(*v);
    return fileJson(*v, &key, "copy");
}

json Service::copyPart(const Key& key, const json& r)
{
    const std::string sourceId = reqString(r, "sourceFileId");
    const std::string largeId = reqString(r, "largeFileId");
    // A missing partNumber becomes 0 and is refused by the range check, which allows 1 to 10000.
    const int64_t number = optInt(r, "partNumber").value_or(0);
    if (number < 1 || number > 10000)
        fail(400, "bad_request", "Part number must be in range 1 - 10000");
    auto src = versionById(sourceId);
    if (!src || src->action != "upload")
        fail(404, "not_found", fmt::format("File not present: {}", sourceId));
    // The source checks match copyFile: access to the source's bucket and name, readFiles for a
    // non-public bucket, and a matching customer key.
    requireBucketAccess(key, src->bucketId);
    requireNameAccess(key, src->fileName);
    if (bucketById(src->bucketId).type != "allPublic")
        requireCapability(key, "readFiles");
    if (!src->sseKeyMd5.empty() &&
        customerKeyFromJson(member(r, "sourceServerSideEncryption")).value_or("") != src->sseKeyMd5)
        fail(403, "access_denied", "Wrong or no SSE-C key provided for the source");
    // The target must be a large file still in its "start" state.
    auto large = versionById(largeId);
    if (!large || large->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", largeId));
    requireBucketAccess(key, large->bucketId);
    requireNameAccess(key, large->fileName);
    const auto [offset, length] = copySourceRange(r, src->contentLength);
    Part p;
    p.number = static_cast<int>(number);
    p.content = src->content.sub(offset, length);
    p.length = length;
    p.sha1 = sha1Hex(p.content.toString());
    p.uploadTimestamp = now();
    // A part with the same number replaces the earlier one; the SHA-1 is always computed from the
    // copied bytes.
    large->parts[p.number] = p;
    json out = {{"fileId", largeId},   {"partNumber", p.number},  {"contentLength", p.length},
                {"contentSha1", p.sha1}, {"contentMd5", nullptr}, {"uploadTimestamp", p.uploadTimestamp}};
    // The part reports the large file's encryption setting when it has one.
    if (!large->sse.is_null())
        out["serverSideEncryption"] = large->sse;
    return out;
}

json Service::getDownloadAuthorization(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string prefix = reqString(r, "fileNamePrefix");
    // validDurationInSeconds is required and must lie between 1 and 604800 seconds, which is seven
    // days.
    const auto duration = optInt(r, "validDurationInSeconds");
    if (!duration)
        fail(400, "bad_request", "required field validDurationInSeconds is missing");
    if (*duration < 1 || *duration > 604800)
        fail(400, "bad_request", "validDurationInSeconds must be between 1 and 604800");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    // The authorization may only narrow the key's own name prefix: with key prefix "photos/",
    // "photos/2020/" is accepted and "docs/" is refused.
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "fileNamePrefix must lie inside the application key's name prefix");
    Token t;
    t.kind = Token::Kind::download;
    t.keyId = key.id;
    t.target = bucketId;
    t.prefix = prefix;
    // The duration is multiplied by 1000 before it is added, so 3600 sets expires to now() +
    // 3600000.
    t.expires = now() + *duration * 1000;
    // Each of these fields given here is recorded on the token; planDownload then requires every
    // download made with it to carry the same value in its query.
    for (const char* name :
         {"b2ContentDisposition", "b2ContentLanguage", "b2Expires", "b2CacheControl", "b2ContentEncoding", "b2ContentType"})
        if (auto v = optString(r, name))
            t.overrides[name] = *v;
    const std::string token = newToken(t, "3_");
    return json{{"bucketId", bucketId}, {"fileNamePrefix", prefix}, {"authorizationToken", token}};
}

Service::DownloadPlan Service::planDownload(bool byName, const std::string& bucketName, const std::string& fileName,
                                            const std::string& fileId, const std::string& authorization,
                                            const std::map<std::string, std::string>& query,
                                            const HeaderList& requestHeaders)
{
    // The Range header is read before the lock; everything from here to the return is planned
    // under m_mutex.
    const std::string rangeHeader = headerValue(requestHeaders, "Range").value_or("");
    std::lock_guard lock(m_mutex);
    std::shared_ptr<FileVersion> v;
    const Bucket* bucket = nullptr;
    // By name, the bucket is found by scanning names, which createBucket keeps unique.
    if (byName) {
        for (const auto& [id, b] : m_buckets)
            if (b.name == bucketName)
                bucket = &b;
        if (!bucket)
            fail(404, "not_found", fmt::format("Bucket does not exist: {}", bucketName));
    } else {
        // By id, only uploaded versions can be downloaded, and the bucket comes from the version.
        if (fileId.empty())
            fail(400, "bad_request", "fileId is required");
        v = versionById(fileId);
        if (!v || v->action != "upload")
            fail(404, "not_found", fmt::format("File not present: {}", fileId));
        bucket = &m_buckets.at(v->bucketId);
    }

    const Key* reader = nullptr;
    // A token is checked whenever one is given, even for a public bucket. Only a public bucket
    // with no token leaves reader null, which later shows every Object Lock header.
    if (!authorization.empty() || bucket->type != "allPublic") {
        auto t = m_tokens.find(authorization);
        if (authorization.empty())
            fail(401, "unauthorized", "this bucket is private: an authorization token is required");
        // A download authorization works only for downloads by name. It must come from an existing
        // key, be unexpired, and cover this bucket and a name starting with its prefix; every
        // override it recorded must appear in the query with the same value.
        if (t != m_tokens.end() && t->second.kind == Token::Kind::download) {
            if (!byName)
                fail(401, "unauthorized", "download authorizations are valid for downloads by name only");
            auto k = m_keys.find(t->second.keyId);
            if (k == m_keys.end())
                fail(401, "bad_auth_token", "Invalid authorization token");
            if (t->second.expiredByTest || now() >= t->second.expires)
                fail(401, "expired_auth_token", "Authorization token has expired");
            if (t->second.target != bucket->id || !startsWith(fileName, t->second.prefix))
                fail(401, "unauthorized", "download authorization does not cover this file");
            for (const auto& [name, value] : t->second.overrides) {
                auto q = query.find(name);
                if (q == query.end() || q->second != value)
                    fail(401, "unauthorized", fmt::format("{} must match the download authorization", name));
            }
            reader = &k->second;
        } else {
            // Any other token must be an account token; readFiles and bucket access are required
            // only for non-public buckets.
            const Key& key = keyForToken(authorization, Token::Kind::account);
            if (bucket->type != "allPublic") {
                requireCapability(key, "readFiles");
                requireBucketAccess(key, bucket->id);
            }
            reader = &key;
        }
    }
    if (byName) {
        const VersionMap& files = m_files[bucket->id];
        // Entries for one name sit together in the version map. The first one in map order that is
        // not a "start" entry is the candidate, and if it is anything other than an upload the
        // file is reported absent.
        for (auto it = files.lower_bound({fileName, ""}); it != files.end() && it->first.first == fileName; ++it)
            if (it->second->action != "start") {
                v = it->second;
                break;
            }
        if (!v || v->action != "upload")
            fail(404, "not_found", fmt::format("File not present: {}", fileName));
    }
    // Name prefix restrictions are enforced only for non-public buckets.
    if (reader && bucket->type != "allPublic")
        requireNameAccess(*reader, v->fileName);
    if (!v->sseKeyMd5.empty()) {
        std::optional<std::string> given;
        try {
            // A malformed customer key header is swallowed here, so it is reported as a wrong or
            // missing key rather than as its own error.
            given = customerKeyFromHeaders(requestHeaders);
        } catch (const ApiError&) {
        }
        if (given.value_or("") != v->sseKeyMd5)
            fail(403, "access_denied", "Wrong or no SSE-C key provided");
    }

    DownloadPlan plan;
    const uint64_t size = v->contentLength;
    plan.total = size;
    plan.content = v->content;
    plan.length = size;
    auto& h = plan.headers;
    // Returns the query parameter of that name, if present.
    auto q = [&](const char* name) -> std::optional<std::string> {
        auto it = query.find(name);
        return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // A b2ContentType query parameter overrides the stored content type.
    h.push_back({"Content-Type", q("b2ContentType").value_or(v->contentType.value_or("application/octet-stream"))});
    h.push_back({"X-Bz-File-Id", v->fileId});
    h.push_back({"X-Bz-File-Name", percentEncodeB2(v->fileName)});
    h.push_back({"X-Bz-Content-Sha1", v->contentSha1.value_or("none")});
    h.push_back({"X-Bz-Upload-Timestamp", std::to_string(v->uploadTimestamp)});
    h.push_back({"Accept-Ranges", "bytes"});
    // File info entries not starting with "b2-" become X-Bz-Info- headers, percent-encoded except
    // for the listed characters; the values are read as strings.
    for (const auto& [k, val] : v->fileInfo.items())
        if (!startsWith(k, "b2-"))
            h.push_back({"X-Bz-Info-" + k, percentEncode(val.get<std::string>(), "-._~!$'()*;=:@/")});
    struct Standard {
        const char* query;
        const char* info;
        const char* header;
    };
    // Each header takes its value from the query parameter first, then from the file's b2-* info,
    // and Cache-Control finally from the bucket's info. A file with b2-cache-control "max-age=60"
    // in a bucket whose Cache-Control is "no-cache" sends "max-age=60" unless the query names
    // another value.
    for (const Standard& s : {Standard{"b2ContentDisposition", "b2-content-disposition", "Content-Disposition"},
                              Standard{"b2ContentLanguage", "b2-content-language", "Content-Language"},
                              Standard{"b2Expires", "b2-expires", "Expires"},
                              Standard{"b2ContentEncoding", "b2-content-encoding", "Content-Encoding"},
                              Standard{"b2CacheControl", "b2-cache-control", "Cache-Control"}}) {
        std::optional<std::string> value = q(s.query);
        if (!value && v->fileInfo.contains(s.info))
            value = v->fileInfo[s.info].get<std::string>();
        if (!value && std::string_view(s.header) == "Cache-Control" && bucket->info.contains("Cache-Control"))
            value = bucket->info["Cache-Control"].get<std::string>();
        if (value)
            h.push_back({s.header, *value});
    }
    if (!v->sse.is_null() && v->sse.value("mode", "") == "SSE-B2")
        h.push_back({"X-Bz-Server-Side-Encryption", "AES256"});
    if (!v->sseKeyMd5.empty()) {
        h.push_back({std::string(kSseCHeader) + "Algorithm", "AES256"});
        h.push_back({std::string(kSseCHeader) + "Key-Md5", v->sseKeyMd5});
    }
    // Object Lock headers are sent only for lock-enabled buckets. A reader without
    // readFileRetentions or readFileLegalHolds instead gets the names of the withheld headers,
    // comma-joined: "X-Bz-File-Legal-Hold" alone when only the legal hold capability is missing.
    if (bucket->fileLock) {
        std::vector<std::string> withheld;
        if (!reader || reader->has("readFileRetentions")) {
            if (v->retentionMode) {
                h.push_back({"X-Bz-File-Retention-Mode", *v->retentionMode});
                // A retention without a timestamp is sent as 0.
                h.push_back({"X-Bz-File-Retention-Retain-Until-Timestamp", std::to_string(v->retainUntil.value_or(0))});
            }
        } else {
            withheld.push_back("X-Bz-File-Retention-Mode");
            withheld.push_back("X-Bz-File-Retention-Retain-Until-Timestamp");
        }
        if (!reader || reader->has("readFileLegalHolds")) {
            if (v->legalHold)
                h.push_back({"X-Bz-File-Legal-Hold", *v->legalHold});
        } else {
            withheld.push_back("X-Bz-File-Legal-Hold");
        }
        if (!withheld.empty()) {
            std::string list;
            for (const auto& w : withheld)
                list += (list.empty() ? "" : ",") + w;
            h.push_back({"X-Bz-Client-Unauthorized-To-Read", list});
        }
    }
    if (v->replicationStatus)
        h.push_back({"X-Bz-Replication-Status", *v->replicationStatus});

    // A Range header that parseRange rejects is ignored, and the whole content is planned.
    if (!rangeHeader.empty()) {
        const ParsedRange pr = parseRange(rangeHeader);
        if (pr.valid) {
            uint64_t first = 0, last = 0;
            bool satisfiable = size > 0;
            // For a 100-byte file, a suffix of 30 gives 70-99, a suffix of 500 gives 0-99, and a
            // suffix of 0 is unsatisfiable; first and last are not used when the range is
            // unsatisfiable.
            if (pr.suffix) {
                satisfiable = satisfiable && pr.first > 0;
                first = pr.first >= size ? 0 : size - pr.first;
                last = size - 1;
            } else {
                // For a 100-byte file, a start of 10 with no end gives 10-99, 10 to 500 is clamped
                // to 10-99, and a start of 150 gives 416. An empty file makes every range
                // unsatisfiable.
                satisfiable = satisfiable && pr.first < size;
                first = pr.first;
                last = std::min<uint64_t>(pr.last.value_or(size - 1), size - 1);
            }
            if (!satisfiable) {
                plan.status = 416;
                plan.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
                plan.length = 0;
                return plan;
            }
            plan.status = 206;
            plan.offset = first;
            // For example, 10-99 of a 100-byte file gives length 90 and "bytes 10-99/100".
            plan.length = last - first + 1;
            h.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)});
        }
    }
    return plan;
}

}  // namespace b2emu
