// The JSON file operations of B2Client: listings, single files, large-file
// primitives and download authorizations.

#include "Nuvelo/core/B2Client.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Error.h"
#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

using nlohmann::json;

namespace {

void putIf(json& body, const char* key, const std::optional<std::string>& value)
{
    if (value)
        body[key] = *value;
}

json infoObject(const B2FileInfo& info)
{
    json j = json::object();
    for (const auto& [k, v] : info)
        j[k] = v;
    return j;
}

} // namespace

// ---- listings

B2FileListPage B2Client::listFileNames(const std::string& bucketID, const std::optional<std::string>& startFileName,
                                       std::int64_t maxFileCount, const std::optional<std::string>& prefix,
                                       const std::optional<std::string>& delimiter, std::stop_token stop)
{
    json body = {{"bucketId", bucketID}, {"maxFileCount", maxFileCount}};
    putIf(body, "startFileName", startFileName);
    putIf(body, "prefix", prefix);
    putIf(body, "delimiter", delimiter);
    return callJSON<B2FileListPage>("b2_list_file_names", body, stop);
}

B2FileListPage B2Client::listFileVersions(const std::string& bucketID,
                                          const std::optional<std::string>& startFileName,
                                          const std::optional<std::string>& startFileID, std::int64_t maxFileCount,
                                          const std::optional<std::string>& prefix,
                                          const std::optional<std::string>& delimiter, std::stop_token stop)
{
    json body = {{"bucketId", bucketID}, {"maxFileCount", maxFileCount}};
    putIf(body, "startFileName", startFileName);
    putIf(body, "startFileId", startFileID);
    putIf(body, "prefix", prefix);
    putIf(body, "delimiter", delimiter);
    return callJSON<B2FileListPage>("b2_list_file_versions", body, stop);
}

