// Baselines: the same bytes through the same B2 calls with plain libcurl, no decoding beyond what the next
// request needs and no hashing on the client.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "Nuvelo/core/B2BatchDelete.h"
#include "Nuvelo/core/S3RequestSigner.h"
#include "bench/RawB2.h"
#include "bench/Tasks.h"

namespace bench {

// Fills `body` with bytes that depend only on `index` and the body's length, so any run can
// rebuild a given body without storing it. Each 8-byte word is one xorshift step of a 64-bit
// state.
void fillBody(std::string& body, std::uint64_t index)
{
    // The seed uses index + 1 so that index 0 does not start from a zero state, which the xorshift
    // steps would keep at zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
    const std::size_t words = body.size() / 8;
    auto* out = reinterpret_cast<unsigned char*>(body.data());
    for (std::size_t w = 0; w < words; ++w) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out + w * 8, &state, 8);
    }
    // A length that is not a multiple of 8 ends with bytes taken from the last state. For 13
    // bytes, one word is written and bytes 8 to 12 take bytes 0 to 4 of that state. Below 8 bytes
    // no step runs and the tail comes from the seed itself.
    for (std::size_t i = words * 8; i < body.size(); ++i)
        out[i] = static_cast<unsigned char>(state >> (8 * (i % 8)));
}

// Reads exactly `length` bytes at `offset` into `buffer`, resizing it first. pread leaves the
// descriptor's file position alone, so several threads can read different ranges of one descriptor
// at once.
void readRange(int fd, std::int64_t offset, std::int64_t length, std::string& buffer)
{
    buffer.resize(static_cast<std::size_t>(length));
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer.data() + done, static_cast<std::size_t>(length - done), offset + done);
        // A read cut short by a signal is retried. A short read only advances `done`, and the next
        // pass asks for the rest.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes before `length` is reached means the file ended early, reported as "end"; a
        // negative count reports errno's text.
        if (n <= 0)
            throw std::runtime_error(fmt::format("reading the source: {}", n < 0 ? std::strerror(errno) : "end"));
        done += n;
    }
}

