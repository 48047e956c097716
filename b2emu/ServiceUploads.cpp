// Uploads and large files: upload URLs, b2_upload_file, b2_upload_part, and starting, finishing and canceling
// large files.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// An upload URL with its own token: for a bucket's small uploads or for one large file's parts.
json Service::uploadTarget(const Key& key, Token::Kind kind, const char* idMember, const std::string& target)
{
    // The token's target is the bucket ID for small uploads, or the file ID for parts. beginUpload
    // later requires that target to equal the ID taken from the upload path, and the token prefix
    // differs by kind.
    const bool part = kind == Token::Kind::part;
    Token t;
    t.kind = kind;
    t.keyId = key.id;
    t.target = target;
    t.expires = now() + kTokenLifetime;
    const std::string token = newToken(t, part ? "4_004p" : "4_004u");
    // The random hex suffix makes each URL distinct; the target sits in the path before it.
    return json{{idMember, target},
                {"uploadUrl", fmt::format("{}/b2api/v4/{}/{}/c004_v0001000_t{}", m_baseURL,
                                          part ? "b2_upload_part" : "b2_upload_file", target, randomHex(4))},
                {"authorizationToken", token}};
}

// The unnamed string parameter is not used.
json Service::getUploadUrl(const Key& key, const json& r, const std::string&)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    // A bucket of another account is reported as an invalid bucketId.
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    return uploadTarget(key, Token::Kind::upload, "bucketId", bucketId);
}

// Creates a version with action "start" that collects parts until finishLargeFile turns it into an
// upload or cancelLargeFile erases it.
json Service::startLargeFile(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string name = reqString(r, "fileName");
    const std::string contentType = reqString(r, "contentType");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    checkFileName(name);
    requireNameAccess(key, name);
    // fileInfo may come as an object or, for GET, as JSON text; when it is absent, an empty object
    // is used.
    json info = checkFileInfo(optJson(r, "fileInfo", json::value_t::object).value_or(json::object()));
    if (info.contains("large_file_sha1") && !isHex40(info["large_file_sha1"].get<std::string>()))
        fail(400, "bad_request", "large_file_sha1 must be 40 hexadecimal digits");
    std::optional<std::string> hold = optString(r, "legalHold");
    if (hold && *hold != "on" && *hold != "off")
        fail(400, "bad_request", "legalHold must be on or off");
    auto retention = optJson(r, "fileRetention", json::value_t::object);
    // Legal hold, or a retention that has a mode, needs a file-lock bucket; a retention without a
    // mode is ignored.
    if ((hold || (retention && member(*retention, "mode"))) && !b.fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    json sse = nullptr;
    std::string keyMd5;
    // SSE-C is checked last, so it overrides SSE-B2. Any other mode leaves sse null.
    if (auto s = optJson(r, "serverSideEncryption", json::value_t::object)) {
        if (s->value("mode", "") == "SSE-B2")
            sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromJson(&*s)) {
            sse = sseC();
            keyMd5 = *md5;
        }
    }
    auto v = addVersion(b, name, "start");
    v->contentType = resolveContentType(contentType, name);
    v->fileInfo = info;
    v->legalHold = hold;
    if (retention && member(*retention, "mode")) {
        v->retentionMode = optString(*retention, "mode");
        v->retainUntil = optInt(*retention, "retainUntilTimestamp");
    }
    v->sse = sse;
    v->sseKeyMd5 = keyMd5;
    // Bucket defaults are applied after the explicit settings are stored on the version.
    applyBucketDefaults(b, *v);
    return fileJson(*v, &key);
}

// Part URLs are issued only while the file is still in "start"; the token's target is the fileId.
json Service::getUploadPartUrl(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    return uploadTarget(key, Token::Kind::part, "fileId", fileId);
}

