/*
 * World sets up the endpoint a bench session measures against: a fresh work folder under /tmp, a
 * name prefix unique to this process, and either a real account taken from the BENCH_* environment
 * variables or an in-process emulator with its own account, key and bucket. context() hands the
 * connection details to child tasks, while source() and largeFile() build a large local file and
 * its uploaded copy on first use and cache them. Versions that runs store are queued by forget()
 * and deleted by cleanUp(). measure() drives the runs through runChild, and the destructor deletes
 * what is left, cancels unfinished large files and removes the work folder.
 */
#include "bench/World.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "bench/Tasks.h"

namespace bench {

namespace {

// An unset variable comes back as an empty string, so unset and empty are treated alike by the
// checks below.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

World::World(Options options) : m_options(std::move(options))
{
    // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable and afterwards
    // holds the created path.
    char folder[] = "/tmp/ferrowind-bench-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("cannot create a work folder in /tmp");
    m_workDir = folder;
    // Seconds since the epoch plus the process ID keep two processes started in the same second
    // from sharing a prefix; the trailing slash puts every name under one folder, which
    // cancelUnfinished lists by.
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    m_prefix = fmt::format("ferrowind-bench-{}-{}/", stamp, ::getpid());

    // A non-empty BENCH_AUTH_URL selects a real account, and then the key ID, application key and
    // bucket are all required.
    m_authURL = environment("BENCH_AUTH_URL");
    if (!m_authURL.empty()) {
        m_emulated = false;
        m_keyID = environment("BENCH_KEY_ID");
        m_applicationKey = environment("BENCH_APPLICATION_KEY");
        m_bucketName = environment("BENCH_BUCKET");
        if (m_keyID.empty() || m_applicationKey.empty() || m_bucketName.empty())
            throw std::runtime_error(
                "BENCH_AUTH_URL needs BENCH_KEY_ID, BENCH_APPLICATION_KEY and BENCH_BUCKET as well");
        m_raw = std::make_unique<RawB2>(m_authURL, m_keyID, m_applicationKey);
        m_bucketID = m_raw->bucketID(m_bucketName);
        return;
    }
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    b2emu::Options emulatorOptions;
    // Keeping the emulator's data inside the work folder means the destructor's remove_all deletes
    // it too.
    if (m_options.emulatorOnDisk) {
        emulatorOptions.dataDir = m_workDir + "/emulator";
        std::filesystem::create_directories(emulatorOptions.dataDir);
    }
    m_emulator = std::make_unique<b2emu::Emulator>(emulatorOptions);
    const b2emu::Credentials credentials = m_emulator->createAccount();
    m_accountID = credentials.accountID;
    m_authURL = m_emulator->baseURL();
    // A standard key rather than the master key: like B2, the S3-compatible endpoint refuses the master key.
    const b2emu::Credentials key = m_emulator->createKey(
        m_accountID, {"listBuckets", "listAllBucketNames", "readBuckets", "listFiles", "readFiles", "shareFiles",
                      "writeFiles", "deleteFiles"});
    m_keyID = key.keyID;
    m_applicationKey = key.applicationKey;
    m_bucketName = "bench-files";
    m_bucketID = m_emulator->createBucket(m_accountID, m_bucketName);
    m_raw = std::make_unique<RawB2>(m_authURL, m_keyID, m_applicationKey);
#else
    throw std::runtime_error("built without the emulator: set BENCH_AUTH_URL, BENCH_KEY_ID, "
                             "BENCH_APPLICATION_KEY and BENCH_BUCKET to measure an account");
#endif
}

World::~World()
{
    try {
        // The kept versions, the uploaded large file among them, join the deletion list only here,
        // so the cleanUp calls between runs leave them in place.
        m_toDelete.insert(m_toDelete.end(), m_keep.begin(), m_keep.end());
        cleanUp();
        cancelUnfinished();
    } catch (const std::exception& error) {
        fmt::print(stderr, "clean-up: {}\n", error.what());
    }
    // Our own keep-alive connection would hold one of the emulator's workers until it times out.
    m_raw.reset();
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    m_emulator.reset();
#endif
    // The error_code overload makes a failed removal silent instead of throwing.
    std::error_code ignored;
    std::filesystem::remove_all(m_workDir, ignored);
}

json World::context() const
{
    // Only the connection, the work folder and the part size are included; callers add
    // task-specific keys, as largeFile() does.
    return json{{"authURL", m_authURL},       {"keyID", m_keyID},   {"applicationKey", m_applicationKey},
                {"bucketName", m_bucketName}, {"bucketID", m_bucketID}, {"workDir", m_workDir},
                {"partSize", m_options.partSize}};
}

// m_names is incremented before use, so with leaf "large-source" the first call gives the prefix
// followed by "large-source-1", and no name repeats within a World.
std::string World::name(const std::string& leaf) { return fmt::format("{}{}-{}", m_prefix, leaf, ++m_names); }

const json& World::source()
{
    // The file is written and hashed only once per World; later calls return the cached
    // description.
    if (m_source)
        return *m_source;
    const std::string path = m_workDir + "/source.bin";
    const std::int64_t size = m_options.largeSize;
    const std::int64_t partSize = m_options.partSize;
    fmt::print(stderr, "preparing a {} source file...\n", formatBytes(static_cast<double>(size)));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot create " + path);
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_MD_CTX* part = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_sha1(), nullptr);
    EVP_DigestInit_ex(part, EVP_sha1(), nullptr);
    auto hex = [](EVP_MD_CTX* context) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        return fmt::format("{:02x}", fmt::join(digest, digest + length, ""));
    };
    json partSHA1s = json::array();
    std::string chunk;
    std::int64_t written = 0;
    std::int64_t inPart = 0;
    std::uint64_t index = 0;
    while (written < size) {
        // The file is written in 8 MiB chunks (8 << 20 bytes), the last one shorter when size is
        // not a multiple of that.
        chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(8 << 20, size - written)));
        // Chunk seeds start at 1,000,000, keeping them apart from the low indices preparedFolder
        // uses for its small files.
        fillBody(chunk, 1'000'000 + index++);
        std::size_t at = 0;
        while (at < chunk.size()) {
            // take is the lesser of what is left in the chunk and what is left in the part, so
            // part digests split at exact part boundaries: with 5 MiB parts, the first 8 MiB chunk
            // closes part 1 after 5 MiB and its last 3 MiB start part 2.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size() - at), partSize - inPart));
            EVP_DigestUpdate(part, chunk.data() + at, take);
            at += take;
            inPart += static_cast<std::int64_t>(take);
            if (inPart == partSize) {
                partSHA1s.push_back(hex(part));
                EVP_DigestInit_ex(part, EVP_sha1(), nullptr);
                inPart = 0;
            }
        }
        EVP_DigestUpdate(whole, chunk.data(), chunk.size());
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size())
            throw std::runtime_error("cannot write " + path);
        written += static_cast<std::int64_t>(chunk.size());
    }
    // A trailing partial part gets its own digest; when size is an exact multiple of partSize none
    // is added, so 10 MiB in 5 MiB parts gives two digests.
    if (inPart > 0)
        partSHA1s.push_back(hex(part));
    std::fclose(out);
    const std::string sha1 = hex(whole);
    EVP_MD_CTX_free(whole);
    EVP_MD_CTX_free(part);
    m_source = json{{"path", path}, {"size", size}, {"partSHA1s", partSHA1s}, {"sha1", sha1}};
    return *m_source;
}

