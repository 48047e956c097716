// emu_throughput: upload and download speed of the B2 emulator alone, over loopback with plain libcurl, and how
// fast it replicates pending versions to another account.
// Usage: emu_throughput [--streams N] [--files-per-stream N] [--size-mb N] [--data-dir DIR] [--replicas N]

#include "b2emu/Emulator.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Holds one HTTP answer. The body is appended only when the reply is kept; otherwise only the byte
// count in received grows, and the status stays 0 until a transfer completes.
struct Reply {
    long status = 0;
    std::string body;
    uint64_t received = 0;
};

// libcurl write callback that appends each chunk to the reply body. Returning the full size*count
// tells libcurl that every byte was taken; any other value would abort the transfer.
size_t keep(char* data, size_t size, size_t count, void* user)
{
    static_cast<Reply*>(user)->body.append(data, size * count);
    return size * count;
}

// Write callback for downloads. It only adds up chunk sizes, so a multi-MiB body is neither copied
// nor kept in memory while the download rate is measured.
size_t count(char*, size_t size, size_t n, void* user)
{
    static_cast<Reply*>(user)->received += size * n;
    return size * n;
}

// Runs one request on a reused handle. It sends a POST when body is given and a GET otherwise. It
// throws only on transport errors, so callers must check the returned status themselves.
Reply request(CURL* curl, const std::string& url, const std::vector<std::string>& headers, const std::string* body,
              bool discard)
{
    Reply reply;
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    // An empty Expect header stops libcurl sending Expect: 100-continue on large POSTs, which
    // would make each upload wait for an interim reply before sending its body.
    list = curl_slist_append(list, "Expect:");
    // Reset drops the previous request's options, such as POST from an upload, so a later GET on
    // the same handle starts clean. The handle's open connections stay available for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard ? count : keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // Larger receive and send buffers mean fewer callback calls per multi-MiB transfer.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl reads POSTFIELDS from the caller's memory during perform, so body must stay
        // alive until curl_easy_perform returns; it does, because the caller owns it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(list);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("transfer failed: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Returns the SHA-1 as lowercase hex, two characters per digest byte (20 bytes give 40
// characters), as sent in X-Bz-Content-Sha1.
std::string sha1Hex(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

std::string basicHeader(const std::string& id, const std::string& key)
{
    const std::string raw = id + ":" + key;
    // Base64 of n bytes takes 4*ceil(n/3) characters, plus one for the NUL that EVP_EncodeBlock
    // writes. For example, 10 bytes reserve 17 characters, and the resize to the returned 16 drops
    // the NUL.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(raw.data()),
                                                   static_cast<int>(raw.size()))));
    return "Authorization: Basic " + out;
}

}  // namespace

// Resident memory of this process, from /proc.
long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second statm field is resident pages, so this multiplies by 4096 as the page size. If
    // the file cannot be read, both fields stay 0.
    return resident * 4096;
}