namespace {

// Each member is read with at(), so a context without authURL, keyID or applicationKey throws
// before any request is made.
RawB2 account(const json& context)
{
    return RawB2(context.at("authURL").get<std::string>(), context.at("keyID").get<std::string>(),
                 context.at("applicationKey").get<std::string>());
}

// Runs `work(worker)` on `count` threads and rethrows the first failure.
template <class Work>
void onThreads(int count, Work work)
{
    // Every thread is joined before anything is rethrown, so no thread outlives `mutex`, `failure`
    // or what `work` captured by reference. A failing thread does not stop the others; only the
    // first exception is kept and later ones are dropped.
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::exception_ptr failure;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            try {
                work(t);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// Uploads the source file as a large file with `inFlight` threads, each posting parts to its own
// upload-part URL, against part SHA-1s passed in the context. The clock covers start, every part
// and finish.
RunResult uploadLargeCurl(const json& context)
{
    RawB2 b2 = account(context);
    const json& source = context.at("source");
    const std::string path = source.at("path");
    const std::int64_t size = source.at("size");
    const std::int64_t partSize = context.at("partSize");
    const int inFlight = context.at("inFlight");
    const auto partSHA1s = source.at("partSHA1s").get<std::vector<std::string>>();
    // Rounds up: a size of 250 with a part size of 100 gives 3 parts, the last one 50 bytes long.
    const std::int64_t parts = (size + partSize - 1) / partSize;
    // One SHA-1 per part is required, because each part's header and the finish call both take
    // theirs from this list.
    if (static_cast<std::int64_t>(partSHA1s.size()) != parts)
        throw std::runtime_error("part SHA-1 list does not match the part size");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    // The per-thread RawB2 objects are made before the clock starts, so their setup is not timed.
    // Each thread then calls only through its own.
    std::vector<RawB2> workers;
    for (int i = 0; i < inFlight; ++i)
        workers.emplace_back(b2);

    Stopwatch clock;
    clock.start();
    json start = {{"bucketId", context.at("bucketID")},
                  {"fileName", context.at("fileName")},
                  {"contentType", "application/octet-stream"}};
    if (context.contains("fileInfo"))
        start["fileInfo"] = context["fileInfo"];
    const json started = b2.call("b2_start_large_file", start);
    const std::string fileID = started.at("fileId");
    // Threads take part indexes from this counter, so each part is sent once whatever the threads'
    // speeds. A thread stops as soon as the value it draws passes the last part.
    std::atomic<std::int64_t> next{0};
    onThreads(inFlight, [&](int t) {
        RawB2& own = workers[static_cast<std::size_t>(t)];
        // Every thread asks for its own upload-part URL and token and keeps them for all the parts
        // it sends.
        const json target = own.call("b2_get_upload_part_url", {{"fileId", fileID}});
        const std::string url = target.at("uploadUrl");
        const std::string token = target.at("authorizationToken");
        std::string buffer;
        // A buffer made afresh for every part, zero-filled, as a reader that keeps none would make it.
        const bool freshBuffers = context.value("freshBuffers", false);
        for (std::int64_t part = next++; part < parts; part = next++) {
            const std::int64_t offset = part * partSize;
            const std::int64_t length = std::min(partSize, size - offset);
            // With freshBuffers the buffer's memory is released and allocated again for each part,
            // so allocating and zero-filling it is part of the timing.
            if (freshBuffers) {
                buffer.clear();
                buffer.shrink_to_fit();
                buffer.assign(static_cast<std::size_t>(length), '\0');
            }
            readRange(fd, offset, length, buffer);
            // Part numbers are 1-based on the wire while `part` counts from 0, hence part + 1. The
            // matching SHA-1 is the one at index `part`.
            const HttpAnswer answer = own.handle().post(
                url,
                {"Authorization: " + token, fmt::format("X-Bz-Part-Number: {}", part + 1),
                 fmt::format("Content-Length: {}", length),
                 "X-Bz-Content-Sha1: " + partSHA1s[static_cast<std::size_t>(part)]},
                buffer);
            if (answer.status != 200)
                throw std::runtime_error(fmt::format("b2_upload_part answered {}: {}", answer.status, answer.body));
        }
    });
    // Reached only after onThreads has joined every thread and rethrown any failure, so finish
    // runs only when every part answered 200.
    b2.call("b2_finish_large_file", {{"fileId", fileID}, {"partSha1Array", partSHA1s}});
    RunResult result;
    clock.stop(result);
    result.bytes = size;
    result.items = parts;
    // The [name, fileId] pair is the shape versionsOf in ClientTasks.cpp reads back from a
    // context's "versions".
    result.extra["versions"] = json::array({json::array({context.at("fileName"), fileID})});
    ::close(fd);
    return result;
}

// Uploads `count` small files over `concurrency` threads, each with its own upload URL. File i is
// named prefix plus i in five zero-padded digits, so "a/" and 7 give "a/00007".
RunResult uploadSmallCurl(const json& context)
{
    RawB2 b2 = account(context);
    const int count = context.at("count");
    const std::size_t size = context.at("size");
    const int concurrency = context.at("concurrency");
    const std::string prefix = context.at("prefix");
    const std::string bucketID = context.at("bucketID");

    // The bodies' SHA-1s are known before the clock starts: the baseline does no hashing.
    std::vector<std::string> sha1s;
    std::string body(size, '\0');
    // fillBody is deterministic, so the bodies rebuilt inside the timed loop from the same index
    // match these SHA-1s byte for byte.
    for (int i = 0; i < count; ++i) {
        fillBody(body, static_cast<std::uint64_t>(i));
        sha1s.push_back(hexSHA1(body));
    }
    std::vector<RawB2> workers;
    for (int i = 0; i < concurrency; ++i)
        workers.emplace_back(b2);
    // Each slot is written by exactly one thread, the one that took that index, so the vector
    // needs no lock.
    std::vector<std::string> fileIDs(static_cast<std::size_t>(count));

    Stopwatch clock;
    clock.start();
    std::atomic<int> next{0};
    onThreads(concurrency, [&](int t) {
        RawB2& own = workers[static_cast<std::size_t>(t)];
        const json target = own.call("b2_get_upload_url", {{"bucketId", bucketID}});
        // Each thread keeps one body buffer and refills it in place for every file it sends.
        std::string ownBody(size, '\0');
        for (int i = next++; i < count; i = next++) {
            fillBody(ownBody, static_cast<std::uint64_t>(i));
            fileIDs[static_cast<std::size_t>(i)] =
                own.uploadFile(target, fmt::format("{}{:05}", prefix, i), ownBody, sha1s[static_cast<std::size_t>(i)]);
        }
    });
    RunResult result;
    clock.stop(result);
    result.bytes = static_cast<std::int64_t>(size) * count;
    result.items = count;
    json versions = json::array();
    for (int i = 0; i < count; ++i)
        versions.push_back({fmt::format("{}{:05}", prefix, i), fileIDs[static_cast<std::size_t>(i)]});
    result.extra["versions"] = std::move(versions);
    return result;
}

// Downloads the large file by ID straight into `destination`. The clock covers creating the file,
// the transfer and closing it.
RunResult downloadCurl(const json& context)
{
    RawB2 b2 = account(context);
    const json& file = context.at("largeFile");
    const std::string destination = context.at("destination");
    const std::string url =
        b2.authorization().downloadURL + "/b2api/v4/b2_download_file_by_id?fileId=" + file.at("fileID").get<std::string>();

    Stopwatch clock;
    clock.start();
    std::FILE* out = std::fopen(destination.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot create " + destination);
    const HttpAnswer answer = b2.handle().getToFile(url, {"Authorization: " + b2.authorization().token}, out);
    std::fclose(out);
    RunResult result;
    clock.stop(result);
    // The size is read and the file removed before the status and length are checked, so a failed
    // run leaves no file behind.
    const auto written = static_cast<std::int64_t>(std::filesystem::file_size(destination));
    std::filesystem::remove(destination);
    if (answer.status != 200)
        throw std::runtime_error(fmt::format("download answered {}", answer.status));
    if (written != file.at("size").get<std::int64_t>())
        throw std::runtime_error("download wrote the wrong number of bytes");
    result.bytes = written;
    result.items = 1;
    return result;
}

// The value of a JSON member of `body` that is a string, or nothing when it is null or missing. Only the
// members that steer the next request are read; the page itself is never decoded.
std::optional<std::string> memberText(const std::string& body, std::string_view key)
{
    // body.rfind takes the last occurrence of the quoted key. A member whose value is not a
    // string, such as null, gives nothing, because the first character after the colon and
    // whitespace must be a quote.
    const std::string quoted = fmt::format("\"{}\"", key);
    std::size_t at = body.rfind(quoted);
    if (at == std::string::npos)
        return std::nullopt;
    at = body.find_first_not_of(" \t\r\n:", at + quoted.size());
    if (at == std::string::npos || body[at] != '"')
        return std::nullopt;
    std::size_t end = at + 1;
    // A backslash skips the character after it, so an escaped quote does not end the string; for
    // "a\"b" the scan stops at the final quote.
    while (end < body.size() && body[end] != '"')
        end += body[end] == '\\' ? 2 : 1;
    // The text, quotes included, is parsed as JSON to undo escapes. A string with no closing quote
    // runs to the end of the body, and json::parse throws.
    return json::parse(body.substr(at, end - at + 1)).get<std::string>();
}

// Lists every version in the bucket in pages of `pageSize`, counting pages and answer bytes
// without decoding the files.
RunResult listCurl(const json& context)
{
    RawB2 b2 = account(context);
    const std::string bucketID = context.at("listBucketID");
    const int pageSize = context.at("pageSize");

    Stopwatch clock;
    clock.start();
    std::int64_t pages = 0;
    std::int64_t bytes = 0;
    json request = {{"bucketId", bucketID}, {"maxFileCount", pageSize}};
    for (;;) {
        const HttpAnswer answer = b2.callRaw("b2_list_file_versions", request.dump());
        if (answer.status != 200)
            throw std::runtime_error(fmt::format("b2_list_file_versions answered {}", answer.status));
        ++pages;
        // `bytes` counts the size of the answers on the wire, not the stored size of the files
        // listed.
        bytes += static_cast<std::int64_t>(answer.body.size());
        const auto nextName = memberText(answer.body, "nextFileName");
        // A missing or null nextFileName means the last page has been read.
        if (!nextName)
            break;
        request["startFileName"] = *nextName;
        if (const auto nextID = memberText(answer.body, "nextFileId"))
            request["startFileId"] = *nextID;
        else
            request.erase("startFileId");
    }
    RunResult result;
    clock.stop(result);
    result.bytes = bytes;
    // The item count comes from the context, since this loop never decodes the file entries to
    // count them.
    result.items = context.at("listCount");
    result.extra["pages"] = pages;
    return result;
}

// A plain list-then-delete loop over libcurl: one page of the prefix's versions, then one DeleteObjects of that
// page, until the listing ends. The request body and its signature are the library's (no other code builds
// them); the listing, its decoding and both exchanges are not.
RunResult bulkDeleteCurl(const json& context)
{
    RawB2 b2 = account(context);
    const std::string bucketName = context.at("deleteBucketName");
    const nuvelo::S3RequestSigner signer(
        b2.authorization().s3URL,
        nuvelo::B2Credentials{context.at("keyID").get<std::string>(), context.at("applicationKey").get<std::string>()});

    Stopwatch clock;
    clock.start();
    json request = {{"bucketId", context.at("deleteBucketID")}, {"maxFileCount", 1000}, {"prefix", context.at("prefix")}};
    std::int64_t deleted = 0;
    for (;;) {
        const HttpAnswer answer = b2.callRaw("b2_list_file_versions", request.dump());
        if (answer.status != 200)
            throw std::runtime_error(fmt::format("b2_list_file_versions answered {}", answer.status));
        // Unlike listCurl, this parses every page in full, since each version's name and ID go
        // into the delete request.
        const json page = json::parse(answer.body);
        std::vector<nuvelo::B2ObjectVersion> versions;
        for (const json& file : page.at("files"))
            versions.push_back({file.at("fileName").get<std::string>(), file.at("fileId").get<std::string>()});
        // An empty page sends no delete but still follows nextFileName, if there is one.
        if (!versions.empty()) {
            const std::string body = nuvelo::deleteObjectsBody(versions);
            // The body is signed with the current time just before it is sent.
            const nuvelo::B2HTTPRequest signedRequest =
                signer.sign("POST", bucketName, "", {{"delete", ""}}, body, std::string("application/xml"), {},
                            std::chrono::system_clock::now());
            std::vector<std::string> headers;
            for (const auto& [name, value] : signedRequest.headers)
                headers.push_back(name + ": " + value);
            const HttpAnswer done = b2.handle().post(signedRequest.url, headers, body);
            if (done.status != 200)
                throw std::runtime_error(fmt::format("DeleteObjects answered {}", done.status));
            // The deleted count is what the DeleteObjects answer reports, not how many versions
            // were asked for.
            deleted += nuvelo::parseDeleteObjectsAnswer(done.body).deleted;
        }
        const json& nextName = page.at("nextFileName");
        if (nextName.is_null())
            break;
        request["startFileName"] = nextName;
        if (page.contains("nextFileId") && page.at("nextFileId").is_string())
            request["startFileId"] = page.at("nextFileId");
        else
            request.erase("startFileId");
    }
    RunResult result;
    clock.stop(result);
    result.items = deleted;
    const std::int64_t expected = context.at("count");
    // Any count other than the context's fails the run, after the clock has already stopped.
    if (deleted != expected)
        throw std::runtime_error(fmt::format("deleted {} of {} versions", deleted, expected));
    return result;
}

// Copies the large file part by part, one b2_copy_part at a time and in order, then finishes it
// with the SHA-1s those calls returned.
RunResult copyLargeCurl(const json& context)
{
    RawB2 b2 = account(context);
    const json& file = context.at("largeFile");
    const std::int64_t size = file.at("size");
    const std::int64_t partSize = context.at("partSize");

    Stopwatch clock;
    clock.start();
    const json started = b2.call("b2_start_large_file", {{"bucketId", context.at("bucketID")},
                                                          {"fileName", context.at("fileName")},
                                                          {"contentType", "b2/x-auto"},
                                                          {"fileInfo", json::object()}});
    const std::string fileID = started.at("fileId");
    std::vector<std::string> sha1s;
    int partNumber = 1;
    for (std::int64_t offset = 0; offset < size; offset += partSize, ++partNumber) {
        // Ranges are inclusive: a size of 250 with a part size of 100 copies 0-99, 100-199 and
        // 200-249. partNumber ends at 4, so items is 3.
        const std::int64_t last = std::min(offset + partSize, size) - 1;
        const json part = b2.call("b2_copy_part", {{"sourceFileId", file.at("fileID")},
                                                   {"largeFileId", fileID},
                                                   {"partNumber", partNumber},
                                                   {"range", fmt::format("bytes={}-{}", offset, last)}});
        sha1s.push_back(part.at("contentSha1"));
    }
    b2.call("b2_finish_large_file", {{"fileId", fileID}, {"partSha1Array", sha1s}});
    RunResult result;
    clock.stop(result);
    result.bytes = size;
    result.items = partNumber - 1;
    result.extra["versions"] = json::array({json::array({context.at("fileName"), fileID})});
    return result;
}

}  // namespace

// Each baseline is registered under its scenario's name with "/curl", beside the "/nuvelo" keys
// addClientTasks uses for the same scenarios.
void addBaselineTasks(std::map<std::string, Task>& tasks)
{
    tasks["upload-large/curl"] = uploadLargeCurl;
    tasks["upload-small/curl"] = uploadSmallCurl;
    tasks["download/curl"] = downloadCurl;
    tasks["list/curl"] = listCurl;
    tasks["bulk-delete-run/curl"] = bulkDeleteCurl;
    tasks["copy-large/curl"] = copyLargeCurl;
}

}  // namespace bench