json Service::finishLargeFile(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    // The list is required: its length says how many parts the finished file has.
    auto shas = optJson(r, "partSha1Array", json::value_t::array);
    if (!shas)
        fail(400, "bad_request", "required field partSha1Array is missing");
    const auto list = stringArray(*shas, "partSha1Array");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    if (list.empty())
        fail(400, "bad_request", "a large file needs at least one part");
    // Entry i must match part i+1. With three entries, parts 1, 2 and 3 must all exist, and each
    // stored SHA1 must equal the lowercased entry.
    for (size_t i = 0; i < list.size(); ++i) {
        auto p = v->parts.find(static_cast<int>(i + 1));
        if (p == v->parts.end())
            fail(400, "missing_part", fmt::format("Part number {} has not been uploaded", i + 1));
        // A part uploaded without verification is stored as "unverified:" plus its SHA1, and the
        // entry must match that whole text.
        if (lowerASCII(list[i]) != p->second.sha1)
            fail(400, "part_sha1_mismatch", fmt::format("Sha1 of part {} does not match", i + 1));
    }
    // Every part but the last must reach absoluteMinimumPartSize; the last may be smaller.
    // operator[] cannot insert here, since every part up to N was found above.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (v->parts[static_cast<int>(i + 1)].length < static_cast<uint64_t>(m_options.absoluteMinimumPartSize))
            fail(400, "bad_request",
                 fmt::format("Part number {} is smaller than the minimum part size {}", i + 1,
                             m_options.absoluteMinimumPartSize));
    }
    // parts is ordered by number, so rbegin is the highest. An uploaded part 4 with only three
    // entries is rejected.
    if (!v->parts.empty() && v->parts.rbegin()->first > static_cast<int>(list.size()))
        fail(400, "bad_request", fmt::format("Part number {} was uploaded but is not in partSha1Array",
                                             v->parts.rbegin()->first));
    Content content;
    uint64_t total = 0;
    // Iteration follows part number order, so the slices join in file order; by now the parts are
    // exactly 1 to N.
    for (const auto& [n, p] : v->parts) {
        for (const auto& s : p.content.slices)
            content.slices.push_back(s);
        total += p.length;
    }
    v->content = std::move(content);
    v->contentLength = total;
    v->parts.clear();
    v->action = "upload";
    // The whole-file SHA1 is reported as "none"; only the parts carry checksums.
    v->contentSha1 = "none";
    noteNewUpload(*v);
    return fileJson(*v, &key);
}

json Service::cancelLargeFile(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    // The response is built before eraseVersion, which removes the version.
    json out = {{"fileId", fileId}, {"accountId", v->accountId}, {"bucketId", v->bucketId}, {"fileName", v->fileName}};
    eraseVersion(*v);
    return out;
}