// Processing `count` pending versions: a source bucket replicating to a bucket of another account.
void replicationFigure(int count)
{
    // This is a separate emulator with default options, so the --data-dir setting does not apply
    // here.
    b2emu::Emulator emu;
    // Two accounts: the first's bucket replicates everything to the second's bucket, and the
    // source key is mapped to the destination key. Existing files are excluded, but the files
    // below are put after seeding, so they are pending.
    emu.loadSeed(R"({"accounts": [
        {"buckets": [{"bucketName": "replication-source", "bucketId": "be0000000000000000000001",
                      "replicationConfiguration": {"asReplicationSource": {
                          "sourceApplicationKeyId": "benchsourcekey",
                          "replicationRules": [{"replicationRuleName": "all", "fileNamePrefix": "",
                                                "destinationBucketId": "be0000000000000000000002",
                                                "includeExistingFiles": false, "isEnabled": true, "priority": 1}]}}}],
         "keys": [{"keyName": "source", "applicationKeyId": "benchsourcekey", "capabilities": ["readFiles"],
                   "bucketNames": ["replication-source"]}]},
        {"buckets": [{"bucketName": "replication-destination", "bucketId": "be0000000000000000000002",
                      "replicationConfiguration": {"asReplicationDestination": {
                          "sourceToDestinationKeyMapping": {"benchsourcekey": "benchdestkey"}}}}],
         "keys": [{"keyName": "destination", "applicationKeyId": "benchdestkey", "capabilities": ["writeFiles"],
                   "bucketNames": ["replication-destination"]}]}]})");
    // Each version has a one-byte body, and the names are spread over 100 folders; for example, i
    // = 250 gives dir50/file250.
    for (int i = 0; i < count; ++i)
        emu.putFile("be0000000000000000000001", "dir" + std::to_string(i % 100) + "/file" + std::to_string(i), "x",
                    {{"src_last_modified_millis", "1765700000000"}}, "text/plain");
    const long before = residentBytes();
    const auto start = Clock::now();
    const auto run = emu.runReplication();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The difference can be negative if resident memory shrinks during the run.
    const long grown = residentBytes() - before;
    std::printf("replication, %d pending versions to another account: %d processed, %d left pending\n", count,
                run.processed, run.pending);
    std::printf("  %.0f versions/s, memory +%.1f MiB (%.0f bytes per replica)\n", run.processed / seconds,
                grown / 1048576.0, run.processed > 0 ? static_cast<double>(grown) / run.processed : 0.0);
}

