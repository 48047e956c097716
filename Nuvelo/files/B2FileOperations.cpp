// The JSON file operations of B2Client: listings, single files, large-file
// primitives and download authorizations.

#include "Nuvelo/core/B2Client.h"

#include <algorithm>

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

B2Stream<B2FileVersion> B2Client::allFileNames(const std::string& bucketID, const std::optional<std::string>& prefix,
                                               const std::optional<std::string>& delimiter, std::int64_t pageSize)
{
    auto self = shared_from_this();
    return B2Stream<B2FileVersion>([self, bucketID, prefix, delimiter, pageSize](std::stop_token stop,
                                                                                 B2Stream<B2FileVersion>::Sink& sink) {
        std::optional<std::string> start;
        while (true) {
            B2FileListPage page = self->listFileNames(bucketID, start, pageSize, prefix, delimiter, stop);
            sink.push(std::move(page.files));
            if (!page.nextFileName || stop.stop_requested())
                return;
            start = page.nextFileName;
        }
    });
}

B2Stream<B2FileVersion> B2Client::allFileVersions(const std::string& bucketID,
                                                  const std::optional<std::string>& prefix,
                                                  const std::optional<std::string>& delimiter, std::int64_t pageSize)
{
    auto self = shared_from_this();
    return B2Stream<B2FileVersion>([self, bucketID, prefix, delimiter, pageSize](std::stop_token stop,
                                                                                 B2Stream<B2FileVersion>::Sink& sink) {
        std::optional<std::string> startName, startID;
        while (true) {
            B2FileListPage page = self->listFileVersions(bucketID, startName, startID, pageSize, prefix, delimiter, stop);
            sink.push(std::move(page.files));
            if (!page.nextFileName || stop.stop_requested())
                return;
            startName = page.nextFileName;
            startID = page.nextFileID;
        }
    });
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
    return callJSON<B2DeletedFileVersion>("b2_delete_file_version", body, stop);
}

B2FileVersion B2Client::hideFile(const std::string& bucketID, const std::string& fileName, std::stop_token stop)
{
    return callJSON<B2FileVersion>("b2_hide_file", json{{"bucketId", bucketID}, {"fileName", fileName}}, stop);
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
    return callJSON<B2FileVersion>("b2_finish_large_file", body, stop);
}

B2CancelledLargeFile B2Client::cancelLargeFile(const std::string& largeFileID, std::stop_token stop)
{
    return callJSON<B2CancelledLargeFile>("b2_cancel_large_file", json{{"fileId", largeFileID}}, stop);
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
    return B2Stream<B2FileVersion>([self, bucketID, namePrefix](std::stop_token stop,
                                                               B2Stream<B2FileVersion>::Sink& sink) {
        std::optional<std::string> start;
        while (true) {
            auto page = self->listUnfinishedLargeFiles(bucketID, namePrefix, start, 100, stop);
            sink.push(std::move(page.files));
            if (!page.nextFileID || stop.stop_requested())
                return;
            start = page.nextFileID;
        }
    });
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