// First half of an upload. It checks the token and headers under the lock, marks the token busy,
// and returns a ticket; the body is then read outside the lock. finishUpload or releaseUpload must
// follow, or the token stays busy and later uploads with it fail with auth_token_limit.
Service::UploadTicket Service::beginUpload(bool part, const std::string& pathId, const std::string& token,
                                           const HeaderList& headers)
{
    std::lock_guard lock(m_mutex);
    Token* t = nullptr;
    const Key& key = keyForToken(token, part ? Token::Kind::part : Token::Kind::upload, &t);
    // Stops a token issued for one bucket or large file from being used on another's URL.
    if (t->target != pathId)
        fail(401, "bad_auth_token", "authorization token does not belong to this upload URL");
    requireCapability(key, "writeFiles");
    // Only one upload at a time may use a token.
    if (t->busy)
        fail(400, "auth_token_limit", fmt::format("more than one upload using auth token {}", token));

    UploadTicket ticket;
    ticket.part = part;
    ticket.token = token;
    const auto length = headerValue(headers, "Content-Length");
    if (!length)
        fail(400, "bad_request", "Content-Length is required");
    uint64_t bodyLength = 0;
    try {
        // A non-numeric Content-Length throws, and the exception is turned into a 400.
        bodyLength = std::stoull(*length);
    } catch (const std::exception&) {
        fail(400, "bad_request", "Content-Length is not a number");
    }
    const auto sha = headerValue(headers, "X-Bz-Content-Sha1");
    if (!sha)
        fail(400, "bad_request", "X-Bz-Content-Sha1 is required");
    // With hex_digits_at_end, the last 40 body bytes are the SHA1, so a body of 1040 bytes holds
    // 1000 bytes of content.
    if (*sha == "hex_digits_at_end") {
        ticket.check = UploadTicket::Check::atEnd;
        if (bodyLength < 40)
            fail(400, "bad_request", "body too short for hex_digits_at_end");
        ticket.contentLength = bodyLength - 40;
    } else if (*sha == "do_not_verify" || (part && startsWith(*sha, "unverified"))) {
        ticket.check = UploadTicket::Check::none;
        ticket.contentLength = bodyLength;
    } else if (isHex40(*sha)) {
        ticket.expectedSha1 = lowerASCII(*sha);
        ticket.contentLength = bodyLength;
    } else {
        fail(400, "bad_request", "X-Bz-Content-Sha1 must be 40 hexadecimal digits");
    }
    // The size limit applies to the content after the 40-byte trailer is removed.
    if (ticket.contentLength > static_cast<uint64_t>(m_options.maximumFileSize))
        fail(400, "bad_request", "content is larger than the maximum size");
    // Every third request that carries this header fails with 503. The counter is shared across
    // tokens and advances only on such requests.
    if (headerValue(headers, "X-Bz-Test-Mode") == std::optional<std::string>("fail_some_uploads") &&
        ++m_testModeCounter % 3 == 0)
        fail(503, "service_unavailable", "fail_some_uploads test mode");

    if (part) {
        auto v = versionById(pathId);
        if (!v || v->action != "start")
            fail(400, "bad_request", fmt::format("No active upload for: {}", pathId));
        const auto number = headerValue(headers, "X-Bz-Part-Number");
        int n = 0;
        try {
            // A missing or non-numeric header leaves n at 0, which is then reported as out of
            // range.
            n = number ? std::stoi(*number) : 0;
        } catch (const std::exception&) {
        }
        if (n < 1 || n > 10000)
            fail(400, "bad_request", "Part number must be in range 1 - 10000");
        ticket.fileId = pathId;
        ticket.partNumber = n;
        ticket.sse = v->sse;
        // A part must present the same SSE-C key as the started file. Without SSE-C headers the
        // value is "", which matches a file started without SSE-C.
        if (customerKeyFromHeaders(headers).value_or("") != v->sseKeyMd5)
            fail(400, "bad_request", "the part's SSE-C key must be the large file's key");
    } else {
        Bucket& b = bucketById(pathId);
        ticket.bucketId = pathId;
        const auto rawName = headerValue(headers, "X-Bz-File-Name");
        if (!rawName)
            fail(400, "bad_request", "X-Bz-File-Name is required");
        const auto name = percentDecode(*rawName);
        if (!name)
            fail(400, "bad_request", "X-Bz-File-Name is not properly percent-encoded");
        checkFileName(*name);
        requireNameAccess(key, *name);
        ticket.fileName = *name;
        const auto type = headerValue(headers, "Content-Type");
        if (!type || type->empty())
            fail(400, "bad_request", "Content-Type is required");
        ticket.contentType = resolveContentType(*type, *name);
        json info = json::object();
        for (const auto& [k, v] : headers) {
            // rfind at position 0 is a prefix test. The name keeps its case after the ten prefix
            // characters, so "X-Bz-Info-Author" gives "Author".
            if (lowerASCII(k).rfind("x-bz-info-", 0) != 0)
                continue;
            const auto value = percentDecode(v);
            if (!value)
                fail(400, "bad_request", fmt::format("{} is not properly percent-encoded", k));
            info[k.substr(10)] = *value;
        }
        ticket.fileInfo = checkFileInfo(info);
        if (auto hold = headerValue(headers, "X-Bz-File-Legal-Hold")) {
            if (*hold != "on" && *hold != "off")
                fail(400, "bad_request", "X-Bz-File-Legal-Hold must be on or off");
            if (!b.fileLock)
                fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
            ticket.legalHold = *hold;
        }
        const auto mode = headerValue(headers, "X-Bz-File-Retention-Mode");
        const auto until = headerValue(headers, "X-Bz-File-Retention-Retain-Until-Timestamp");
        // Mode and timestamp must come together or not at all.
        if (mode.has_value() != until.has_value())
            fail(400, "bad_request", "retention mode and retain-until timestamp go together");
        if (mode) {
            if (*mode != "governance" && *mode != "compliance")
                fail(400, "bad_request", "retention mode must be governance or compliance");
            if (!b.fileLock)
                fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
            ticket.retentionMode = *mode;
            try {
                ticket.retainUntil = std::stoll(*until);
            } catch (const std::exception&) {
                fail(400, "bad_request", "retain-until timestamp is not a number");
            }
        }
        // The header value must be exactly "AES256". Customer-key headers, checked next, replace
        // SSE-B2.
        if (headerValue(headers, "X-Bz-Server-Side-Encryption") == std::optional<std::string>("AES256"))
            ticket.sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
        if (auto md5 = customerKeyFromHeaders(headers)) {
            ticket.sse = sseC();
            ticket.sseKeyMd5 = *md5;
        }
        // Any custom upload timestamp header is rejected, whatever its value.
        if (headerValue(headers, "X-Bz-Custom-Upload-Timestamp"))
            fail(400, "bad_request", "custom upload timestamps are not enabled for this account");
    }
    // The token is marked busy only after every check passes, so a rejected request leaves it
    // free.
    t->busy = true;
    return ticket;
}