int main(int argc, char** argv)
{
    // With the defaults, each round moves 4 streams × 4 files × 64 MiB, which is 1 GiB.
    int streams = 4, filesPerStream = 4, sizeMB = 64, replicas = 100'000;
    b2emu::Options options;
    // Arguments are read in flag/value pairs. An unknown flag is skipped together with its value,
    // a trailing lone argument is ignored, and std::stoi throws on a non-numeric value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--streams")
            streams = std::stoi(value);
        else if (arg == "--files-per-stream")
            filesPerStream = std::stoi(value);
        else if (arg == "--size-mb")
            sizeMB = std::stoi(value);
        else if (arg == "--data-dir")
            options.dataDir = value;
        else if (arg == "--replicas")
            replicas = std::stoi(value);
    }
    // Global init happens here, before any thread creates an easy handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    b2emu::Emulator emu(options);
    const auto account = emu.createAccount();
    const std::string bucketId = emu.createBucket(account.accountID, "throughput-bucket");

    CURL* setup = curl_easy_init();
    // The token from authorize_account authorizes get_upload_url, downloads and deletes. Uploads
    // use the per-URL token instead.
    const json auth =
        json::parse(request(setup, emu.baseURL() + "/b2api/v4/b2_authorize_account",
                            {basicHeader(account.keyID, account.applicationKey)}, nullptr, false)
                        .body);
    const std::string token = auth["authorizationToken"];
    curl_easy_cleanup(setup);

    // The body is filled by a multiply-and-shift of each index, so the bytes vary yet are
    // reproducible. Every file uploads this same body, so one SHA-1 serves all of them.
    std::string body(static_cast<size_t>(sizeMB) * 1024 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string sha1 = sha1Hex(body);

    // There is one list of file IDs per stream. Each thread reads and writes only its own slot, so
    // no lock is needed.
    std::vector<std::vector<std::string>> fileIds(static_cast<size_t>(streams));
    std::atomic<bool> failed{false};
    // Starts one thread per stream, each with its own curl handle, and times from before the first
    // thread starts until the last one joins. Exceptions set failed instead of escaping, so the
    // other streams still finish and the wall time is returned.
    auto run = [&](auto&& work) {
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int s = 0; s < streams; ++s)
            threads.emplace_back([&, s] {
                CURL* curl = curl_easy_init();
                try {
                    work(curl, s);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "stream %d: %s\n", s, e.what());
                    failed = true;
                }
                curl_easy_cleanup(curl);
            });
        for (auto& t : threads)
            t.join();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };

    // Each stream gets its own upload URL and token once, then uploads its files one after another
    // to that URL.
    auto uploadAll = [&](CURL* curl, int s) {
        const std::string req = json{{"bucketId", bucketId}}.dump();
        const json url = json::parse(request(curl, emu.baseURL() + "/b2api/v4/b2_get_upload_url",
                                             {"Authorization: " + token}, &req, false)
                                         .body);
        for (int f = 0; f < filesPerStream; ++f) {
            const Reply r = request(curl, url["uploadUrl"],
                                    {"Authorization: " + url["authorizationToken"].get<std::string>(),
                                     "X-Bz-File-Name: stream" + std::to_string(s) + "/file" + std::to_string(f),
                                     "Content-Type: application/octet-stream", "X-Bz-Content-Sha1: " + sha1},
                                    &body, false);
            if (r.status != 200)
                throw std::runtime_error("upload answered " + std::to_string(r.status) + ": " + r.body);
            // The recorded fileId is what downloadAll fetches and deleteAll removes.
            fileIds[static_cast<size_t>(s)].push_back(json::parse(r.body)["fileId"]);
        }
    };
    auto downloadAll = [&](CURL* curl, int s) {
        for (const auto& id : fileIds[static_cast<size_t>(s)]) {
            const Reply r = request(curl, emu.baseURL() + "/b2api/v4/b2_download_file_by_id?fileId=" + id,
                                    {"Authorization: " + token}, nullptr, true);
            // The length check catches a 200 whose body was cut short.
            if (r.status != 200 || r.received != body.size())
                throw std::runtime_error("download answered " + std::to_string(r.status));
        }
    };
    auto deleteAll = [&](CURL* curl, int s) {
        for (size_t f = 0; f < fileIds[static_cast<size_t>(s)].size(); ++f) {
            // The name must match the scheme used by uploadAll (streamS/fileF), because the delete
            // call takes both the name and the ID.
            const std::string req = json{{"fileName", "stream" + std::to_string(s) + "/file" + std::to_string(f)},
                                         {"fileId", fileIds[static_cast<size_t>(s)][f]}}
                                        .dump();
            if (request(curl, emu.baseURL() + "/b2api/v4/b2_delete_file_version", {"Authorization: " + token}, &req,
                        false)
                    .status != 200)
                throw std::runtime_error("delete failed");
        }
        // Clearing the list lets the second upload round start with fresh IDs, so the next
        // download does not request deleted versions.
        fileIds[static_cast<size_t>(s)].clear();
    };

    // Round 1 meets fresh memory (or a cold data folder); round 2 runs after deleting round 1's files.
    const double coldUp = run(uploadAll);
    const double coldDown = run(downloadAll);
    run(deleteAll);
    const double warmUp = run(uploadAll);
    const double warmDown = run(downloadAll);
    // If any round failed, the program exits before printing, and the replication figure is
    // skipped.
    if (failed)
        return 1;
    // Bytes moved per round. For example, 64 MiB × 4 × 4 = 1,073,741,824 bytes; at 2 s that prints
    // 536.9 MB/s, in decimal megabytes.
    const double total = static_cast<double>(body.size()) * streams * filesPerStream;
    std::printf("emulator throughput, %d streams x %d files x %d MiB (%s)\n", streams, filesPerStream, sizeMB,
                options.dataDir.empty() ? "bodies in memory" : "bodies in the data folder");
    std::printf("                 upload      download\n");
    std::printf("first round  %8.1f MB/s %8.1f MB/s\n", total / coldUp / 1e6, total / coldDown / 1e6);
    std::printf("second round %8.1f MB/s %8.1f MB/s\n", total / warmUp / 1e6, total / warmDown / 1e6);
    // Passing --replicas 0 skips the replication figure.
    if (replicas > 0)
        replicationFigure(replicas);
    curl_global_cleanup();
    return 0;
}
