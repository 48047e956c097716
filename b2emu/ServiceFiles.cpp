// File versions and their listing: the version store, b2_list_file_names/versions, unfinished large files
// and parts, b2_get_file_info, b2_delete_file_version, b2_hide_file, legal holds and retention.

#include "b2emu/Service.h"

#include "b2emu/Codec.h"
#include "b2emu/ServiceSupport.h"

#include <fmt/format.h>

#include <algorithm>

namespace b2emu {

// Keeps every file version of a bucket in two indexes that share the same objects: a per-bucket
// map ordered by (name, fileId), in which the newest version of a name comes first, and a flat map
// by fileId. addVersion inserts into both and eraseVersion removes from both. Listing walks the
// ordered map from a start key, folds names under a delimiter into folder rows, and collects one
// row past the limit to set the next cursor; listingText then writes that page as JSON text.
// Unfinished large files are versions whose action is "start" and are ordered by sequence number.
// Delete, hide, legal hold and retention calls look versions up by fileId and check bucket and
// name access before they change or remove anything.
std::string Service::newFileId(const std::string& bucketId, uint64_t& seqOut)
{
    // m_seq is shared by all buckets and is pre-incremented, so the first id uses 1. Seq 1 gives
    // the digits 0ffffffffffffffe and seq 2 gives 0ffffffffffffffd, which sorts earlier; seq 2
    // also gets the suffix _t0002.
    seqOut = ++m_seq;
    // Decreasing numbers so that (name, fileId) ascending lists the newest version of a name first.
    return fmt::format("4_z{}_f{:016x}_t{:04d}", bucketId, 0x0FFFFFFFFFFFFFFFull - seqOut, seqOut % 10000);
}

std::shared_ptr<FileVersion> Service::addVersion(Bucket& bucket, const std::string& name, const std::string& action)
{
    auto v = std::make_shared<FileVersion>();
    v->fileId = newFileId(bucket.id, v->seq);
    v->fileName = name;
    v->bucketId = bucket.id;
    v->accountId = bucket.accountId;
    v->action = action;
    v->uploadTimestamp = now();
    // An unfinished large file has no whole-file checksum yet, so it gets the literal "none".
    if (action == "start")
        v->contentSha1 = "none";
    if (action == "hide")
        v->contentType = "application/x-bz-hide-marker";
    // Both maps hold the same shared_ptr, so a change made through m_byId (such as a new legal
    // hold) shows up in listings too.
    m_files[bucket.id][{name, v->fileId}] = v;
    m_byId[v->fileId] = v;
    return v;
}

void Service::eraseVersion(const FileVersion& f)
{
    // The id is copied because the erases may drop the last owner of f, and after that f's fields
    // could no longer be read.
    const std::string id = f.fileId;
    m_files[f.bucketId].erase({f.fileName, id});
    m_byId.erase(id);
}

std::shared_ptr<FileVersion> Service::versionById(const std::string& fileId)
{
    // A malformed id is rejected with 400. A well-formed but unknown id returns nullptr, so each
    // caller picks its own error.
    if (!startsWith(fileId, "4_z"))
        fail(400, "bad_request", fmt::format("Invalid fileId: {}", fileId));
    auto it = m_byId.find(fileId);
    return it == m_byId.end() ? nullptr : it->second;
}

void Service::applyBucketDefaults(const Bucket& b, FileVersion& f) const
{
    // Defaults apply only on a file-lock bucket, only when the version has no mode of its own, and
    // only when the default's mode is not null.
    if (b.fileLock && !f.retentionMode && !b.defaultRetention.value("mode", json()).is_null()) {
        const auto& period = b.defaultRetention["period"];
        const int64_t n = period.value("duration", int64_t{0});
        // Years count as 365 days, and a missing unit means days. For example, duration 2 in years
        // gives 730, so the version is retained until the upload time plus 730 * kDay.
        const int64_t days = period.value("unit", "days") == "years" ? n * 365 : n;
        f.retentionMode = b.defaultRetention["mode"].get<std::string>();
        f.retainUntil = f.uploadTimestamp + days * kDay;
    }
    // The bucket's SSE default never replaces encryption already set on the version.
    if (f.sse.is_null() && b.defaultSse.value("mode", "none") == "SSE-B2")
        f.sse = {{"mode", "SSE-B2"}, {"algorithm", "AES256"}};
}

std::string Service::resolveContentType(const std::string& requested, const std::string& name) const
{
    // Only the value "b2/x-auto" asks for a guess. Any other type is stored exactly as given.
    if (requested != "b2/x-auto")
        return requested;
    const auto dot = name.rfind('.');
    // The dot must lie in the last path segment. "a.b/c" has a '/' after its dot and falls back to
    // octet-stream, while "x.JPG" looks up "jpg".
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
        auto it = mimeTypes().find(lowerASCII(name.substr(dot + 1)));
        if (it != mimeTypes().end())
            return it->second;
    }
    return "application/octet-stream";
}

