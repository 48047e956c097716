// S3 DeleteObjects on the emulator: AWS Signature Version 4 checks and the per-version deletes.

#include "b2emu/Codec.h"
#include "b2emu/Service.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <ctime>

namespace b2emu {

namespace {

// Thrown by s3fail anywhere inside s3DeleteObjects and caught at its end, where it becomes an XML
// error body with this status.
struct S3Error {
    int status;
    std::string code;
    std::string message;
};

[[noreturn]] void s3fail(int status, std::string code, std::string message)
{
    throw S3Error{status, std::move(code), std::move(message)};
}

std::string trim(std::string_view s)
{
    // Only spaces and tabs are trimmed. An all-blank string yields an empty string.
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos)
        return {};
    const auto b = s.find_last_not_of(" \t");
    return std::string(s.substr(a, b - a + 1));
}

// AWS canonical header value: trimmed, runs of blanks collapsed.
std::string canonicalValue(std::string_view v)
{
    std::string out;
    bool blank = false;
    for (char c : trim(v)) {
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty field.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const auto next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos)
            return out;
        pos = next + 1;
    }
}

std::string awsEncode(std::string_view s)
{
    return percentEncode(s, "-_.~");
}

// Each name and value is decoded, then re-encoded, so "a%20b" and an already-canonical form sign
// identically. Undecodable text is encoded as received, and empty items are dropped. Pairs sort by
// name, then value, so "b=2&a" becomes "a=&b=2".
std::string canonicalQuery(const std::string& raw)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!raw.empty()) {
        for (const auto& item : split(raw, '&')) {
            if (item.empty())
                continue;
            const auto eq = item.find('=');
            const std::string name = item.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
            pairs.emplace_back(awsEncode(percentDecode(name, false).value_or(name)),
                               awsEncode(percentDecode(value, false).value_or(value)));
        }
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [n, v] : pairs)
        out += (out.empty() ? "" : "&") + n + "=" + v;
    return out;
}