namespace {

// Where the next page starts: a file name (and for versions a file ID), for unfinished large files an ID, for
// parts a part number.
struct PageCursor {
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::int64_t> number;
    friend bool operator==(const PageCursor&, const PageCursor&) = default;
};

void skipSpaceBack(std::string_view text, std::size_t& end)
{
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
}

// The JSON text that ends just before `end` if it is a string (its opening quote is the first one walking back
// that no odd run of backslashes escapes); moves `end` to its start.
std::optional<std::string> stringBack(std::string_view text, std::size_t& end)
{
    if (end < 2 || text[end - 1] != '"')
        return std::nullopt;
    for (std::size_t i = end - 1; i-- > 0;) {
        if (text[i] != '"')
            continue;
        std::size_t slashes = 0;
        while (i - slashes > 0 && text[i - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 != 0)
            continue;
        try {
            auto value = nlohmann::json::parse(text.substr(i, end - i)).get<std::string>();
            end = i;
            return value;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The whole number (at most 18 digits, no sign) that ends just before `end`; moves `end` to its start.
std::optional<std::string> numberBack(std::string_view text, std::size_t& end)
{
    std::size_t start = end;
    while (start > 0 && end - start < 19 && text[start - 1] >= '0' && text[start - 1] <= '9')
        --start;
    if (start == end || end - start > 18 || (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9'))
        return std::nullopt;
    std::string digits(text.substr(start, end - start));
    end = start;
    return digits;
}

// The last members of the answer's object whose values are texts, whole numbers (kept as their digits) or null,
// read from its end, last first. B2 writes the cursors of a listing page last, so they are known as soon as the
// body has arrived, before the page is decoded. Only a guess: the decoded page decides.
std::vector<std::pair<std::string, std::optional<std::string>>> trailingMembers(std::string_view text)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> members;
    std::size_t end = text.size();
    skipSpaceBack(text, end);
    if (end == 0 || text[end - 1] != '}')
        return members;
    --end;
    while (members.size() < 3) {
        skipSpaceBack(text, end);
        std::optional<std::string> value;
        if (end >= 4 && text.substr(end - 4, 4) == "null") {
            end -= 4;
        } else if (end > 0 && text[end - 1] == '"') {
            value = stringBack(text, end);
            if (!value)
                break;
        } else {
            value = numberBack(text, end);
            if (!value)
                break;
        }
        skipSpaceBack(text, end);
        if (end == 0 || text[end - 1] != ':')
            break;
        --end;
        skipSpaceBack(text, end);
        auto key = stringBack(text, end);
        if (!key)
            break;
        members.emplace_back(std::move(*key), std::move(value));
        skipSpaceBack(text, end);
        if (end == 0 || text[end - 1] != ',')
            break;
        --end;
    }
    return members;
}

// The next page's start as the end of the answer tells it: nothing when the end does not say (the page decides
// after decoding), an empty optional inside when it says the listing ends. With `numberKey` the cursor is that
// member's whole number (the parts listing); else the name, and the ID beside it when there is one.
std::optional<std::optional<PageCursor>> guessNext(std::string_view body, const char* nameKey, const char* idKey,
                                                   const char* numberKey = nullptr)
{
    const auto members = trailingMembers(body);
    auto find = [&](const char* key) -> const std::pair<std::string, std::optional<std::string>>* {
        for (const auto& member : members)
            if (member.first == key)
                return &member;
        return nullptr;
    };
    PageCursor cursor;
    const auto* decisive = find(numberKey ? numberKey : nameKey ? nameKey : idKey);
    if (!decisive)
        return std::nullopt;
    if (!decisive->second)
        return std::optional<PageCursor>();
    if (numberKey) {
        const std::string& digits = *decisive->second;
        if (digits.empty() || digits.front() < '0' || digits.front() > '9')
            return std::nullopt;
        cursor.number = std::stoll(digits);
    } else if (nameKey) {
        cursor.name = decisive->second;
        if (idKey)
            if (const auto* id = find(idKey))
                cursor.id = id->second;
    } else {
        cursor.id = decisive->second;
    }
    return std::optional<PageCursor>(std::move(cursor));
}

// One page request sent ahead while the previous page is decoded. Its stop follows the walk's; dropping it stops
// the request and waits for it to end.
class PageAhead {
public:
    PageAhead(const std::shared_ptr<B2Client>& client, std::string operation, nlohmann::json request,
              PageCursor cursor, std::stop_token walkStop)
        : m_cursor(std::move(cursor)), m_forward(walkStop, Forward{&m_source})
    {
        m_body = std::async(std::launch::async, [client, operation = std::move(operation),
                                                 request = std::move(request), stop = m_source.get_token()] {
            return client->postJSON(operation, request, stop).body;
        });
    }
    ~PageAhead()
    {
        m_source.request_stop();
        if (m_body.valid())
            m_body.wait();
    }
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    const PageCursor& cursor() const { return m_cursor; }
    // The answer's body, or the pipeline's error.
    std::string take() { return m_body.get(); }

private:
    struct Forward {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    PageCursor m_cursor;
    std::stop_source m_source;
    std::stop_callback<Forward> m_forward;
    std::future<std::string> m_body;
};

// The page walk of the listing streams. Page N+1 is requested as soon as page N's body has arrived (its cursor
// read from the body's end) and travels while page N is decoded and handed over; never more than one page ahead,
// and the stream's bounded queue keeps a slow consumer from piling up pages. When the decoded page disagrees with
// the guess, the request ahead is dropped and the page the decoded cursor names is requested.
// `decode(body)` makes the page of an answer.
template <class Page, class MakeRequest, class NextOf, class Deliver, class Decode>
void walkPages(const std::shared_ptr<B2Client>& client, const std::string& operation, MakeRequest makeRequest,
               const char* nameKey, const char* idKey, NextOf nextOf, std::stop_token stop, Deliver deliver,
               const char* numberKey, Decode decode)
{
    std::string body = client->postJSON(operation, makeRequest(PageCursor{}), stop).body;
    while (true) {
        std::unique_ptr<PageAhead> ahead;
        if (auto guess = guessNext(body, nameKey, idKey, numberKey); guess && *guess && !stop.stop_requested())
            ahead = std::make_unique<PageAhead>(client, operation, makeRequest(**guess), std::move(**guess), stop);
        Page page = decode(std::string_view(body));
        const std::optional<PageCursor> next = nextOf(page);
        std::string().swap(body);
        deliver(std::move(page));
        if (!next || stop.stop_requested())
            return;
        if (ahead && ahead->cursor() == *next) {
            body = ahead->take();
        } else {
            ahead.reset();
            body = client->postJSON(operation, makeRequest(*next), stop).body;
        }
    }
}

template <class Page, class MakeRequest, class NextOf, class Deliver>
void walkPages(const std::shared_ptr<B2Client>& client, const std::string& operation, MakeRequest makeRequest,
               const char* nameKey, const char* idKey, NextOf nextOf, std::stop_token stop, Deliver deliver,
               const char* numberKey = nullptr)
{
    walkPages<Page>(client, operation, makeRequest, nameKey, idKey, nextOf, stop, deliver, numberKey,
                    [&operation](std::string_view body) { return B2Client::decodeAnswer<Page>(operation, body); });
}

// A listing stream holds about two pages: the one being read and the one handed over after it.
std::size_t streamCapacity(std::int64_t pageSize)
{
    return static_cast<std::size_t>(std::clamp<std::int64_t>(pageSize, 1, 10'000));
}

} // namespace

B2Stream<B2FileVersion> B2Client::allFileNames(const std::string& bucketID, const std::optional<std::string>& prefix,
                                               const std::optional<std::string>& delimiter, std::int64_t pageSize)
{
    auto self = shared_from_this();
    return B2Stream<B2FileVersion>(
        [self, bucketID, prefix, delimiter, pageSize](std::stop_token stop, B2Stream<B2FileVersion>::Sink& sink) {
            auto request = [&](const PageCursor& cursor) {
                json body = {{"bucketId", bucketID}, {"maxFileCount", pageSize}};
                putIf(body, "startFileName", cursor.name);
                putIf(body, "prefix", prefix);
                putIf(body, "delimiter", delimiter);
                return body;
            };
            auto next = [](const B2FileListPage& page) -> std::optional<PageCursor> {
                if (!page.nextFileName)
                    return std::nullopt;
                return PageCursor{page.nextFileName, std::nullopt, std::nullopt};
            };
            walkPages<B2FileListPage>(self, "b2_list_file_names", request, "nextFileName", nullptr, next, stop,
                                      [&](B2FileListPage&& page) { sink.push(std::move(page.files)); });
        },
        streamCapacity(pageSize));
}

namespace {

// The versions walk of allFileVersions and fileVersionPages; `deliver` takes each decoded page.
template <class Deliver>
void walkVersionPages(const std::shared_ptr<B2Client>& client, const std::string& bucketID,
                      const std::optional<std::string>& prefix, const std::optional<std::string>& delimiter,
                      std::int64_t pageSize, std::stop_token stop, Deliver deliver,
                      const std::function<void(const B2FileVersion&)>& look = {})
{
    auto request = [&](const PageCursor& cursor) {
        json body = {{"bucketId", bucketID}, {"maxFileCount", pageSize}};
        putIf(body, "startFileName", cursor.name);
        putIf(body, "startFileId", cursor.id);
        putIf(body, "prefix", prefix);
        putIf(body, "delimiter", delimiter);
        return body;
    };
    auto next = [](const B2FileListPage& page) -> std::optional<PageCursor> {
        if (!page.nextFileName)
            return std::nullopt;
        return PageCursor{page.nextFileName, page.nextFileID, std::nullopt};
    };
    const std::string operation = "b2_list_file_versions";
    walkPages<B2FileListPage>(client, operation, request, "nextFileName", "nextFileId", next, stop, deliver, nullptr,
                              [&](std::string_view body) {
                                  return B2Client::decodeAnswer<B2FileListPage>(operation, body, look);
                              });
}

} // namespace

B2Stream<B2FileVersion> B2Client::allFileVersions(const std::string& bucketID,
                                                  const std::optional<std::string>& prefix,
                                                  const std::optional<std::string>& delimiter, std::int64_t pageSize)
{
    auto self = shared_from_this();
    return B2Stream<B2FileVersion>(
        [self, bucketID, prefix, delimiter, pageSize](std::stop_token stop, B2Stream<B2FileVersion>::Sink& sink) {
            walkVersionPages(self, bucketID, prefix, delimiter, pageSize, stop,
                             [&](B2FileListPage&& page) { sink.push(std::move(page.files)); });
        },
        streamCapacity(pageSize));
}

B2Stream<B2FileListPage> B2Client::fileVersionPages(const std::string& bucketID,
                                                    const std::optional<std::string>& prefix,
                                                    const std::optional<std::string>& delimiter, std::int64_t pageSize,
                                                    std::function<void(const B2FileVersion&)> look)
{
    auto self = shared_from_this();
    return B2Stream<B2FileListPage>(
        [self, bucketID, prefix, delimiter, pageSize, look = std::move(look)](std::stop_token stop,
                                                                             B2Stream<B2FileListPage>::Sink& sink) {
            // The look is the owner's code and may touch what the owner frees once the stream is gone.
            std::function<void(const B2FileVersion&)> guardedLook;
            if (look)
                guardedLook = [&](const B2FileVersion& version) { sink.call([&] { look(version); }); };
            walkVersionPages(
                self, bucketID, prefix, delimiter, pageSize, stop,
                [&](B2FileListPage&& page) { sink.push(std::move(page)); }, guardedLook);
        },
        1);
}

// ---- single files

B2FileVersion B2Client::getFileInfo(const std::string& fileID, std::stop_token stop)
{
    return callJSON<B2FileVersion>("b2_get_file_info", json{{"fileId", fileID}}, stop);
}

B2DeletedFileVersion B2Client::deleteFileVersion(const std::string& fileID, const std::string& fileName,
                                                 bool bypassGovernance, std::stop_token stop)
{
    json body = {{"fileId", fileID}, {"fileName", fileName}};
    if (bypassGovernance)
        body["bypassGovernance"] = true;
    // B2 answers file_not_present when it holds no version of this ID and name.
    return callChange<B2DeletedFileVersion>(
        "b2_delete_file_version", body, [](const B2APIError& refusal) { return refusal.code == "file_not_present"; },
        [&](const B2APIError&) -> std::optional<B2DeletedFileVersion> { return B2DeletedFileVersion{fileID, fileName}; },
        stop);
}

B2FileVersion B2Client::hideFile(const std::string& bucketID, const std::string& fileName, std::stop_token stop)
{
    // B2 answers already_hidden when the name's newest version is a hide marker: after a lost answer, the state
    // asked for. It is read only then, so that a hide is one request.
    return callChange<B2FileVersion>(
        "b2_hide_file", json{{"bucketId", bucketID}, {"fileName", fileName}},
        [](const B2APIError& refusal) { return refusal.code == "already_hidden"; },
        [&](const B2APIError&) -> std::optional<B2FileVersion> {
            if (!authorization(stop).storage.allowed.capabilities.contains(B2Capability::listFiles))
                return std::nullopt;
            std::optional<B2FileVersion> newest;
            if (!readNewestVersion(bucketID, fileName, newest, stop) || !newest || !newest->isHideMarker())
                return std::nullopt;
            return newest;
        },
        stop);
}

bool B2Client::readNewestVersion(const std::string& bucketID, const std::string& fileName,
                                 std::optional<B2FileVersion>& newest, std::stop_token stop)
{
    // Unfinished large files are listed among the name's versions but never hide it or are hidden.
    constexpr std::int64_t pageSize = 10;
    const B2FileListPage page = listFileVersions(bucketID, fileName, std::nullopt, pageSize, fileName, std::nullopt, stop);
    for (const B2FileVersion& version : page.files) {
        if (version.fileName != fileName)
            break;
        if (version.action.rawValue != "start") {
            newest = version;
            return true;
        }
    }
    newest.reset();
    // A full page of the name's unfinished uploads leaves its newest version unread.
    return !(page.nextFileName && *page.nextFileName == fileName);
}

B2LegalHoldResult B2Client::updateLegalHold(const std::string& fileID, const std::string& fileName, bool on,
                                            std::stop_token stop)
{
    json body = {{"fileId", fileID}, {"fileName", fileName}, {"legalHold", on ? "on" : "off"}};
    return callJSON<B2LegalHoldResult>("b2_update_file_legal_hold", body, stop);
}

B2FileVersion B2Client::copyFile(const std::string& sourceFileID, const std::string& newFileName,
                                 const std::optional<std::string>& destinationBucketID,
                                 const std::optional<B2InclusiveRange>& range, const B2CopyMetadata& metadata,
                                 std::stop_token stop)
{
    json body = {{"sourceFileId", sourceFileID}, {"fileName", newFileName}};
    putIf(body, "destinationBucketId", destinationBucketID);
    if (range)
        body["range"] = byteRangeText(range->first, range->last);
    if (auto replace = std::get_if<B2CopyMetadata::Replace>(&metadata.value)) {
        checkUploadHeaderInputs(replace->contentType, replace->fileInfo);
        body["metadataDirective"] = "REPLACE";
        body["contentType"] = replace->contentType;
        body["fileInfo"] = infoObject(replace->fileInfo);
    } else {
        body["metadataDirective"] = "COPY";
    }
    return callJSON<B2FileVersion>("b2_copy_file", body, stop);
}

// ---- large-file primitives

B2FileVersion B2Client::startLargeFile(const std::string& bucketID, const std::string& fileName,
                                       const std::string& contentType, const B2FileInfo& fileInfo,
                                       std::stop_token stop)
{
    checkUploadHeaderInputs(contentType, fileInfo);
    json body = {{"bucketId", bucketID}, {"fileName", fileName}, {"contentType", contentType},
                 {"fileInfo", infoObject(fileInfo)}};
    return callJSON<B2FileVersion>("b2_start_large_file", body, stop);
}

B2FileVersion B2Client::finishLargeFile(const std::string& largeFileID, const std::vector<std::string>& partSHA1s,
                                        std::stop_token stop)
{
    json body = {{"fileId", largeFileID}, {"partSha1Array", json::array()}};
    for (const auto& sha : partSHA1s)
        body["partSha1Array"].push_back(sha);
    // B2 answers 400 bad_request for a file it no longer holds unfinished, as for any other fault of the
    // request: only the file ID now held finished was finished.
    return callChange<B2FileVersion>(
        "b2_finish_large_file", body,
        [](const B2APIError& refusal) { return refusal.status == 400 && refusal.code == "bad_request"; },
        [&](const B2APIError&) -> std::optional<B2FileVersion> {
            if (!authorization(stop).storage.allowed.capabilities.contains(B2Capability::readFiles))
                return std::nullopt;
            std::optional<B2FileVersion> held = readFileVersion(largeFileID, stop);
            if (!held || held->fileID != largeFileID || held->action != B2FileAction::upload)
                return std::nullopt;
            return held;
        },
        stop);
}

B2CancelledLargeFile B2Client::cancelLargeFile(const std::string& largeFileID, std::stop_token stop)
{
    // B2 answers 400 bad_request for an upload it no longer holds unfinished (cancelled, finished, never
    // started), as for any other fault of the request: only a file ID B2 no longer knows at all was cancelled.
    return callChange<B2CancelledLargeFile>(
        "b2_cancel_large_file", json{{"fileId", largeFileID}},
        [](const B2APIError& refusal) { return refusal.status == 400 && refusal.code == "bad_request"; },
        [&](const B2APIError&) -> std::optional<B2CancelledLargeFile> {
            const B2Authorization auth = authorization(stop);
            if (!auth.storage.allowed.capabilities.contains(B2Capability::readFiles)
                || readFileVersion(largeFileID, stop).has_value())
                return std::nullopt;
            B2CancelledLargeFile gone;
            gone.fileID = largeFileID;
            gone.accountID = auth.accountID;
            return gone;
        },
        stop);
}

std::optional<B2FileVersion> B2Client::readFileVersion(const std::string& fileID, std::stop_token stop)
{
    // B2 answers 404 not_found for a file ID it does not hold; that answer is the one looked for, not a failure.
    const std::string body = json{{"fileId", fileID}}.dump();
    const B2DataResult answer = send(
        "b2_get_file_info", m_retryPolicy.maxAttempts,
        [](int status) { return isSuccessStatus(status) || status == 404; },
        [&](const B2Authorization& authorization) {
            return makeJSONRequest(authorization, apiVersion, "b2_get_file_info", body);
        },
        stop);
    if (isSuccessStatus(answer.response.status))
        return decodeAnswer<B2FileVersion>("b2_get_file_info", answer.body);
    const B2APIError refusal = decodeAPIError(answer.body, answer.response.status);
    if (refusal.code == "not_found")
        return std::nullopt;
    throw B2Error::api(refusal);
}

void B2Client::cancelLargeFileQuietly(const std::string& largeFileID) noexcept
{
    // A fresh token: the caller's may be the very stop that led here, and the
    // unfinished file would otherwise stay (and be billed).
    try {
        cancelLargeFile(largeFileID, std::stop_token{});
    } catch (...) {
    }
}

B2UploadPartTarget B2Client::getUploadPartURL(const std::string& largeFileID, std::stop_token stop)
{
    return callJSON<B2UploadPartTarget>("b2_get_upload_part_url", json{{"fileId", largeFileID}}, stop);
}

B2Part B2Client::copyLargeFilePart(const std::string& largeFileID, int partNumber, const std::string& sourceFileID,
                                   const std::optional<B2InclusiveRange>& range, std::stop_token stop)
{
    json body = {{"sourceFileId", sourceFileID}, {"largeFileId", largeFileID}, {"partNumber", partNumber}};
    if (range)
        body["range"] = byteRangeText(range->first, range->last);
    return callJSON<B2Part>("b2_copy_part", body, stop);
}

B2PartsPage B2Client::listParts(const std::string& largeFileID, const std::optional<int>& startPartNumber,
                                int maxPartCount, std::stop_token stop)
{
    json body = {{"fileId", largeFileID}, {"maxPartCount", maxPartCount}};
    if (startPartNumber)
        body["startPartNumber"] = *startPartNumber;
    return callJSON<B2PartsPage>("b2_list_parts", body, stop);
}

B2Stream<B2Part> B2Client::allParts(const std::string& largeFileID, int pageSize)
{
    auto self = shared_from_this();
    const int maxPartCount = std::clamp(pageSize, 1, 1000);
    return B2Stream<B2Part>(
        [self, largeFileID, maxPartCount](std::stop_token stop, B2Stream<B2Part>::Sink& sink) {
            auto request = [&](const PageCursor& cursor) {
                json body = {{"fileId", largeFileID}, {"maxPartCount", maxPartCount}};
                if (cursor.number)
                    body["startPartNumber"] = *cursor.number;
                return body;
            };
            auto next = [](const B2PartsPage& page) -> std::optional<PageCursor> {
                if (!page.nextPartNumber)
                    return std::nullopt;
                return PageCursor{std::nullopt, std::nullopt, *page.nextPartNumber};
            };
            walkPages<B2PartsPage>(
                self, "b2_list_parts", request, nullptr, nullptr, next, stop,
                [&](B2PartsPage&& page) { sink.push(std::move(page.parts)); }, "nextPartNumber");
        },
        streamCapacity(maxPartCount));
}

B2UnfinishedLargeFilesPage B2Client::listUnfinishedLargeFiles(const std::string& bucketID,
                                                              const std::optional<std::string>& namePrefix,
                                                              const std::optional<std::string>& startFileID,
                                                              int maxFileCount, std::stop_token stop)
{
    json body = {{"bucketId", bucketID}, {"maxFileCount", std::min(maxFileCount, 100)}};
    putIf(body, "namePrefix", namePrefix);
    putIf(body, "startFileId", startFileID);
    return callJSON<B2UnfinishedLargeFilesPage>("b2_list_unfinished_large_files", body, stop);
}

B2Stream<B2FileVersion> B2Client::unfinishedLargeFiles(const std::string& bucketID,
                                                       const std::optional<std::string>& namePrefix)
{
    auto self = shared_from_this();
    return B2Stream<B2FileVersion>(
        [self, bucketID, namePrefix](std::stop_token stop, B2Stream<B2FileVersion>::Sink& sink) {
            auto request = [&](const PageCursor& cursor) {
                json body = {{"bucketId", bucketID}, {"maxFileCount", 100}};
                putIf(body, "namePrefix", namePrefix);
                putIf(body, "startFileId", cursor.id);
                return body;
            };
            auto next = [](const B2UnfinishedLargeFilesPage& page) -> std::optional<PageCursor> {
                if (!page.nextFileID)
                    return std::nullopt;
                return PageCursor{std::nullopt, page.nextFileID, std::nullopt};
            };
            walkPages<B2UnfinishedLargeFilesPage>(
                self, "b2_list_unfinished_large_files", request, nullptr, "nextFileId", next, stop,
                [&](B2UnfinishedLargeFilesPage&& page) { sink.push(std::move(page.files)); });
        },
        streamCapacity(100));
}

// ---- download authorization and share links

B2DownloadAuthorization B2Client::getDownloadAuthorization(const std::string& bucketID,
                                                           const std::string& fileNamePrefix,
                                                           std::int64_t validDurationInSeconds, std::stop_token stop)
{
    std::int64_t duration =
        std::clamp<std::int64_t>(validDurationInSeconds, 1, B2DownloadAuthorization::maxValidDurationInSeconds);
    json body = {{"bucketId", bucketID}, {"fileNamePrefix", fileNamePrefix}, {"validDurationInSeconds", duration}};
    return callJSON<B2DownloadAuthorization>("b2_get_download_authorization", body, stop);
}

namespace {

std::string trimSlashes(const std::string& s)
{
    std::size_t b = s.find_first_not_of('/');
    if (b == std::string::npos)
        return {};
    std::size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

} // namespace

std::string fileDownloadURL(const std::string& downloadURL, const std::string& bucketName, const std::string& fileName)
{
    return trimSlashes(downloadURL) + "/file/" + bucketName + "/" + percentEncodedFileName(fileName);
}

std::string B2Client::authorizedDownloadURL(const std::string& bucketName, const std::string& fileName,
                                            const std::optional<std::string>& token, std::stop_token stop)
{
    B2Authorization auth = authorization(stop);
    std::string text = fileDownloadURL(auth.storage.downloadURL, bucketName, fileName);
    if (!parseURL(text))
        throw B2Error::invalidURL(text);
    if (token)
        text += "?Authorization=" + percentEncoded(*token);
    return text;
}

} // namespace nuvelo