void Service::checkFileName(const std::string& name) const
{
    // Both limits are in bytes, not characters.
    if (name.empty() || name.size() > 1024)
        fail(400, "bad_request", "File names must be 1 to 1024 bytes");
    if (!isValidUtf8(name))
        fail(400, "bad_request", "File names must be valid UTF-8");
    // Reading the bytes as unsigned keeps UTF-8 continuation bytes (128 and up) from passing the c
    // < 32 test as negative values.
    for (unsigned char c : name)
        if (c < 32 || c == 127)
            fail(400, "bad_request", "File names may not contain control characters");
}

json Service::checkFileInfo(const json& info) const
{
    if (!info.is_object())
        fail(400, "bad_request", "fileInfo must be an object");
    // The entry count is checked before any per-entry check.
    if (info.size() > 10)
        fail(400, "bad_request", "too many file info entries (at most 10)");
    json out = json::object();
    size_t bytes = 0;
    for (const auto& [k, v] : info.items()) {
        if (!v.is_string())
            fail(400, "bad_request", "file info values must be strings");
        if (k.empty() || k.size() > 50)
            fail(400, "bad_request", fmt::format("file info name too long: {}", k));
        for (char c : k)
            if (!isNameChar(c) && std::string_view("_.`~!#$%^&*'|+").find(c) == std::string_view::npos)
                fail(400, "bad_request", fmt::format("invalid character in file info name: {}", k));
        // Keys are stored lowercased. Two keys that differ only in case end up as one entry, with
        // the later one replacing the earlier, yet both still count toward the byte total.
        const std::string key = lowerASCII(k);
        // Names beginning with "b2-" are refused unless they appear in kReservedInfo.
        if (startsWith(key, "b2-") && !kReservedInfo.count(key))
            fail(400, "bad_request", fmt::format("file info name is reserved: {}", k));
        bytes += key.size() + v.get<std::string>().size();
        out[key] = v;
    }
    // The budget counts lowered key lengths plus value lengths. Ten entries of a 50-byte key with
    // a 650-byte value total exactly 7000 and pass; one more byte fails.
    if (bytes > 7000)
        fail(400, "bad_request", "file info is too large");
    return out;
}

json Service::fileJson(const FileVersion& f, const Key* key, const char* actionOverride) const
{
    // A null key means full visibility: both retention and legal hold are shown.
    const bool readRetention = !key || key->has("readFileRetentions");
    const bool readHold = !key || key->has("readFileLegalHolds");
    json out = {{"accountId", f.accountId},
                {"action", actionOverride ? actionOverride : f.action},
                {"bucketId", f.bucketId},
                {"contentLength", f.contentLength},
                {"contentSha1", f.contentSha1 ? json(*f.contentSha1) : json(nullptr)},
                {"contentMd5", nullptr},
                {"contentType", f.contentType ? json(*f.contentType) : json(nullptr)},
                {"fileId", f.fileId},
                {"fileInfo", f.fileInfo},
                {"fileName", f.fileName},
                {"uploadTimestamp", f.uploadTimestamp},
                {"replicationStatus", f.replicationStatus ? json(*f.replicationStatus) : json(nullptr)}};
    out["fileRetention"] = readRetention ? json{{"isClientAuthorizedToRead", true}, {"value", retentionValue(f)}}
                                         : json{{"isClientAuthorizedToRead", false}, {"value", nullptr}};
    out["legalHold"] = readHold ? json{{"isClientAuthorizedToRead", true},
                                       {"value", f.legalHold ? json(*f.legalHold) : json(nullptr)}}
                                : json{{"isClientAuthorizedToRead", false}, {"value", nullptr}};
    // serverSideEncryption is left out entirely, not written as null, when the version has none.
    if (!f.sse.is_null())
        out["serverSideEncryption"] = f.sse;
    return out;
}