std::optional<int64_t> parseAmzDate(const std::string& s)
{
    // Only the 16-character compact form is accepted, with T at index 8 and Z at the end. The
    // result is UTC epoch milliseconds.
    if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z')
        return std::nullopt;
    std::tm tm{};
    try {
        tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
        tm.tm_mday = std::stoi(s.substr(6, 2));
        tm.tm_hour = std::stoi(s.substr(9, 2));
        tm.tm_min = std::stoi(s.substr(11, 2));
        tm.tm_sec = std::stoi(s.substr(13, 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::string errorDocument(const S3Error& e, const std::string& resource)
{
    // Each error document carries a freshly generated request id.
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
                       "<Resource>{}</Resource><RequestId>{}</RequestId></Error>",
                       xmlEscape(e.code), xmlEscape(e.message), xmlEscape(resource), randomHex(16));
}

}  // namespace

Service::S3Answer Service::s3DeleteObjects(const std::string& method, const std::string& rawPath,
                                           const std::string& rawQuery, const std::string& hostBucket,
                                           const HeaderList& headers, const std::string& body)
{
    // Header names match case-insensitively. Repeated headers are joined with commas after each
    // value is canonicalised, so this result can be used directly as a signed header's value.
    auto header = [&](std::string_view name) -> std::optional<std::string> {
        std::optional<std::string> out;
        for (const auto& [k, v] : headers)
            if (lowerASCII(k) == lowerASCII(name))
                out = out ? *out + "," + canonicalValue(v) : canonicalValue(v);
        return out;
    };
    try {
        // --- Signature Version 4 ---
        const auto auth = header("Authorization");
        if (!auth)
            s3fail(403, "AccessDenied", "Access Denied");
        const std::string scheme = "AWS4-HMAC-SHA256 ";
        if (auth->rfind(scheme, 0) != 0)
            s3fail(400, "InvalidArgument", "Unsupported Authorization Type");
        std::map<std::string, std::string> fields;
        // Fields are comma-separated after the scheme. Items without '=' are ignored, and a
        // repeated name keeps its last value.
        for (const auto& part : split(auth->substr(scheme.size()), ',')) {
            const std::string item = trim(part);
            const auto eq = item.find('=');
            if (eq != std::string::npos)
                fields[item.substr(0, eq)] = item.substr(eq + 1);
        }
        if (!fields.count("Credential") || !fields.count("SignedHeaders") || !fields.count("Signature"))
            s3fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
        const auto scope = split(fields["Credential"], '/');
        // The Credential has the form key id/date/region/s3/aws4_request. scope[0] is looked up as
        // the key and scope[1] is the signing date.
        if (scope.size() != 5 || scope[3] != "s3" || scope[4] != "aws4_request")
            s3fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; invalid credential");
        if (scope[2] != m_options.region)
            s3fail(400, "AuthorizationHeaderMalformed",
                   fmt::format("The authorization header is malformed; the region '{}' is wrong; expecting '{}'",
                               scope[2], m_options.region));
        const auto amzDate = header("x-amz-date");
        const auto signedAt = amzDate ? parseAmzDate(*amzDate) : std::nullopt;
        if (!signedAt)
            s3fail(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header");
        // The credential date must equal the first eight characters (the day) of x-amz-date.
        if (amzDate->substr(0, 8) != scope[1])
            s3fail(400, "AuthorizationHeaderMalformed",
                   "The authorization header is malformed; Invalid credential date. Date is not the same as X-Amz-Date.");
        const auto payloadHash = header("x-amz-content-sha256");
        if (!payloadHash)
            s3fail(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
        const auto signedNames = split(fields["SignedHeaders"], ';');
        if (std::find(signedNames.begin(), signedNames.end(), "host") == signedNames.end())
            s3fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; host must be signed");

        Key key;
        {
            // The lock is held only to copy the key. The signature is then computed unlocked from
            // that copy, and the mutex is taken again before the deletes.
            std::lock_guard lock(m_mutex);
            auto it = m_keys.find(scope[0]);
            // Master keys cannot sign S3 requests here and get the same reply as an unknown id.
            if (it == m_keys.end() || it->second.master)
                s3fail(403, "InvalidAccessKeyId", "The key ID you provided does not exist in our records.");
            if (it->second.expires && now() >= *it->second.expires)
                s3fail(403, "InvalidAccessKeyId", "The key ID you provided has expired.");
            key = it->second;
        }

        // Headers appear in the order SignedHeaders lists them. The path is used exactly as
        // received, and a signed header that is absent contributes an empty value.
        auto signatureFor = [&](const std::string& hostValue) {
            std::string canonicalHeaders;
            for (const auto& name : signedNames) {
                const std::string value = name == "host" ? hostValue : header(name).value_or("");
                canonicalHeaders += name + ":" + value + "\n";
            }
            const std::string canonicalRequest = method + "\n" + rawPath + "\n" + canonicalQuery(rawQuery) + "\n" +
                                                 canonicalHeaders + "\n" + fields["SignedHeaders"] + "\n" + *payloadHash;
            const std::string scopeText = fmt::format("{}/{}/s3/aws4_request", scope[1], scope[2]);
            const std::string toSign =
                "AWS4-HMAC-SHA256\n" + *amzDate + "\n" + scopeText + "\n" + sha256Hex(canonicalRequest);
            // The signing key is derived by chained HMACs over the date, region, service and
            // terminator, starting from "AWS4" plus the secret.
            std::string k = hmacSha256("AWS4" + key.secret, scope[1]);
            k = hmacSha256(k, scope[2]);
            k = hmacSha256(k, "s3");
            k = hmacSha256(k, "aws4_request");
            return toHex(hmacSha256(k, toSign));
        };
        const std::string host = header("host").value_or("");
        bool good = signatureFor(host) == fields["Signature"];
        // Signers for B2 sign the host without its port (B2 listens on 443); the emulator has a port of its own.
        if (!good && host.find(':') != std::string::npos)
            good = signatureFor(host.substr(0, host.rfind(':'))) == fields["Signature"];
        if (!good)
            s3fail(403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided.");
        // Clock skew is checked only after the signature matches. Up to 15 minutes either way is
        // allowed.
        if (std::llabs(*signedAt - now()) > 15 * 60 * 1000)
            s3fail(403, "RequestTimeTooSkewed",
                   "The difference between the request time and the server's time is too large.");
        // UNSIGNED-PAYLOAD skips the body check. Otherwise the hex hash is compared
        // case-insensitively.
        if (*payloadHash != "UNSIGNED-PAYLOAD" && lowerASCII(*payloadHash) != sha256Hex(body))
            s3fail(400, "XAmzContentSHA256Mismatch",
                   "The provided 'x-amz-content-sha256' header does not match what was computed.");

        // --- The request itself ---
        const std::string path = rawPath.size() > 1 && rawPath.back() == '/' ? rawPath.substr(0, rawPath.size() - 1)
                                                                             : rawPath;
        const auto query = split(rawQuery, '&');
        // The delete subresource counts only as a bare "delete" or "delete=", matched in the raw
        // query.
        const bool isDelete = std::any_of(query.begin(), query.end(),
                                          [](const std::string& q) { return q == "delete" || q == "delete="; });
        // Path style names the bucket as the path's only segment; virtual-hosted style names it in the host.
        const bool pathOk = hostBucket.empty() ? path.size() >= 2 && path.find('/', 1) == std::string::npos
                                               : path.empty() || path == "/";
        // Any other combination of method, query and path falls outside this handler and gets 501.
        if (method != "POST" || !isDelete || !pathOk)
            s3fail(501, "NotImplemented", "A header you provided implies functionality that is not implemented");
        // A path-style bucket name is percent-decoded. If decoding fails, the raw segment is used.
        const std::string bucketName =
            hostBucket.empty() ? percentDecode(path.substr(1), false).value_or(path.substr(1)) : hostBucket;
        // Any x-amz-checksum-* or x-amz-sdk-checksum-algorithm header rejects the whole request,
        // even though the signature already matched.
        for (const auto& [k, v] : headers)
            if (lowerASCII(k).rfind("x-amz-checksum-", 0) == 0 || lowerASCII(k) == "x-amz-sdk-checksum-algorithm")
                s3fail(400, "InvalidArgument",
                       fmt::format("Unsupported header '{}' received for this API call.", lowerASCII(k)));
        const auto md5 = header("Content-MD5");
        if (!md5)
            s3fail(400, "InvalidRequest", "Missing required header for this request: Content-MD5");
        const auto md5Bytes = base64Decode(*md5);
        // The header must decode to exactly 16 bytes, the size of an MD5 digest, before it is
        // compared with the body's digest.
        if (!md5Bytes || md5Bytes->size() != 16)
            s3fail(400, "InvalidDigest", "The Content-MD5 you specified was invalid.");
        if (*md5Bytes != md5Raw(body))
            s3fail(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");

        pugi::xml_document doc;
        if (!doc.load_buffer(body.data(), body.size()))
            s3fail(400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our "
                                        "published schema.");
        // Strips any namespace prefix, so "s3:Delete" and "Delete" are read alike.
        auto localName = [](const char* name) {
            std::string_view n(name);
            const auto colon = n.find(':');
            return colon == std::string_view::npos ? n : n.substr(colon + 1);
        };
        const pugi::xml_node root = doc.document_element();
        if (localName(root.name()) != "Delete")
            s3fail(400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our "
                                        "published schema.");
        bool quiet = false;
        struct Entry {
            std::string key;
            std::optional<std::string> versionId;
        };
        std::vector<Entry> entries;
        // Text, comments and unknown elements are ignored. Quiet is on only for the exact text
        // "true", and a later Quiet element overrides an earlier one.
        for (pugi::xml_node child : root.children()) {
            if (child.type() != pugi::node_element)
                continue;
            if (localName(child.name()) == "Quiet") {
                quiet = std::string_view(child.child_value()) == "true";
            } else if (localName(child.name()) == "Object") {
                Entry e;
                bool hasKey = false;
                for (pugi::xml_node field : child.children()) {
                    if (localName(field.name()) == "Key") {
                        e.key = field.child_value();
                        hasKey = true;
                    } else if (localName(field.name()) == "VersionId") {
                        e.versionId = field.child_value();
                    }
                }
                // One Object without a Key fails the whole request before anything is deleted. A
                // repeated Key or VersionId keeps the last one.
                if (!hasKey)
                    s3fail(400, "MalformedXML", "An object has no Key.");
                entries.push_back(std::move(e));
            }
        }
        // The request must name between 1 and 1000 objects.
        if (entries.empty() || entries.size() > 1000)
            s3fail(400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our "
                                        "published schema.");
        const bool bypass = lowerASCII(header("x-amz-bypass-governance-retention").value_or("")) == "true";

        std::lock_guard lock(m_mutex);
        Bucket* bucket = nullptr;
        // The bucket is looked up by name among all accounts. The ownership check below then
        // limits the key to its own account.
        for (auto& [id, b] : m_buckets)
            if (b.name == bucketName)
                bucket = &b;
        if (!bucket)
            s3fail(404, "NoSuchBucket", "The specified bucket does not exist");
        // The key's account must own the bucket. If the key is limited to certain buckets, this
        // bucket must be among them.
        if (bucket->accountId != key.accountId ||
            (key.bucketIds &&
             std::find(key.bucketIds->begin(), key.bucketIds->end(), bucket->id) == key.bucketIds->end()))
            s3fail(403, "AccessDenied", "Access Denied");
        if (const auto owner = header("x-amz-expected-bucket-owner"); owner && *owner != bucket->accountId)
            s3fail(403, "AccessDenied", "Access Denied");
        if (!bucket->s3)
            s3fail(403, "AccessDenied", "This bucket cannot be reached through the S3-compatible API");

        std::string results;
        // Each object is judged on its own. Errors do not stop later objects, and results are
        // written in request order.
        for (const Entry& e : entries) {
            const std::string keyXml = "<Key>" + xmlEscape(e.key) + "</Key>";
            const std::string versionXml = e.versionId ? "<VersionId>" + xmlEscape(*e.versionId) + "</VersionId>" : "";
            auto error = [&](const std::string& code, const std::string& message) {
                results += "<Error>" + keyXml + versionXml + "<Code>" + code + "</Code><Message>" + xmlEscape(message) +
                           "</Message></Error>";
            };
            // Quiet mode drops only Deleted entries; Error entries are always reported.
            auto deleted = [&](const std::string& extra) {
                if (!quiet)
                    results += "<Deleted>" + keyXml + versionXml + extra + "</Deleted>";
            };
            // A key limited to a name prefix gets a per-object AccessDenied for names outside it.
            if (key.namePrefix && e.key.rfind(*key.namePrefix, 0) != 0) {
                error("AccessDenied", "Access Denied");
                continue;
            }
            if (e.versionId) {
                // A version id without the "4_z" start gets NoSuchVersion without a lookup.
                if (e.versionId->rfind("4_z", 0) != 0) {
                    error("NoSuchVersion", "Invalid version id specified");
                    continue;
                }
                if (!key.has("deleteFiles")) {
                    error("AccessDenied", "Access Denied");
                    continue;
                }
                // An unknown id, or one that belongs to another bucket or file name, is reported
                // as Deleted, so repeating a delete succeeds.
                auto it = m_byId.find(*e.versionId);
                if (it == m_byId.end() || it->second->bucketId != bucket->id || it->second->fileName != e.key) {
                    deleted("");
                    continue;
                }
                const auto v = it->second;
                // Only upload versions go through checkLocked, with the request's bypass flag.
                // Hide markers and other actions are removed without a lock check.
                if (v->action == "upload") {
                    try {
                        checkLocked(*v, key, bypass);
                    } catch (const ApiError&) {
                        error("AccessDenied", "Access Denied");
                        continue;
                    }
                }
                // Deleting a hide version reports it as a delete marker, echoing the requested id.
                const bool marker = v->action == "hide";
                eraseVersion(*v);
                deleted(marker ? "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>" + xmlEscape(*e.versionId) +
                                     "</DeleteMarkerVersionId>"
                               : "");
            } else {
                // Without a version id, the delete adds a hide marker, which needs writeFiles
                // rather than deleteFiles.
                if (!key.has("writeFiles")) {
                    error("AccessDenied", "Access Denied");
                    continue;
                }
                const VersionMap& files = m_files[bucket->id];
                std::shared_ptr<FileVersion> newest;
                // This scans this name's entries from lower_bound and takes the first, in map
                // order, whose action is not "start", so unfinished large files are passed over.
                for (auto it = files.lower_bound({e.key, ""}); it != files.end() && it->first.first == e.key; ++it)
                    if (it->second->action != "start") {
                        newest = it->second;
                        break;
                    }
                // When nothing is visible, either no version exists or a hide marker is already
                // first, so no further marker is added and Deleted is still reported.
                if (!newest || newest->action == "hide") {
                    deleted("");
                    continue;
                }
                // The new hide marker's file id is returned as the DeleteMarkerVersionId.
                auto marker = addVersion(*bucket, e.key, "hide");
                deleted("<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>" + marker->fileId +
                        "</DeleteMarkerVersionId>");
            }
        }
        return {200, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                     "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                         results + "</DeleteResult>"};
    } catch (const S3Error& e) {
        // Every failure before or during the deletes returns a single error document whose
        // resource is the raw request path. Deletes already made before a failure stay in place.
        return {e.status, errorDocument(e, rawPath)};
    }
}

}  // namespace b2emu
