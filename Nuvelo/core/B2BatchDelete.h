#pragma once

// The S3-compatible DeleteObjects call: its XML body and the reading of its answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvelo {

// One version to delete: the file name (S3 object key) and file ID (S3 version ID).
struct B2ObjectVersion {
    std::string fileName;
    std::string fileID;
    friend bool operator==(const B2ObjectVersion&, const B2ObjectVersion&) = default;
};

struct B2BatchDeleteFailure {
    std::string fileName; // empty when the answer names none
    std::string fileID;   // empty when the answer names none
    std::string code;     // "unknown" when the answer gives none
    std::string message;
    friend bool operator==(const B2BatchDeleteFailure&, const B2BatchDeleteFailure&) = default;
};

struct B2BatchDeleteResult {
    std::int64_t deleted = 0;
    std::vector<B2BatchDeleteFailure> failures; // versions that still exist, in answer order
    friend bool operator==(const B2BatchDeleteResult&, const B2BatchDeleteResult&) = default;
};

// "<Delete><Quiet>false</Quiet><Object><Key>…</Key><VersionId>…</VersionId></Object>…</Delete>",
// with "&", "<" and ">" escaped.
std::string deleteObjectsBody(const std::vector<B2ObjectVersion>& versions);

// Counts "Deleted" elements and reads "Error" elements anywhere in the answer. Throws
// B2Error::invalidResponse ("DeleteObjects: …") when the XML is not well formed.
B2BatchDeleteResult parseDeleteObjectsAnswer(std::string_view xml);

} // namespace nuvelo