namespace {

// What a listing row shows of a version, without its body or parts.
FileVersion listedCopy(const FileVersion& f)
{
    // Fields not copied here keep FileVersion's default values.
    FileVersion copy;
    copy.fileId = f.fileId;
    copy.fileName = f.fileName;
    copy.bucketId = f.bucketId;
    copy.accountId = f.accountId;
    copy.action = f.action;
    copy.contentLength = f.contentLength;
    copy.contentSha1 = f.contentSha1;
    copy.contentType = f.contentType;
    copy.fileInfo = f.fileInfo;
    copy.uploadTimestamp = f.uploadTimestamp;
    copy.retentionMode = f.retentionMode;
    copy.retainUntil = f.retainUntil;
    copy.legalHold = f.legalHold;
    copy.sse = f.sse;
    copy.replicationStatus = f.replicationStatus;
    return copy;
}

}  // namespace

// Builds one page for b2_list_file_names (versions false) or b2_list_file_versions (versions
// true). It returns rows and a cursor rather than JSON, so listingText can write the text.
Service::ListedPage Service::listFiles(const Key& key, const json& r, bool versions)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    auto bucketIt = m_buckets.find(bucketId);
    if (bucketIt == m_buckets.end() || bucketIt->second.accountId != key.accountId)
        fail(400, "invalid_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    const std::string prefix = optString(r, "prefix").value_or("");
    // The key's name prefix must itself be a prefix of the requested prefix.
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "prefix must lie inside the application key's name prefix");
    const auto delimiter = optString(r, "delimiter");
    if (delimiter && delimiter->size() != 1)
        fail(400, "bad_request", "delimiter must be a single character");
    const std::string startName = optString(r, "startFileName").value_or("");
    // startFileId is read only when listing versions.
    const auto startId = versions ? optString(r, "startFileId") : std::nullopt;
    if (startId && !r.contains("startFileName"))
        fail(400, "bad_request", "startFileId needs startFileName");
    // A maxFileCount of 0 falls back to the default of 100.
    int64_t max = optInt(r, "maxFileCount").value_or(100);
    if (max < 0)
        fail(400, "bad_request", "maxFileCount must not be negative");
    if (max > 10000)
        fail(400, "out_of_range", "maxFileCount must be at most 10000");
    if (max == 0)
        max = 100;

    const VersionMap& files = m_files[bucketId];
    struct Row {
        ListedPage::Row shown;
        std::string cursorName;
        std::optional<std::string> cursorId;
    };
    std::vector<Row> rows;

    // If startName sorts before the prefix, the walk starts at the prefix. For example, "a" with
    // prefix "photos/" starts at ("photos/", ""). An empty id sorts before every id, so all
    // versions of startName are included; with startFileId, the walk resumes at that exact
    // version.
    auto it = startName < prefix ? files.lower_bound({prefix, ""})
                                 : files.lower_bound({startName, startId.value_or("")});
    // The newest version that counts for a name in b2_list_file_names (unfinished large files do not).
    auto newestOf = [&](VersionMap::const_iterator from) {
        // Walks one name's versions from newest to oldest and skips unfinished uploads. The first
        // finished version may be a hide marker, so callers still check for "upload".
        for (auto i = from; i != files.end() && i->first.first == from->first.first; ++i)
            if (i->second->action != "start")
                return i;
        return files.end();
    };
    // The test `<= max` lets the loop collect max + 1 rows. The extra row only marks where the
    // next page begins.
    while (it != files.end() && static_cast<int64_t>(rows.size()) <= max) {
        const std::string& name = it->first.first;
        // Names sharing the prefix form one contiguous run in the sorted map, so the first name
        // outside that run ends the listing.
        if (!startsWith(name, prefix))
            break;
        if (delimiter) {
            // The search starts after the prefix, so delimiters inside the prefix do not fold.
            // With prefix "a/", delimiter "/" and the name "a/b/c", pos is 3 and the folder is
            // "a/b/".
            const auto pos = name.find(*delimiter, prefix.size());
            if (pos != std::string::npos) {
                const std::string folder = name.substr(0, pos + 1);
                const auto end = files.lower_bound({successor(folder), ""});
                // A version listing always shows the folder. A name listing shows it only if some
                // name under it has an upload as its newest finished version, so a folder whose
                // names are all hidden disappears.
                bool show = versions;
                for (auto i = it; !show && i != end; ++i) {
                    auto newest = newestOf(i);
                    show = newest != files.end() && newest->second->action == "upload";
                    // Skips the rest of this name's versions, so newestOf runs once per name.
                    while (std::next(i) != end && std::next(i)->first.first == i->first.first)
                        ++i;
                }
                if (show) {
                    json row = {{"accountId", key.accountId}, {"action", "folder"}, {"bucketId", bucketId},
                                {"contentLength", 0},         {"contentSha1", nullptr}, {"contentMd5", nullptr},
                                {"contentType", nullptr},     {"fileId", nullptr},      {"fileInfo", json::object()},
                                {"fileName", folder},         {"uploadTimestamp", 0}};
                    rows.push_back({{std::move(row), {}}, folder, std::nullopt});
                }
                // Jumping to end means all names under the folder yield at most one row.
                it = end;
                continue;
            }
        }
        if (versions) {
            // One row for each version, including unfinished starts and hide markers. The cursor
            // carries the exact fileId.
            rows.push_back({{std::nullopt, listedCopy(*it->second)}, name, it->second->fileId});
            ++it;
        } else {
            // One row for each name whose newest finished version is an upload. All of that name's
            // versions are then passed over.
            auto newest = newestOf(it);
            if (newest != files.end() && newest->second->action == "upload")
                rows.push_back({{std::nullopt, listedCopy(*newest->second)}, name, std::nullopt});
            while (it != files.end() && it->first.first == name)
                ++it;
        }
    }
    ListedPage page;
    page.key = key;
    page.versions = versions;
    // The extra row is dropped, and its name and id become the cursor, so the next call starts
    // exactly at it. With max 2, the third row collected supplies nextName.
    if (static_cast<int64_t>(rows.size()) > max) {
        page.nextName = rows.back().cursorName;
        page.nextId = rows.back().cursorId;
        rows.pop_back();
    }
    page.rows.reserve(rows.size());
    for (auto& row : rows)
        page.rows.push_back(std::move(row.shown));
    return page;
}