// For uploads that stop before finishUpload. A token no longer in m_tokens is ignored.
void Service::releaseUpload(const UploadTicket& ticket)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tokens.find(ticket.token);
    if (it != m_tokens.end())
        it->second.busy = false;
}

json Service::finishUpload(const UploadTicket& ticket, Content content, const std::string& sha1)
{
    // busy is cleared before any check, so a SHA1 mismatch below still frees the token.
    std::lock_guard lock(m_mutex);
    if (auto it = m_tokens.find(ticket.token); it != m_tokens.end())
        it->second.busy = false;
    // Every check mode except none compares the ticket's expectedSha1 with the SHA1 of the
    // received data.
    if (ticket.check != UploadTicket::Check::none && ticket.expectedSha1 != sha1)
        fail(400, "bad_request", "Sha1 did not match data received");
    // Data accepted without a check keeps its SHA1 behind an "unverified:" prefix.
    const std::string stored = ticket.check == UploadTicket::Check::none ? "unverified:" + sha1 : sha1;
    if (ticket.part) {
        auto v = versionById(ticket.fileId);
        // The file is checked again because it may have been finished or canceled while the part's
        // body was being read.
        if (!v || v->action != "start")
            fail(400, "bad_request", fmt::format("No active upload for: {}", ticket.fileId));
        Part p;
        p.number = ticket.partNumber;
        p.length = content.size();
        p.sha1 = stored;
        p.uploadTimestamp = now();
        p.content = std::move(content);
        // A second upload of the same part number replaces the earlier one.
        v->parts[p.number] = p;
        json out = {{"fileId", ticket.fileId}, {"partNumber", p.number}, {"contentLength", p.length},
                    {"contentSha1", p.sha1},    {"contentMd5", nullptr},  {"uploadTimestamp", p.uploadTimestamp}};
        if (!v->sse.is_null())
            out["serverSideEncryption"] = v->sse;
        return out;
    }
    Bucket& b = bucketById(ticket.bucketId);
    auto v = addVersion(b, ticket.fileName, "upload");
    v->contentLength = content.size();
    v->content = std::move(content);
    v->contentSha1 = stored;
    v->contentType = ticket.contentType;
    v->fileInfo = ticket.fileInfo;
    v->legalHold = ticket.legalHold;
    v->retentionMode = ticket.retentionMode;
    v->retainUntil = ticket.retainUntil;
    v->sse = ticket.sse;
    v->sseKeyMd5 = ticket.sseKeyMd5;
    applyBucketDefaults(b, *v);
    noteNewUpload(*v);
    const Key* key = nullptr;
    // The key is found again through the token; if the token or key is gone, fileJson gets a null
    // key.
    if (auto t = m_tokens.find(ticket.token); t != m_tokens.end())
        if (auto k = m_keys.find(t->second.keyId); k != m_keys.end())
            key = &k->second;
    return fileJson(*v, key);
}

}  // namespace b2emu