const json& World::largeFile()
{
    if (m_largeFile)
        return *m_largeFile;
    json context = this->context();
    context["source"] = source();
    context["fileName"] = name("large-source");
    context["inFlight"] = 4;
    // Published so that downloads have a whole-file SHA-1 to verify against.
    context["fileInfo"] = {{"large_file_sha1", source().at("sha1")}};
    fmt::print(stderr, "uploading the {} source once...\n", formatBytes(static_cast<double>(m_options.largeSize)));
    // The upload runs once per World through the "upload-large/curl" child task, and the first
    // version it reports is taken as the file.
    const RunResult uploaded = runChild("upload-large/curl", context);
    const json& version = uploaded.extra.at("versions").at(0);
    // Held in m_keep rather than m_toDelete so that cleanUp between runs does not delete the file
    // that later downloads read.
    m_keep.emplace_back(version.at(0).get<std::string>(), version.at(1).get<std::string>());
    m_largeFile = json{{"fileName", version.at(0)}, {"fileID", version.at(1)}, {"size", m_options.largeSize}};
    return *m_largeFile;
}

void World::forget(const json& versions)
{
    // Each entry is a [name, file ID] pair; entries are appended without checking for duplicates.
    for (const auto& v : versions)
        m_toDelete.emplace_back(v.at(0).get<std::string>(), v.at(1).get<std::string>());
}

