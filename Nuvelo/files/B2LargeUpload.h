#pragma once

// Options, retry events and byte progress of a large upload by parts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Nuvelo/files/B2FileVersion.h"

namespace nuvelo {

// A part backing off before a retry, or accepted after retries.
struct B2PartRetryEvent {
    struct BackingOff {
        int partNumber = 0;
        int attempt = 0; // the retry about to be made, from 1
        int maxAttempts = 0;
        double delaySeconds = 0;
        std::string reason;
        friend bool operator==(const BackingOff&, const BackingOff&) = default;
    };
    struct Recovered {
        int partNumber = 0;
        friend bool operator==(const Recovered&, const Recovered&) = default;
    };
    std::variant<BackingOff, Recovered> value;

    friend bool operator==(const B2PartRetryEvent&, const B2PartRetryEvent&) = default;
};

using B2BytesProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Adds up what every part in flight has sent; a new report for a part replaces
// its count. Thread-safe; the callback runs under the tally's lock so reports
// reach it in order and never exceed the total.
class ByteTally {
public:
    ByteTally(std::int64_t baseline, std::int64_t total) : m_baseline(baseline), m_total(total) {}

    void record(int partNumber, std::int64_t sent, const B2BytesProgress& onProgress);

private:
    std::mutex m_mutex;
    std::map<int, std::int64_t> m_sentByPart;
    std::int64_t m_baseline;
    std::int64_t m_total;
};

// What a large upload is asked to do. The callbacks run on the upload's own
// worker threads (onProgress and onPartsProgress one at a time, onRetryEvent
// from any part), so a user interface hops to its thread itself.
struct B2LargeUploadOptions {
    std::string bucketID;
    std::string fileName;
    std::string contentType = "b2/x-auto";
    std::optional<B2Instant> lastModified;
    B2FileInfo fileInfo;
    std::optional<std::int64_t> partSize; // absent: the account's recommended size
    int maxConcurrentParts = 4;           // below 1 counts as 1
    std::optional<std::string> resumeFileID;
    bool computeWholeFileSHA1 = false;    // file form only

    std::function<bool()> shouldSkipChecksum;                        // file form only
    std::function<void(int completed, int count)> onPartsProgress;
    std::function<void(const std::string& fileID)> onLargeFileStarted;
    B2BytesProgress onProgress;
    std::function<void(const B2PartRetryEvent&)> onRetryEvent;
    B2BytesProgress onHashProgress;                                  // file form only
};

// Exactly upper - lower bytes of the file from offset lower (pread on its own
// handle); a short read throws invalidResponse "Short read at offset ...".
std::string readFileRange(const std::filesystem::path& file, std::int64_t lower, std::int64_t upper);

// Milliseconds since 1970 rounded half away from zero, as decimal text.
std::string millisText(B2Instant instant);

// Whether a file-info key is one B2 accepts (1-50 bytes of letters, digits and
// - _ . ` ~ ! # $ % ^ & * ' | +).
bool isValidFileInfoKey(std::string_view key);

// Throws B2Error::api (400 bad_request, as B2 would answer; nothing is sent) when
// an info key is not one B2 accepts or the content type would put CR, LF or NUL
// into a header.
void checkUploadHeaderInputs(const std::string& contentType, const B2FileInfo& info);

} // namespace nuvelo