namespace {

// JSON text as nlohmann::json::dump writes it: UTF-8 as it is, the two-character escapes, other control
// characters as \u00xx.
void appendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

void appendOptional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        appendQuoted(out, *text);
    else
        out += "null";
}

}  // namespace

// The text of fileJson(...).dump() for every row, written directly: a page of 10,000 versions would otherwise be
// built as a tree of small objects only to be flattened again. Members in the order dump() sorts them.
std::string Service::listingText(const ListedPage& page) const
{
    // Unlike fileJson, a page always carries a key, so both capability checks always apply.
    const bool readRetention = page.key.has("readFileRetentions");
    const bool readHold = page.key.has("readFileLegalHolds");
    std::string out;
    out.reserve(256 + page.rows.size() * 640);
    out += "{\"files\":[";
    bool first = true;
    for (const auto& row : page.rows) {
        if (!first)
            out.push_back(',');
        first = false;
        if (row.folder) {
            // Folder rows are already JSON values and are dumped as they are.
            out += row.folder->dump();
            continue;
        }
        const FileVersion& f = row.file;
        out += "{\"accountId\":";
        appendQuoted(out, f.accountId);
        out += ",\"action\":";
        appendQuoted(out, f.action);
        out += ",\"bucketId\":";
        appendQuoted(out, f.bucketId);
        out += ",\"contentLength\":";
        out += std::to_string(f.contentLength);
        // contentMd5 comes before contentSha1 here to match dump's sorted member order.
        out += ",\"contentMd5\":null,\"contentSha1\":";
        appendOptional(out, f.contentSha1);
        out += ",\"contentType\":";
        appendOptional(out, f.contentType);
        out += ",\"fileId\":";
        appendQuoted(out, f.fileId);
        out += ",\"fileInfo\":";
        out += f.fileInfo.dump();
        out += ",\"fileName\":";
        appendQuoted(out, f.fileName);
        out += ",\"fileRetention\":";
        out += readRetention ? "{\"isClientAuthorizedToRead\":true,\"value\":" + retentionValue(f).dump() + "}"
                             : std::string("{\"isClientAuthorizedToRead\":false,\"value\":null}");
        out += ",\"legalHold\":";
        if (readHold) {
            out += "{\"isClientAuthorizedToRead\":true,\"value\":";
            appendOptional(out, f.legalHold);
            out += "}";
        } else {
            out += "{\"isClientAuthorizedToRead\":false,\"value\":null}";
        }
        out += ",\"replicationStatus\":";
        appendOptional(out, f.replicationStatus);
        // serverSideEncryption sits between replicationStatus and uploadTimestamp for the same
        // sorted order.
        if (!f.sse.is_null()) {
            out += ",\"serverSideEncryption\":";
            out += f.sse.dump();
        }
        out += ",\"uploadTimestamp\":";
        out += std::to_string(f.uploadTimestamp);
        out.push_back('}');
    }
    out += "]";
    // nextFileId appears only in version listings, and it comes before nextFileName
    // alphabetically.
    if (page.versions) {
        out += ",\"nextFileId\":";
        appendOptional(out, page.nextId);
    }
    out += ",\"nextFileName\":";
    appendOptional(out, page.nextName);
    out.push_back('}');
    return out;
}