// A run stopped half-way may leave a large file unfinished: cancel those under the run's own prefix only.
void World::cancelUnfinished()
{
    // Skipped when there is no connection or when running against the emulator.
    if (!m_raw || m_emulated)
        return;
    std::optional<std::string> start;
    for (;;) {
        // Lists up to 100 unfinished files under this World's prefix per page and cancels each,
        // following nextFileId until it is missing or null.
        json request = {{"bucketId", m_bucketID}, {"namePrefix", m_prefix}, {"maxFileCount", 100}};
        if (start)
            request["startFileId"] = *start;
        const json page = m_raw->call("b2_list_unfinished_large_files", request);
        for (const auto& file : page.at("files"))
            m_raw->call("b2_cancel_large_file", {{"fileId", file.at("fileId")}});
        if (!page.contains("nextFileId") || page["nextFileId"].is_null())
            break;
        start = page["nextFileId"].get<std::string>();
    }
}

void World::cleanUp()
{
    // Does nothing with an empty list; the list is cleared only after deleteVersions returns, so
    // if it throws, the versions stay for the destructor to retry.
    if (m_toDelete.empty() || !m_raw)
        return;
    deleteVersions(*m_raw, m_toDelete, 16);
    m_toDelete.clear();
}

std::vector<Summary> measure(World& world, const std::vector<Variant>& variants, int runs)
{
    // Each run stores nothing lasting: its "versions" are deleted straight away and removed from
    // the result, so summaries never see that key.
    auto once = [&](const Variant& variant) {
        RunResult result = runChild(variant.task, variant.context);
        // What a run stored goes at once, so the next run meets the same endpoint.
        if (result.extra.contains("versions")) {
            world.forget(result.extra["versions"]);
            world.cleanUp();
            result.extra.erase("versions");
        }
        return result;
    };
    // Each variant's first run in a scenario is slower (cold caches on both sides of the wire): none is recorded.
    for (const Variant& variant : variants) {
        const RunResult warmUp = once(variant);
        fmt::print(stderr, "  {} warm-up: {}\n", variant.task, formatSeconds(warmUp.seconds));
    }
    std::vector<std::vector<RunResult>> results(variants.size());
    // Runs are interleaved, each round running every variant once, so slow drift in the endpoint
    // falls on all variants alike; results[v] keeps variant v's runs in order.
    for (int i = 0; i < runs; ++i) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
            RunResult result = once(variants[v]);
            fmt::print(stderr, "  {} run {}/{}: {}, peak {}\n", variants[v].task, i + 1, runs,
                       formatSeconds(result.seconds), formatBytes(static_cast<double>(result.peakKiB) * 1024));
            results[v].push_back(std::move(result));
        }
    }
    std::vector<Summary> summaries;
    // Summaries come back in the same order as the variants passed in.
    for (auto& r : results)
        summaries.push_back(summarize(std::move(r)));
    return summaries;
}

}  // namespace bench
