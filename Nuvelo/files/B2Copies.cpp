// Server-side copies: one b2_copy_file call, or a large file assembled from
// copied parts that is cancelled when it cannot be finished.

#include "Nuvelo/core/B2Client.h"

#include <algorithm>
#include <cmath>

#include "Nuvelo/files/B2FileTypes.h"

namespace nuvelo {

namespace {

// Sent as the content type when neither the source nor the caller supplies one.
constexpr const char* autoContentType = "b2/x-auto";

// Rounds up for positive operands: ceilDiv(10, 3) is 4 and ceilDiv(9, 3) is 3.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

} // namespace

B2CopiedPart B2Client::copyPartRange(const std::string& sourceFileID, const std::string& largeFileID, int partNumber,
                                     std::int64_t firstByte, std::int64_t lastByte, std::stop_token stop)
{
    nlohmann::json body = {{"sourceFileId", sourceFileID},
                           {"largeFileId", largeFileID},
                           {"partNumber", partNumber},
                           {"range", byteRangeText(firstByte, lastByte)}};
    return callJSON<B2CopiedPart>("b2_copy_part", body, stop);
}

B2CopyResult B2Client::copyFileVersion(const B2FileVersion& source, const std::string& newFileName,
                                       const std::string& destinationBucketID, std::int64_t partSize,
                                       std::stop_token stop)
{
    if (!source.fileID)
        throw B2Error::invalidResponse("A version with no file id cannot be copied");
    const std::string& sourceID = *source.fileID;
    const std::int64_t size = source.contentLength;

    // A source no larger than one part is copied in a single b2_copy_file call, with its metadata
    // taken from the source.
    if (size <= B2LargeFileLimits::maximumPartSize) {
        B2FileVersion copy = copyFile(sourceID, newFileName, destinationBucketID, std::nullopt,
                                      B2CopyMetadata::copyFromSource(), stop);
        return {std::move(copy), B2CopyRoute::single()};
    }

    // Parts large enough that the plan fits B2's part count; a source that
    // cannot fit even at the largest part size is refused before anything starts.
    const std::int64_t byCount = ceilDiv(size, B2LargeFileLimits::maximumPartCount);
    if (byCount > B2LargeFileLimits::maximumPartSize)
        throw B2Error::partCountExceeded(partCount(size, B2LargeFileLimits::maximumPartSize),
                                         B2LargeFileLimits::maximumPartCount);
    // The caller's part size is only ever raised, to the minimum part size or to byCount,
    // whichever is larger.
    const std::int64_t effectivePartSize = std::max({partSize, B2LargeFileLimits::minimumPartSize, byCount});

    B2FileVersion started = startLargeFile(destinationBucketID, newFileName,
                                           source.contentType.value_or(autoContentType), source.fileInfo, stop);
    if (!started.fileID)
        throw B2Error::invalidResponse("b2_start_large_file answered without a file id");
    const std::string largeID = *started.fileID;

    // shas[i] holds the SHA-1 of part i + 1, in the order that finishLargeFile expects.
    std::vector<std::string> shas;
    try {
        std::int64_t offset = 0;
        int partNumber = 1;
        while (offset < size) {
            // A stop is noticed between parts, before another copy starts.
            if (stop.stop_requested())
                throw B2CancellationError();
            // last is inclusive: 25 bytes in parts of 10 give 0–9, 10–19 and 20–24.
            std::int64_t last = (effectivePartSize >= size - offset ? size : offset + effectivePartSize) - 1;
            B2CopiedPart part = copyPartRange(sourceID, largeID, partNumber, offset, last, stop);
            shas.push_back(part.contentSha1);
            offset = last + 1;
            ++partNumber;
        }
        // A stop after the last part no longer matters: finishing is the cheapest way out.
        B2FileVersion finished = finishLargeFile(largeID, shas, std::stop_token{});
        return {std::move(finished), B2CopyRoute::parts(static_cast<int>(shas.size()))};
    } catch (...) {
        // Any exception, cancellation included, cancels the unfinished large file and is then
        // rethrown unchanged.
        cancelLargeFileQuietly(largeID);
        throw;
    }
}

B2FileVersion B2Client::copyLargeFile(const std::string& sourceFileID, std::int64_t sourceSize,
                                      const std::string& destinationBucketID, const std::string& fileName,
                                      const std::optional<std::string>& contentType, const B2FileInfo& fileInfo,
                                      const std::function<void(int copied, int count)>& onProgress,
                                      std::stop_token stop)
{
    if (sourceSize <= B2LargeFileLimits::maximumPartSize)
        return copyFile(sourceFileID, fileName, destinationBucketID, std::nullopt, B2CopyMetadata::copyFromSource(),
                        stop);

    B2Authorization auth = authorization(stop);
    // Sizes parts so that at most 10000 of them are needed: a source of 25000 bytes gives at least
    // 3.
    auto byCount = static_cast<std::int64_t>(std::ceil(static_cast<double>(sourceSize) / 10000.0));
    std::int64_t partSize =
        std::max({auth.storage.recommendedPartSize, auth.storage.absoluteMinimumPartSize, byCount});
    // Clamping can push the size below byCount, so the plan's part count is checked again below.
    partSize = std::clamp(partSize, B2LargeFileLimits::minimumPartSize, B2LargeFileLimits::maximumPartSize);
    // The ranges are half-open, which is why range.upper - 1 is passed as the inclusive end.
    const std::vector<B2ByteRange> plan = partRanges(sourceSize, partSize);
    if (static_cast<std::int64_t>(plan.size()) > B2LargeFileLimits::maximumPartCount)
        throw B2Error::partCountExceeded(static_cast<std::int64_t>(plan.size()), B2LargeFileLimits::maximumPartCount);
    const int count = static_cast<int>(plan.size());

    B2FileVersion started =
        startLargeFile(destinationBucketID, fileName, contentType.value_or(autoContentType), fileInfo, stop);
    if (!started.fileID)
        throw B2Error::invalidResponse("b2_start_large_file returned no fileId");
    const std::string largeID = *started.fileID;

    try {
        std::vector<std::string> shas;
        shas.reserve(plan.size());
        for (int i = 0; i < count; ++i) {
            const B2ByteRange& range = plan[static_cast<std::size_t>(i)];
            B2Part part = copyLargeFilePart(largeID, i + 1, sourceFileID, B2InclusiveRange{range.lower, range.upper - 1},
                                            stop);
            // A part answered without a SHA-1 cannot be listed for finishing, so the copy is
            // abandoned.
            if (!part.contentSHA1)
                throw B2Error::missingPart(i + 1);
            shas.push_back(*part.contentSHA1);
            // Progress is reported after each finished part, running from (1, count) to (count,
            // count).
            if (onProgress)
                onProgress(i + 1, count);
        }
        // Unlike copyFileVersion, the finish here still obeys the caller's stop.
        return finishLargeFile(largeID, shas, stop);
    } catch (...) {
        // Also after a failed finish: an unfinished large file is billed until cancelled.
        cancelLargeFileQuietly(largeID);
        throw;
    }
}

} // namespace nuvelo