// Lists unfinished large files in the order they were started, found by their sequence numbers.
json Service::listUnfinished(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    requireBucketAccess(key, bucketId);
    auto bucketIt = m_buckets.find(bucketId);
    if (bucketIt == m_buckets.end() || bucketIt->second.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    const std::string prefix = optString(r, "namePrefix").value_or("");
    if (key.namePrefix && !startsWith(prefix, *key.namePrefix))
        fail(401, "unauthorized", "namePrefix must lie inside the application key's name prefix");
    int64_t max = optInt(r, "maxFileCount").value_or(100);
    // 0 means the default of 100; otherwise the count must be 1 to 100.
    if (max < 0 || max > 100)
        fail(400, "bad_request", "maxFileCount must be between 1 and 100");
    if (max == 0)
        max = 100;
    uint64_t startSeq = 0;
    if (auto start = optString(r, "startFileId")) {
        auto v = versionById(*start);
        // The start is inclusive, since the filter below uses >=, so the page begins at the named
        // upload.
        if (v)
            startSeq = v->seq;
        else {
            // An ID that no longer exists still marks a place in the order of starting.
            const auto f = start->find("_f");
            if (f == std::string::npos)
                fail(400, "bad_request", fmt::format("Invalid fileId: {}", *start));
            // Recovers the sequence number from the 16 hex digits after "_f". For example,
            // 0ffffffffffffffd gives 0x0FFFFFFFFFFFFFFF - 0x0FFFFFFFFFFFFFFD = 2.
            startSeq = 0x0FFFFFFFFFFFFFFFull - std::stoull(start->substr(f + 2, 16), nullptr, 16);
        }
    }
    std::vector<std::shared_ptr<FileVersion>> found;
    // Scans every version of the bucket, because the map is ordered by name rather than by start
    // order.
    for (const auto& [k, v] : m_files[bucketId])
        if (v->action == "start" && v->seq >= startSeq && startsWith(v->fileName, prefix))
            found.push_back(v);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
    json list = json::array();
    json next = nullptr;
    for (const auto& v : found) {
        // The first match beyond max becomes nextFileId and is not returned.
        if (static_cast<int64_t>(list.size()) == max) {
            next = v->fileId;
            break;
        }
        list.push_back(fileJson(*v, &key));
    }
    return json{{"files", list}, {"nextFileId", next}};
}

json Service::listParts(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    // Only unfinished large files have parts to list.
    if (!v || v->action != "start")
        fail(400, "bad_request", fmt::format("No active upload for: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    const int64_t start = optInt(r, "startPartNumber").value_or(1);
    int64_t max = optInt(r, "maxPartCount").value_or(100);
    if (max < 0 || max > 1000)
        fail(400, "bad_request", "maxPartCount must be between 1 and 1000");
    if (max == 0)
        max = 100;
    json parts = json::array();
    json next = nullptr;
    // The start number is clamped to 0..100000 before the int cast. lower_bound includes that part
    // number itself.
    for (auto it = v->parts.lower_bound(static_cast<int>(std::clamp<int64_t>(start, 0, 100000)));
         it != v->parts.end(); ++it) {
        // nextPartNumber is the first part not returned.
        if (static_cast<int64_t>(parts.size()) == max) {
            next = it->first;
            break;
        }
        const Part& p = it->second;
        json pj = {{"fileId", fileId},           {"partNumber", p.number},   {"contentLength", p.length},
                   {"contentSha1", p.sha1},      {"contentMd5", nullptr},    {"uploadTimestamp", p.uploadTimestamp}};
        // Each part reports the encryption of its file.
        if (!v->sse.is_null())
            pj["serverSideEncryption"] = v->sse;
        parts.push_back(pj);
    }
    return json{{"parts", parts}, {"nextPartNumber", next}};
}

json Service::getFileInfo(const Key& key, const json& r)
{
    const std::string fileId = reqString(r, "fileId");
    auto v = versionById(fileId);
    // An unknown id gets 404 here, while a malformed id already got 400 from versionById.
    if (!v)
        fail(404, "not_found", fmt::format("File not present: {}", fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    return fileJson(*v, &key);
}

void Service::checkLocked(const FileVersion& f, const Key& key, bool bypass) const
{
    // A legal hold that is "on" always blocks, whatever bypass is asked for.
    const bool held = f.legalHold && *f.legalHold == "on";
    // Retention blocks only while retainUntil is in the future, so expired retention never blocks.
    const bool retained = f.retentionMode && f.retainUntil && *f.retainUntil > now();
    const bool governanceBypassed = bypass && key.has("bypassGovernance");
    // Compliance blocks in every case. Governance blocks unless bypass was both requested and
    // granted by the key.
    if (held || (retained && (*f.retentionMode == "compliance" || !governanceBypassed)))
        fail(401, "access_denied", "Access Denied");
}

json Service::deleteFileVersion(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const bool bypass = optBool(r, "bypassGovernance").value_or(false);
    // Asking for bypass needs the capability even when the version turns out not to be locked.
    if (bypass)
        requireCapability(key, "bypassGovernance");
    auto v = versionById(fileId);
    // The name must match the name stored with the fileId, or the version counts as absent.
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, v->fileName);
    // Only uploads are checked for locks, so hide markers and unfinished starts are deleted
    // regardless of holds or retention.
    if (v->action == "upload")
        checkLocked(*v, key, bypass);
    eraseVersion(*v);
    return json{{"fileId", fileId}, {"fileName", name}};
}

json Service::hideFile(const Key& key, const json& r)
{
    const std::string bucketId = reqString(r, "bucketId");
    const std::string name = reqString(r, "fileName");
    requireBucketAccess(key, bucketId);
    Bucket& b = bucketById(bucketId);
    if (b.accountId != key.accountId)
        fail(400, "bad_bucket_id", fmt::format("Invalid bucketId: {}", bucketId));
    checkFileName(name);
    requireNameAccess(key, name);
    const VersionMap& files = m_files[bucketId];
    std::shared_ptr<FileVersion> newest;
    // The first finished version of the name is its newest one; unfinished starts are skipped.
    for (auto it = files.lower_bound({name, ""}); it != files.end() && it->first.first == name; ++it)
        if (it->second->action != "start") {
            newest = it->second;
            break;
        }
    if (!newest)
        fail(400, "no_such_file", fmt::format("File not present: {}", name));
    // A name whose newest version is already a hide marker cannot be hidden again. Otherwise the
    // new marker becomes the newest version.
    if (newest->action == "hide")
        fail(400, "already_hidden", fmt::format("File already hidden: {}", name));
    return fileJson(*addVersion(b, name, "hide"), &key);
}

json Service::updateLegalHold(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const std::string hold = reqString(r, "legalHold");
    if (hold != "on" && hold != "off")
        fail(400, "bad_request", "legalHold must be on or off");
    auto v = versionById(fileId);
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, name);
    // Legal holds need a bucket with file lock enabled.
    if (!bucketById(v->bucketId).fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    // This changes the shared version object, so the lookup by id and the listings both see the
    // new value.
    v->legalHold = hold;
    return json{{"fileId", fileId}, {"fileName", name}, {"legalHold", hold}};
}

json Service::updateRetention(const Key& key, const json& r)
{
    const std::string name = reqString(r, "fileName");
    const std::string fileId = reqString(r, "fileId");
    const bool bypass = optBool(r, "bypassGovernance").value_or(false);
    auto retention = optJson(r, "fileRetention", json::value_t::object);
    if (!retention)
        fail(400, "bad_request", "required field fileRetention is missing");
    const auto mode = optString(*retention, "mode");
    const auto until = optInt(*retention, "retainUntilTimestamp");
    if (mode && *mode != "governance" && *mode != "compliance")
        fail(400, "bad_request", "retention mode must be governance or compliance");
    // The order matters: until is known to be present before the future check below dereferences
    // it.
    if (mode && !until)
        fail(400, "bad_request", "retainUntilTimestamp is required with a mode");
    if (mode && *until <= now())
        fail(400, "bad_request", "retainUntilTimestamp must be in the future");
    auto v = versionById(fileId);
    if (!v || v->fileName != name)
        fail(400, "file_not_present", fmt::format("File not present: {} {}", name, fileId));
    requireBucketAccess(key, v->bucketId);
    requireNameAccess(key, name);
    if (!bucketById(v->bucketId).fileLock)
        fail(400, "bucket_missing_file_lock", "The bucket is not file lock enabled");
    // The rules below apply only while the current retention is still active. Expired retention
    // can be changed freely.
    const bool active = v->retentionMode && v->retainUntil && *v->retainUntil > now();
    if (active) {
        // Removing the mode, or moving retainUntil earlier, counts as weakening. For example, a
        // current T and a new T - 1 is weakening.
        const bool weakening = !mode || (until && *until < *v->retainUntil);
        const bool mayBypass = bypass && key.has("bypassGovernance");
        // Compliance can be neither weakened nor switched to another mode. When mode is absent,
        // weakening is true, so *mode is never read.
        if (*v->retentionMode == "compliance" && (weakening || *mode != "compliance"))
            fail(403, "access_denied", "file is under compliance retention");
        // Governance can be extended or switched to compliance without bypass. Only weakening it
        // needs bypass.
        if (*v->retentionMode == "governance" && weakening && !mayBypass)
            fail(403, "access_denied", "bypassGovernance is needed to shorten or remove governance retention");
    }
    // A request without a mode clears retention, which the active check above allows only when
    // permitted.
    if (mode) {
        v->retentionMode = mode;
        v->retainUntil = until;
    } else {
        v->retentionMode.reset();
        v->retainUntil.reset();
    }
    return json{{"fileId", fileId}, {"fileName", name}, {"fileRetention", retentionValue(*v)}};
}

}  // namespace b2emu
