/*
 * Splits a byte count into upload parts, formats inclusive byte-range text, and decodes the
 * answers of the large-file calls into their value types. partCount and partRanges give the same
 * number of parts for any input, and both give nothing for a total or part size below 1. Part
 * numbers are range-checked before they are narrowed to int.
 */
#include "Nuvelo/files/B2LargeFile.h"

#include <fmt/format.h>

#include "Nuvelo/core/B2URL.h"
#include "Nuvelo/files/B2Download.h"
#include "Nuvelo/files/B2FileDecoding.h"

namespace nuvelo {

using nlohmann::json;
using namespace filejson;

// For example, total 12 and partSize 5 give [0,5), [5,10) and [10,12).
std::vector<B2ByteRange> partRanges(std::int64_t total, std::int64_t partSize)
{
    std::vector<B2ByteRange> ranges;
    if (total < 1 || partSize < 1)
        return ranges;
    ranges.reserve(static_cast<std::size_t>(partCount(total, partSize)));
    std::int64_t start = 0;
    while (true) {
        // Compare before adding so a huge part size cannot overflow.
        bool last = partSize >= total - start;
        std::int64_t end = last ? total : start + partSize;
        ranges.push_back({start, end});
        if (last)
            break;
        start = end;
    }
    return ranges;
}

std::int64_t partCount(std::int64_t total, std::int64_t partSize)
{
    if (total < 1 || partSize < 1)
        return 0;
    // This is ceiling division without (total + partSize - 1), which could overflow; for example
    // 12/5 = 2, plus 1 for the remainder, gives 3.
    return total / partSize + (total % partSize != 0 ? 1 : 0);
}

std::string byteRangeText(std::int64_t first, std::int64_t last)
{
    // Both ends are inclusive, so the half-open range [0,100) is passed as 0 and 99, giving
    // "bytes=0-99".
    return fmt::format("bytes={}-{}", first, last);
}

B2UploadPartTarget B2UploadPartTarget::fromJSON(const json& j)
{
    requireObject(j, "upload part target");
    B2UploadPartTarget t{reqString(j, "fileId"), reqString(j, "uploadUrl"), reqString(j, "authorizationToken")};
    if (!parseURL(t.uploadURL))
        throw B2DecodingError("member \"uploadUrl\" is not a valid URL");
    return t;
}

namespace {
int reqPartNumber(const json& j)
{
    std::int64_t n = reqInt(j, "partNumber");
    // A number outside int is reported as a wrong type instead of being silently truncated.
    if (n < INT32_MIN || n > INT32_MAX)
        wrongType("partNumber", "a part number");
    return static_cast<int>(n);
}
} // namespace

B2Part B2Part::fromJSON(const json& j)
{
    requireObject(j, "part");
    B2Part p;
    p.fileID = reqString(j, "fileId");
    p.partNumber = reqPartNumber(j);
    p.contentLength = optInt(j, "contentLength").value_or(0);
    p.contentSHA1 = expectedSHA1(optString(j, "contentSha1"));
    p.uploadTimestamp = optInt(j, "uploadTimestamp").value_or(0);
    return p;
}

B2PartsPage B2PartsPage::fromJSON(const json& j)
{
    requireObject(j, "parts page");
    B2PartsPage page;
    for (const auto& p : reqArray(j, "parts"))
        page.parts.push_back(B2Part::fromJSON(p));
    // An absent nextPartNumber marks the last page; it gets the same int range check as
    // partNumber.
    if (auto next = optInt(j, "nextPartNumber")) {
        if (*next < INT32_MIN || *next > INT32_MAX)
            wrongType("nextPartNumber", "a part number");
        page.nextPartNumber = static_cast<int>(*next);
    }
    return page;
}

B2UnfinishedLargeFilesPage B2UnfinishedLargeFilesPage::fromJSON(const json& j)
{
    requireObject(j, "unfinished large files page");
    B2UnfinishedLargeFilesPage page;
    for (const auto& f : reqArray(j, "files"))
        page.files.push_back(B2FileVersion::fromJSON(f));
    page.nextFileID = optString(j, "nextFileId");
    return page;
}

B2CancelledLargeFile B2CancelledLargeFile::fromJSON(const json& j)
{
    requireObject(j, "cancelled large file");
    return {reqString(j, "fileId"), reqString(j, "accountId"), reqString(j, "bucketId"), reqString(j, "fileName")};
}

B2CopiedPart B2CopiedPart::fromJSON(const json& j)
{
    requireObject(j, "copied part");
    B2CopiedPart p;
    p.fileId = reqString(j, "fileId");
    p.partNumber = reqPartNumber(j);
    // Unlike B2Part, every member here is required, so a copied part with no length or hash fails
    // the decode.
    p.contentLength = reqInt(j, "contentLength");
    p.contentSha1 = reqString(j, "contentSha1");
    return p;
}

} // namespace nuvelo

std::size_t std::hash<nuvelo::B2Part>::operator()(const nuvelo::B2Part& part) const
{
    using nuvelo::accountjson::hashAdd;
    std::size_t seed = 0;
    // All five members are mixed, matching the defaulted operator==.
    hashAdd(seed, part.fileID);
    hashAdd(seed, part.partNumber);
    hashAdd(seed, part.contentLength);
    hashAdd(seed, part.contentSHA1);
    hashAdd(seed, part.uploadTimestamp);
    return seed;
}
