// The parent's side of every scenario: prepare the endpoint, run each variant in fresh children, set the
// figures against the baseline of the same run and judge the targets.

#include "bench/Scenarios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

namespace bench {

namespace {

// Bytes in a mebibyte (1,048,576); the memory limits below are written as multiples of it, and
// peaks reported in KiB are multiplied by 1024 before they are compared with it.
constexpr double MiB = 1024.0 * 1024.0;

// Gates a variant on whether its task was built. A missing task is reported on stderr and skipped,
// so the scenario still measures its baseline and records rows for what exists.
bool has(const std::map<std::string, Task>& tasks, const std::string& name)
{
    if (tasks.count(name))
        return true;
    fmt::print(stderr, "  {}: not built yet (the library lacks the operation)\n", name);
    return false;
}

// Appends a row for one measured variant and derives its headline figure from the summary. Byte
// work gives a rate of bytes over the median seconds: 1 GiB in a 2 s median is 512 MiB per second
// before formatRate formats it. Counted work gives items per second: 2,000 items in a 4 s median
// give "500 /s". With neither, the figure is left unset. The returned reference is the last
// element of world.rows, so callers copy a baseline out before adding further rows.
Row& addRow(World& world, const std::string& scenario, const std::string& variant, Summary summary,
            bool baseline = false)
{
    Row row;
    row.scenario = scenario;
    row.variant = variant;
    row.baseline = baseline;
    // Bytes take precedence over items when a summary carries both.
    if (summary.bytes > 0)
        row.figure = formatRate(static_cast<double>(summary.bytes) / summary.median);
    else if (summary.items > 0)
        row.figure = fmt::format("{:.0f} /s", static_cast<double>(summary.items) / summary.median);
    row.summary = std::move(summary);
    world.rows.push_back(std::move(row));
    return world.rows.back();
}

// Speed of `row` as a share of `baseline`'s (same work, so the ratio of the median times).
double speedRatio(const Row& row, const Row& baseline) { return baseline.summary.median / row.summary.median; }

// Records one judged target. `met` is empty for figures that are shown beside the verdicts but
// carry no target of their own.
void verdict(World& world, const std::string& scenario, const std::string& target, const std::string& measured,
             std::optional<bool> met)
{
    world.verdicts.push_back({scenario, target, measured, met});
}

// Measures large uploads: two curl variants first, then one client variant per setting of
// whole-file SHA-1. It judges each client variant on speed against the first curl variant and on
// peak memory against a bound derived from the part size.
void uploadLarge(World& world, const std::map<std::string, Task>& tasks)
{
    // Each variant's context starts from the world's shared context and adds the source file, a
    // fresh remote name and four parts in flight.
    json context = world.context();
    context["source"] = world.source();
    context["fileName"] = world.name("upload-large");
    context["inFlight"] = 4;
    std::vector<Variant> variants = {{"upload-large/curl", context}};
    // The same baseline with a zero-filled buffer made afresh for every part: the cost of not reusing one.
    json fresh = context;
    // This copy is taken before wholeFileSHA1 is set, so the fresh-buffer curl variant never
    // carries that key.
    fresh["freshBuffers"] = true;
    variants.push_back({"upload-large/curl", fresh});
    // The client variants are pushed SHA-1 on first, then off. Summaries come back by position, so
    // index 2 is on and index 3 is off.
    if (has(tasks, "upload-large/nuvelo")) {
        for (const bool wholeSHA1 : {true, false}) {
            // Each push copies the context as it stands, so the two client variants differ only in
            // this key.
            context["wholeFileSHA1"] = wholeSHA1;
            variants.push_back({"upload-large/nuvelo", context});
        }
    }
    // Summaries are read by the same index as `variants`: 0 is the baseline, 1 is the fresh-buffer
    // reference, and 2 onwards are the client.
    std::vector<Summary> summaries = measure(world, variants, world.options().runs);
    // Copied by value so it stays valid while more rows are appended to world.rows.
    const Row baseline = addRow(world, "upload-large", "curl, 4 in flight (baseline)", summaries[0], true);
    Row& freshRow = addRow(world, "upload-large", "curl, fresh zeroed buffer per part (reference)", summaries[1]);
    freshRow.ratio = fmt::format("{:.0f} %", speedRatio(freshRow, baseline) * 100);
    // Allowance for four parts held at once plus fixed overhead. A 100 MiB part gives 4 × 100 + 64
    // = 464 MiB.
    const double memoryLimit = 4.0 * static_cast<double>(world.options().partSize) + 64 * MiB;
    // Starts at 2 to skip both curl variants. When the client task is missing, the loop does not
    // run and no verdicts are recorded.
    for (std::size_t v = 2; v < summaries.size(); ++v) {
        // The label is read back from the variant's own context rather than from the loop above,
        // so row and verdict always name the setting that was actually measured.
        const bool wholeSHA1 = variants[v].context.at("wholeFileSHA1");
        Row& row = addRow(world, "upload-large",
                          fmt::format("uploadLargeFile, whole-file SHA-1 {}", wholeSHA1 ? "on" : "off"), summaries[v]);
        // A ratio above 1 means faster than curl. A 10 s baseline median against a 12.5 s client
        // median gives 0.80, which shows as "80 %" and passes the 70 % target.
        const double ratio = speedRatio(row, baseline);
        row.ratio = fmt::format("{:.0f} %", ratio * 100);
        const std::string which = wholeSHA1 ? "SHA-1 on" : "SHA-1 off";
        verdict(world, "upload-large", fmt::format("{}: speed >= 70 % of baseline", which),
                fmt::format("{:.0f} %", ratio * 100), ratio >= 0.70);
        // peakKiB is in KiB; the multiplication converts it to bytes so it can be compared with
        // the byte limit.
        const double peak = static_cast<double>(row.summary.peakKiB) * 1024;
        verdict(world, "upload-large",
                fmt::format("{}: peak memory <= 4 x part + 64 MiB ({})", which, formatBytes(memoryLimit)),
                formatBytes(peak), peak <= memoryLimit);
    }
}

// A baseline and, when the library has the operation, the client doing the same work.
std::vector<Summary> baselineAndClient(World& world, const std::map<std::string, Task>& tasks,
                                       const std::string& scenario, const json& context)
{
    // The curl variant always comes first, so callers can rely on summaries[0] as the baseline and
    // treat a size below 2 as a missing client.
    std::vector<Variant> variants = {{scenario + "/curl", context}};
    if (has(tasks, scenario + "/nuvelo"))
        variants.push_back({scenario + "/nuvelo", context});
    // Returns one summary, or two when the client task exists.
    return measure(world, variants, world.options().runs);
}

// Uploads many 64 KiB files two at a time with curl and with the client. The client's speed is
// shown as a share of curl's, with no target.
void uploadSmall(World& world, const std::map<std::string, Task>& tasks)
{
    json context = world.context();
    // The file count comes from the options, so it changes with the chosen run size.
    context["count"] = world.options().smallCount;
    context["size"] = 64 * 1024;
    context["concurrency"] = 2;
    // A fresh name from world.name keeps each run's files under a prefix of their own.
    context["prefix"] = world.name("upload-small") + "/";
    const auto summaries = baselineAndClient(world, tasks, "upload-small", context);
    const Row baseline = addRow(world, "upload-small", "curl posts, 2 at a time (baseline)", summaries[0], true);
    // Without the client task, only the baseline row is recorded.
    if (summaries.size() < 2)
        return;
    Row& row = addRow(world, "upload-small", "uploadFile, 2 at a time", summaries[1]);
    row.ratio = fmt::format("{:.0f} %", speedRatio(row, baseline) * 100);
}

// Compares one folder upload of 2,000 files of 64 KiB through the queue with uploading them one at
// a time. It judges files per second and whether resident memory stays flat between 200 and 2,000
// files.
void transfersFolderUp(World& world, const std::map<std::string, Task>& tasks)
{
    // Only the queue task is checked; the one-by-one task is taken to exist whenever the queue
    // task does.
    if (!has(tasks, "transfers-folder-up/queue"))
        return;
    json context = world.context();
    // A fixed count, unlike upload-small, because the flat-memory check reads samples taken at 200
    // files and at the end.
    context["count"] = 2000;
    context["size"] = 64 * 1024;
    context["prefix"] = world.name("transfers-folder-up") + "/";
    const auto summaries = measure(
        world, {{"transfers-folder-up/one-by-one", context}, {"transfers-folder-up/queue", context}}, world.options().runs);
    const Row baseline = addRow(world, "transfers-folder-up", "uploadFile one at a time (baseline)", summaries[0], true);
    Row& row = addRow(world, "transfers-folder-up", "folder run through the queue", summaries[1]);
    const double ratio = speedRatio(row, baseline);
    row.ratio = fmt::format("{:.0f} %", ratio * 100);
    verdict(world, "transfers-folder-up", "files/s >= 90 % of baseline", fmt::format("{:.0f} %", ratio * 100),
            ratio >= 0.90);
    // Memory samples are taken from the last run only. A missing key reads as 0 KiB.
    const RunResult& last = summaries[1].results.back();
    // The child reports in KiB; the values are converted to bytes to match the 16 MiB limit.
    const double at200 = last.extra.value("rssAt200KiB", 0.0) * 1024;
    const double atEnd = last.extra.value("rssAtEndKiB", 0.0) * 1024;
    // Flat: the last 1,800 files may not add more than 16 MiB of resident memory.
    verdict(world, "transfers-folder-up", "RSS flat from 200 to 2,000 files",
            fmt::format("{} vs {}", formatBytes(at200), formatBytes(atEnd)), atEnd - at200 <= 16 * MiB);
}

// Downloads the large file with curl and with the client, with and without SHA-1 verification. It
// judges the verified download on speed, on peak memory and on how much memory the verification
// adds.
void download(World& world, const std::map<std::string, Task>& tasks)
{
    json context = world.context();
    // All variants write to the same destination path in the work directory.
    context["largeFile"] = world.largeFile();
    context["destination"] = world.workDir() + "/downloaded.bin";
    // Order: 0 curl, 1 client with the context as given, 2 client with verify off.
    std::vector<Variant> variants = {{"download/curl", context}};
    if (has(tasks, "download/nuvelo")) {
        variants.push_back({"download/nuvelo", context});
        // Without verification too, to tell the transfer's cost from the checksum's.
        context["verify"] = false;
        // Pushed after verify is set to false, so only variant 2 carries it; variant 1 keeps
        // whatever the shared context says.
        variants.push_back({"download/nuvelo", context});
    }
    const auto summaries = measure(world, variants, world.options().runs);
    const Row baseline = addRow(world, "download", "curl to a file (baseline)", summaries[0], true);
    // Fewer than three summaries means the client task is missing; only the baseline row stands
    // then.
    if (summaries.size() < 3)
        return;
    // The unverified row is added before the verified one, so it appears first in the table
    // although it comes later in the summaries.
    Row& unverified = addRow(world, "download", "downloadFileByID, verify off (for reference)", summaries[2]);
    unverified.ratio = fmt::format("{:.0f} %", speedRatio(unverified, baseline) * 100);
    Row& row = addRow(world, "download", "downloadFileByID, SHA-1 verified", summaries[1]);
    // Speed as a share of curl's: medians of 8 s for curl and 8.5 s verified give about 0.94,
    // which passes the 90 % target.
    const double ratio = speedRatio(row, baseline);
    row.ratio = fmt::format("{:.0f} %", ratio * 100);
    // The checksum is taken while the bytes arrive: a verified download keeps up with plain curl.
    verdict(world, "download", "verified speed >= 90 % of baseline", fmt::format("{:.0f} %", ratio * 100),
            ratio >= 0.90);
    // An absolute cap of 64 MiB, independent of file size, for the verified download.
    const double peak = static_cast<double>(row.summary.peakKiB) * 1024;
    verdict(world, "download", "peak memory <= 64 MiB", formatBytes(peak), peak <= 64 * MiB);
    const double unverifiedPeak = static_cast<double>(unverified.summary.peakKiB) * 1024;
    // Judged on the difference only. A verified peak below the unverified one gives a negative
    // difference and passes.
    verdict(world, "download", "verified peak within 4 MiB of unverified",
            fmt::format("{} vs {}", formatBytes(peak), formatBytes(unverifiedPeak)), peak - unverifiedPeak <= 4 * MiB);
}

#ifdef FERROWIND_BENCH_HAVE_EMULATOR
// Stores `count` small versions straight into the emulator; returns (name, file ID) pairs.
std::vector<std::pair<std::string, std::string>> seedEmulator(World& world, const std::string& bucketID,
                                                               const std::string& prefix, int count)
{
    // Start time for the seeding time printed at the end.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> versions;
    // Sized up front for `count` pairs, returned in index order.
    versions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Six zero-padded digits make name order match index order up to 999,999. Prefix
        // "folder/file-" with i = 42 gives "folder/file-000042.txt".
        std::string name = fmt::format("{}{:06}.txt", prefix, i);
        // Each version is stored with the body "body i", the same fixed src_last_modified_millis
        // value and type text/plain. The ID the emulator returns is kept next to the name.
        std::string id = world.emulator()->putFile(bucketID, name, fmt::format("body {}", i),
                                                   {{"src_last_modified_millis", "1700000000000"}}, "text/plain");
        versions.emplace_back(std::move(name), std::move(id));
    }
    // Seeding time goes to stderr so it stays apart from the measured figures.
    fmt::print(stderr, "  seeded {} versions in {}\n", count,
               formatSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    return versions;
}
#endif

// Uploads `count` one-byte files through plain libcurl (a real account has no faster way in).
std::vector<std::pair<std::string, std::string>> seedByUpload(World& world, const std::string& prefix, int count)
{
    // Pre-sized so each thread writes only the slots it claims; the vector is never resized while
    // the threads run.
    std::vector<std::pair<std::string, std::string>> versions(static_cast<std::size_t>(count));
    // Shared work counter. Each `next++` hands out one index, so every index below `count` is
    // uploaded exactly once across the threads.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    // Read once before the threads start; each lambda reads it by reference.
    const std::string bucketID = world.context().at("bucketID");
    // Sixteen uploaders run in parallel. With `count` 0 each thread only fetches an upload URL and
    // then finds no work.
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            // Each thread builds its own RawB2 from world.raw() and asks it for its own upload
            // URL, used for all of that thread's uploads.
            RawB2 own(world.raw());
            const json target = own.call("b2_get_upload_url", {{"bucketId", bucketID}});
            // Claims an index, uploads it and claims the next until the counter passes `count`;
            // indices above `count` are drawn but never used.
            for (int i = next++; i < count; i = next++) {
                std::string name = fmt::format("{}{:06}.txt", prefix, i);
                // A one-byte body "x" is sent with its own SHA-1 as the checksum; the returned
                // file ID is kept.
                std::string id = own.uploadFile(target, name, "x", hexSHA1("x"));
                versions[static_cast<std::size_t>(i)] = {std::move(name), std::move(id)};
            }
        });
    }
    // All threads are joined before `versions` is returned, so every slot has been written by
    // then.
    for (auto& thread : threads)
        thread.join();
    return versions;
}

// A bucket to list whole, with its version count (-1: a real account's bucket as it stands).
struct ListedBucket {
    // Version count of the bucket; -1 marks a bucket listed as it stands.
    int count;
    // ID of the bucket to list.
    std::string bucketID;
};

// The buckets the listing scenarios walk: on the emulator one of 10,000 and one of 100,000 versions, seeded once
// for every scenario that lists them.
std::vector<ListedBucket> listedBuckets(World& world)
{
    // Static cache: on the emulator the two buckets are created and seeded at most once per
    // process, then shared by list, replication-walk, browser-table, browser-list and gui-stall.
    static std::vector<ListedBucket> seeded;
    // A real account gives a single bucket with count -1. It is not cached; the environment is
    // read again on each call.
    if (!world.emulated()) {
        // A real account is listed as it stands: the bucket named by BENCH_LIST_BUCKET, else BENCH_BUCKET.
        const char* listBucket = std::getenv("BENCH_LIST_BUCKET");
        // BENCH_LIST_BUCKET is resolved to an ID through the raw client. Otherwise the scenario's
        // own bucket ID from the context is used.
        return {{-1, listBucket ? world.raw().bucketID(listBucket) : world.context().at("bucketID").get<std::string>()}};
    }
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Seeds only on the first emulated call. If the emulator is not compiled in, the cache stays
    // empty and an empty list is returned.
    if (seeded.empty()) {
        // The smaller bucket comes first, so back() is always the 100,000-version bucket for
        // callers that want the largest.
        for (const int count : {10'000, 100'000}) {
            const std::string bucketID =
                world.emulator()->createBucket(world.accountID(), fmt::format("bench-list-{}", count));
            fmt::print(stderr, "seeding a bucket of {} files...\n", count);
            // Every file goes under "folder/", which is why the browser scenarios set listPrefix
            // to "folder/" on the emulator.
            seedEmulator(world, bucketID, "folder/file-", count);
            seeded.push_back({count, bucketID});
        }
    }
#endif
    return seeded;
}

// Lists every version of each listed bucket with curl pages and with the client. It judges time on
// the largest bucket and, on the emulator, how peak memory grows from 10,000 to 100,000 versions.
void list(World& world, const std::map<std::string, Task>& tasks)
{
    const std::vector<ListedBucket> sizes = listedBuckets(world);
    // Client rows are kept by version count for the flat-memory comparison after the loop.
    std::map<int, Row> client;
    for (const ListedBucket& size : sizes) {
        json context = world.context();
        context["listBucketID"] = size.bucketID;
        context["listCount"] = size.count;
        context["pageSize"] = 1000;
        // With count -1 the label is "the bucket", because the real bucket's size is not known in
        // advance.
        const std::string label = size.count > 0 ? fmt::format("{} files", size.count) : "the bucket";
        const auto summaries = baselineAndClient(world, tasks, "list", context);
        const Row baseline = addRow(world, "list", fmt::format("curl pages, {} (baseline)", label), summaries[0], true);
        // Without the client task, only the baseline row is recorded for this size.
        if (summaries.size() < 2)
            continue;
        Row& row = addRow(world, "list", fmt::format("allFileVersions, {}", label), summaries[1]);
        // Time ratio, the inverse of speedRatio: lower is better. Medians of 11 s against 10 s
        // give 1.10, which just meets the target.
        const double timeRatio = row.summary.median / baseline.summary.median;
        row.ratio = fmt::format("{:.2f} x time", timeRatio);
        // Judged on the largest listing only, and only when it spans many pages.
        if (size.count == sizes.back().count && row.summary.items >= 10'000)
            verdict(world, "list", fmt::format("client time <= 1.10 x baseline ({})", label),
                    fmt::format("{:.2f} x", timeRatio), timeRatio <= 1.10);
        // A real account's row is stored under key -1, so the comparison below does not run there.
        client[size.count] = row;
    }
    if (client.count(10'000) && client.count(100'000)) {
        const double small = static_cast<double>(client[10'000].summary.peakKiB) * 1024;
        const double large = static_cast<double>(client[100'000].summary.peakKiB) * 1024;
        // Flat: ten times the listing may not cost more than a tenth more memory (at least 8 MiB of slack).
        const double allowed = std::max(small * 0.10, 8 * MiB);
        verdict(world, "list", "memory flat in pages (10,000 vs 100,000 files)",
                fmt::format("{} vs {}", formatBytes(small), formatBytes(large)), large - small <= allowed);
    }
}

// The replication walk and the preflight scan against the plain listing of the same pages.
void replicationWalk(World& world, const std::map<std::string, Task>& tasks)
{
    // Checked directly rather than through has(), so a missing application prints its own line
    // instead of has()'s message.
    if (!tasks.count("replication-walk/walk")) {
        fmt::print(stderr, "  replication-walk: the application is not built in\n");
        return;
    }
    const std::vector<ListedBucket> sizes = listedBuckets(world);
    // Only the progress walk rows are kept, by version count, for the memory check.
    std::map<int, Row> walks;
    for (const ListedBucket& size : sizes) {
        json context = world.context();
        context["listBucketID"] = size.bucketID;
        context["listCount"] = size.count;
        context["pageSize"] = 1000;
        const std::string label = size.count > 0 ? fmt::format("{} versions", size.count) : "the bucket";
        // Three variants over the same pages: the plain curl listing as baseline, then the walk,
        // then the scan.
        const auto summaries = measure(
            world, {{"list/curl", context}, {"replication-walk/walk", context}, {"replication-walk/scan", context}},
            world.options().runs);
        const Row baseline =
            addRow(world, "replication-walk", fmt::format("curl pages, {} (baseline)", label), summaries[0], true);
        // Indexed by v - 1, since summaries[0] is the baseline.
        const char* names[] = {"progress walk", "preflight scan"};
        for (std::size_t v = 1; v < summaries.size(); ++v) {
            Row& row = addRow(world, "replication-walk", fmt::format("{}, {}", names[v - 1], label), summaries[v]);
            const double timeRatio = row.summary.median / baseline.summary.median;
            row.ratio = fmt::format("{:.2f} x time", timeRatio);
            // Judged on the largest bucket only, when the run spans many pages. The walk may take
            // 1.2 times the listing's time and the scan 1.3.
            if (size.count == sizes.back().count && row.summary.items >= 10'000)
                verdict(world, "replication-walk",
                        fmt::format("{} time <= {} x baseline ({})", names[v - 1], v == 1 ? "1.2" : "1.3", label),
                        fmt::format("{:.2f} x", timeRatio), timeRatio <= (v == 1 ? 1.2 : 1.3));
            // Only the walk (v == 1) enters the flat-memory comparison; the scan is not judged on
            // memory.
            if (v == 1)
                walks[size.count] = row;
        }
    }
    if (walks.count(10'000) && walks.count(100'000)) {
        const double small = static_cast<double>(walks[10'000].summary.peakKiB) * 1024;
        const double large = static_cast<double>(walks[100'000].summary.peakKiB) * 1024;
        // Same slack as in list: the larger of a tenth of the small peak and 8 MiB.
        const double allowed = std::max(small * 0.10, 8 * MiB);
        verdict(world, "replication-walk", "walk memory flat (10,000 vs 100,000 versions)",
                fmt::format("{} vs {}", formatBytes(small), formatBytes(large)), large - small <= allowed);
    }
}

// The browser's table over the listed buckets: the first page shown, each further page and a re-sort.
void browserTable(World& world, const std::map<std::string, Task>& tasks)
{
    if (!tasks.count("browser-table/table")) {
        fmt::print(stderr, "  browser-table: the application is not built in\n");
        return;
    }
    // One measurement per listed bucket with no baseline: the row shows the table's timings, not a
    // ratio against another variant.
    for (const ListedBucket& size : listedBuckets(world)) {
        json context = world.context();
        context["listBucketID"] = size.bucketID;
        context["listCount"] = size.count;
        // The emulator's listing buckets keep their files in one folder.
        context["listPrefix"] = world.emulated() ? "folder/" : "";
        const std::string label = size.count > 0 ? fmt::format("{} files", size.count) : "the bucket";
        // A single variant, so summaries[0] is the table's own summary.
        const auto summaries = measure(world, {{"browser-table/table", context}}, world.options().runs);
        Row& row = addRow(world, "browser-table", fmt::format("whole listing, {}", label), summaries[0]);
        // The timings come from the first run's extra fields. Keys that are missing read as 0.
        if (!summaries[0].results.empty()) {
            const json& extra = summaries[0].results.front().extra;
            row.ratio = fmt::format("first page {:.0f} ms, per page {:.1f} ms, per re-sort {:.1f} ms",
                                    extra.value("firstPageMs", 0.0), extra.value("loadMoreMs", 0.0),
                                    extra.value("resortMs", 0.0));
        }
    }
}

// The browser's model over the 100,000-name folder, page by page in both modes, against the library's pages of the
// same folder held once.
void browserList(World& world, const std::map<std::string, Task>& tasks)
{
    if (!tasks.count("browser-list/model")) {
        fmt::print(stderr, "  browser-list: the application is not built in\n");
        return;
    }
    // Only the largest listed bucket is used: the 100,000-version one on the emulator, or the
    // single real bucket.
    const ListedBucket size = listedBuckets(world).back();
    // Each mode is measured separately, with the library's pages as its own baseline.
    for (const std::string mode : {"current", "allVersions"}) {
        json context = world.context();
        context["listBucketID"] = size.bucketID;
        context["listCount"] = size.count;
        context["listPrefix"] = world.emulated() ? "folder/" : "";
        context["mode"] = mode;
        const std::string label = fmt::format("{}, {}", mode == "current" ? "Current" : "All Versions",
                                              size.count > 0 ? fmt::format("{} names", size.count) : "the bucket");
        const auto summaries =
            measure(world, {{"browser-list/library", context}, {"browser-list/model", context}}, world.options().runs);
        // Builds the first-rows and per-page timings from the first run's extra fields; returns an
        // empty string when there were no runs.
        auto pageFigures = [](const Summary& summary) {
            if (summary.results.empty())
                return std::string();
            const json& extra = summary.results.front().extra;
            return fmt::format("first rows {:.0f} ms, per page {:.1f} ms", extra.value("firstRowsMs", 0.0),
                               extra.value("perPageMs", 0.0));
        };
        // The ratio is set on the new row itself, so the copy taken next already carries it.
        addRow(world, "browser-list", fmt::format("library pages held, {} (baseline)", label), summaries[0], true)
            .ratio = pageFigures(summaries[0]);
        // Copied before the model's row is appended, so it cannot be affected by later appends.
        const Row baseline = world.rows.back();
        Row& row = addRow(world, "browser-list", fmt::format("BrowserModel pages + sorted rows, {}", label),
                          summaries[1]);
        // Model time against library time; 1.3 is the most allowed.
        const double timeRatio = row.summary.median / baseline.summary.median;
        row.ratio = fmt::format("{:.2f} x time; {}", timeRatio, pageFigures(row.summary));
        verdict(world, "browser-list", fmt::format("time <= 1.3 x the library's pages ({})", label),
                fmt::format("{:.2f} x", timeRatio), timeRatio <= 1.3);
        const double libraryPeak = static_cast<double>(baseline.summary.peakKiB) * 1024;
        const double modelPeak = static_cast<double>(row.summary.peakKiB) * 1024;
        // Peak memory of the model against the library's pages held; the model may use up to 1.5
        // times as much.
        verdict(world, "browser-list", fmt::format("peak <= 1.5 x the library's pages held ({})", label),
                fmt::format("{} vs {}", formatBytes(modelPeak), formatBytes(libraryPeak)),
                modelPeak <= 1.5 * libraryPeak);
    }
}

// Deletes freshly seeded versions through DeleteObjects and one at a time, each in its own rounds.
// It calls runChild directly instead of measure, because every run consumes the versions it
// deletes. It then judges the batched route at ten times the speed of the single route.
void deleteScenario(World& world, const std::map<std::string, Task>& tasks)
{
    const int runs = world.options().runs;
    const int count = world.options().deleteCount;
    json base = world.context();
    // The account's own bucket by default. On the emulator the scenario uses a bucket named
    // "bench-delete" instead.
    std::string bucketID = base.at("bucketID");
    std::string bucketName = base.at("bucketName");
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    if (world.emulated()) {
        bucketName = "bench-delete";
        bucketID = world.emulator()->createBucket(world.accountID(), bucketName);
    }
#endif
    std::map<std::string, Row> rows;
    std::vector<std::pair<std::string, std::string>> variants;
    // The batch count in the label rounds up: 2,500 versions make (2,500 + 999) / 1,000 = 3
    // batches. Only built tasks are kept.
    for (const auto& [task, label] : std::vector<std::pair<std::string, std::string>>{
             {"delete/objects", fmt::format("deleteObjects, {} batches of 1,000", (count + 999) / 1000)},
             {"delete/one-by-one", "deleteFileVersion, 16 in flight"}})
        if (has(tasks, task))
            variants.emplace_back(task, label);
    // Results are kept by task name and summarized once all rounds are done.
    std::map<std::string, std::vector<RunResult>> results;
    // In rounds, each run on a freshly seeded set of versions.
    for (int i = 0; i < runs; ++i) {
        // Inside a round the variants alternate, so slow drift in the endpoint affects both
        // variants alike.
        for (const auto& [task, label] : variants) {
            // Each run gets a prefix of its own, so no run sees versions left by another.
            const std::string prefix = world.name("delete") + "/";
            std::vector<std::pair<std::string, std::string>> versions;
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
            if (world.emulated())
                versions = seedEmulator(world, bucketID, prefix, count);
#endif
            if (!world.emulated()) {
                fmt::print(stderr, "seeding {} files to delete...\n", count);
                // A real account has to be seeded by upload, sixteen files at a time.
                versions = seedByUpload(world, prefix, count);
            }
            json context = base;
            context["deleteBucketID"] = bucketID;
            context["deleteBucketName"] = bucketName;
            // The name/ID pairs are passed as JSON, where each pair becomes a two-element array.
            context["versions"] = versions;
            RunResult result = runChild(task, context);
            fmt::print(stderr, "  {} run {}/{}: {}, peak {}\n", task, i + 1, runs, formatSeconds(result.seconds),
                       formatBytes(static_cast<double>(result.peakKiB) * 1024));
            // The child reports what it did not delete under "left". This is passed to
            // world.forget before cleanUp runs.
            if (result.extra.contains("left"))
                world.forget(result.extra["left"]);
            world.cleanUp();
            results[task].push_back(std::move(result));
        }
    }
    // The map keeps copies of the rows, so writing a ratio into it would not reach the table.
    for (const auto& [task, label] : variants)
        rows[task] = addRow(world, "delete", label, summarize(std::move(results[task])));
    if (rows.count("delete/objects") && rows.count("delete/one-by-one")) {
        // The one-by-one median over the batched median: 20 s against 1.5 s is 13.3 times, which
        // passes the target of 10.
        const double ratio = speedRatio(rows["delete/objects"], rows["delete/one-by-one"]);
        // The row is located in world.rows by scenario and label, because `rows` holds only
        // copies.
        for (auto& row : world.rows)
            if (row.scenario == "delete" && row.variant == rows["delete/objects"].variant)
                row.ratio = fmt::format("{:.1f} x one-by-one", ratio);
        verdict(world, "delete", "DeleteObjects route >= 10 x the one-at-a-time route",
                fmt::format("{:.1f} x", ratio), ratio >= 10);
    }
}

void copyLarge(World& world, const std::map<std::string, Task>& tasks)
{
    json context = world.context();
    context["largeFile"] = world.largeFile();
    context["fileName"] = world.name("copy-large");
    // Same shape as upload-small: curl copy_part calls against the client, with the ratio shown
    // and no target.
    const auto summaries = baselineAndClient(world, tasks, "copy-large", context);
    const Row baseline = addRow(world, "copy-large", "curl copy_part calls (baseline)", summaries[0], true);
    if (summaries.size() < 2)
        return;
    Row& row = addRow(world, "copy-large", "copy by parts through the client", summaries[1]);
    row.ratio = fmt::format("{:.0f} %", speedRatio(row, baseline) * 100);
}

// ---- the application's own models (emulator only: the work is seeded straight into it)

#ifdef FERROWIND_BENCH_HAVE_EMULATOR
bool emulatorOnly(World& world, const std::map<std::string, Task>& tasks, const std::string& task)
{
    // Emulator-only scenarios need the task built and the emulator in use. Otherwise they print
    // why and are skipped.
    if (!has(tasks, task))
        return false;
    if (world.emulated())
        return true;
    fmt::print(stderr, "  measured against the emulator only (its files are seeded straight into it)\n");
    return false;
}

// `count` files of `size` deterministic bytes stored straight into the emulator under `prefix`.
json seedBodies(World& world, const std::string& bucketID, const std::string& prefix, int count, std::size_t size)
{
    // Result: a JSON array of [name, file ID] pairs, in index order.
    json versions = json::array();
    // One buffer of `size` bytes is reused for every file and refilled for each one.
    std::string body(size, '\0');
    for (int i = 0; i < count; ++i) {
        // Filled from the file's index, so file i has the same bytes in every run.
        fillBody(body, static_cast<std::uint64_t>(i));
        // ".bin" names with the same six-digit padding as seedEmulator, so name order matches
        // index order.
        const std::string name = fmt::format("{}{:06}.bin", prefix, i);
        versions.push_back({name, world.emulator()->putFile(bucketID, name, body, {}, "application/octet-stream")});
    }
    return versions;
}

json emulatorContext(World& world)
{
    // The world's context plus the account ID, which the emulator-only children expect.
    json context = world.context();
    context["accountID"] = world.accountID();
    return context;
}

// What the emulator served of each operation while `work` ran.
std::map<std::string, int> requestsDuring(World& world, const std::vector<std::string>& operations,
                                          const std::function<void()>& work)
{
    // Takes the emulator's counters first, so only requests served while `work` runs are counted.
    // Requests from anything else running at the same time are counted too.
    std::map<std::string, int> before;
    for (const auto& operation : operations)
        before[operation] = world.emulator()->requestCount(operation);
    work();
    std::map<std::string, int> served;
    for (const auto& operation : operations)
        served[operation] = world.emulator()->requestCount(operation) - before[operation];
    return served;
}

std::string requestsText(const std::map<std::string, int>& served, int runs)
{
    // One "count operation" part per operation, in the map's alphabetical order, separated by
    // commas.
    std::string text;
    for (const auto& [operation, count] : served)
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", count / std::max(1, runs), operation);
    return text;
}
#endif

void transfersFolderDown(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Compares one folder download of 2,000 files of 64 KiB through the queue with downloading
    // them one at a time, on the emulator only.
    if (!emulatorOnly(world, tasks, "transfers-folder-down/queue"))
        return;
    constexpr int count = 2000;
    constexpr std::size_t size = 64 * 1024;
    json context = emulatorContext(world);
    context["prefix"] = world.name("transfers-folder-down") + "/";
    context["count"] = count;
    context["size"] = size;
    // Seeded once and shared by both variants and all runs, since downloads leave the files in
    // place.
    context["versions"] = seedBodies(world, context["bucketID"], context["prefix"], count, size);
    // Both variants get the same versions; the baseline downloads them by ID one after another.
    const auto summaries = measure(
        world, {{"transfers-folder-down/one-by-one", context}, {"transfers-folder-down/queue", context}},
        world.options().runs);
    const Row baseline =
        addRow(world, "transfers-folder-down", "downloadFileByID one at a time (baseline)", summaries[0], true);
    Row& row = addRow(world, "transfers-folder-down", "folder run through the queue", summaries[1]);
    const double ratio = speedRatio(row, baseline);
    row.ratio = fmt::format("{:.0f} %", ratio * 100);
    verdict(world, "transfers-folder-down", "files/s >= 90 % of baseline", fmt::format("{:.0f} %", ratio * 100),
            ratio >= 0.90);
    // Memory samples from the queue's last run, compared as in the upload case: the growth from
    // 200 files to the end may be at most 16 MiB.
    const RunResult& last = summaries[1].results.back();
    const double at200 = last.extra.value("rssAt200KiB", 0.0) * 1024;
    const double atEnd = last.extra.value("rssAtEndKiB", 0.0) * 1024;
    verdict(world, "transfers-folder-down", "RSS flat from 200 to 2,000 files",
            fmt::format("{} vs {}", formatBytes(at200), formatBytes(atEnd)), atEnd - at200 <= 16 * MiB);
#else
    (void)world;
    (void)tasks;
#endif
}

// Uploads the large file through the queue and compares it with the client's own uploadLargeFile,
// not with curl. It also judges how many panel row updates the queue caused.
void transfersLarge(World& world, const std::map<std::string, Task>& tasks)
{
    if (!has(tasks, "transfers-large/queue"))
        return;
    json context = world.context();
    context["source"] = world.source();
    // The direct upload and the queue run are given separate names, so the two uploads do not
    // meet.
    context["fileName"] = world.name("transfers-large-direct");
    context["prefix"] = world.name("transfers-large") + "/";
    context["inFlight"] = 4;
    context["wholeFileSHA1"] = true; // as the queue sends it with the default settings
    const auto summaries =
        measure(world, {{"upload-large/nuvelo", context}, {"transfers-large/queue", context}}, world.options().runs);
    // The baseline here is the client itself, with four parts in flight and whole-file SHA-1 on.
    const Row baseline = addRow(world, "transfers-large", "uploadLargeFile, 4 parts in flight (baseline)", summaries[0], true);
    Row& row = addRow(world, "transfers-large", "the large file through the queue", summaries[1]);
    const double ratio = speedRatio(row, baseline);
    row.ratio = fmt::format("{:.0f} %", ratio * 100);
    verdict(world, "transfers-large", "speed >= 95 % of uploadLargeFile", fmt::format("{:.0f} %", ratio * 100),
            ratio >= 0.95);
    std::int64_t updates = 0;
    std::int64_t changes = 0;
    // The highest counts across all runs are judged, so a single noisy run is enough to fail the
    // target.
    for (const RunResult& result : summaries[1].results) {
        updates = std::max<std::int64_t>(updates, result.extra.value("rowUpdates", 0));
        changes = std::max<std::int64_t>(changes, result.extra.value("recordChanges", 0));
    }
    // At most 210 row updates over the whole upload; record changes are shown beside them without
    // a target.
    verdict(world, "transfers-large", "panel row updates <= ~210",
            fmt::format("{} (record changes {})", updates, changes), updates <= 210);
}

void transfers5000Queued(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Queues 5,000 downloads of 1 KiB with the panel open. It times the first 500 against 500
    // downloads made one at a time and reports queueing time, first paint and memory per row
    // without targets.
    if (!emulatorOnly(world, tasks, "transfers-5000-queued/queue"))
        return;
    constexpr int count = 5000;
    constexpr int measured = 500; // downloads timed with all 5,000 listed
    constexpr std::size_t size = 1024;
    json context = emulatorContext(world);
    const std::string prefix = world.name("transfers-5000-queued") + "/";
    context["count"] = count;
    context["measured"] = measured;
    context["size"] = size;
    // All 5,000 files are seeded once; the first 500 of them make up the baseline's work.
    context["versions"] = seedBodies(world, context["bucketID"], prefix, count, size);
    json first = context;
    // The first 500 [name, ID] pairs, taken in seeding order, form a smaller list for the
    // baseline.
    first["versions"] = json(std::vector<json>(context["versions"].begin(), context["versions"].begin() + measured));
    const auto summaries = measure(
        world, {{"transfers-folder-down/one-by-one", first}, {"transfers-5000-queued/queue", context}},
        world.options().runs);
    const Row baseline = addRow(world, "transfers-5000-queued",
                                "downloadFileByID one at a time, first 500 (baseline)", summaries[0], true);
    Row& row = addRow(world, "transfers-5000-queued", "first 500 of 5,000 queued, panel open", summaries[1]);
    row.ratio = fmt::format("{:.0f} %", speedRatio(row, baseline) * 100);
    // Files per second say more than bytes for files of 1 KiB.
    for (auto& shown : world.rows)
        if (shown.scenario == "transfers-5000-queued")
            shown.figure = fmt::format("{:.0f} /s", static_cast<double>(shown.summary.items) / shown.summary.median);
    std::vector<double> enqueue, paint, perRow;
    for (const RunResult& result : summaries[1].results) {
        enqueue.push_back(result.extra.value("enqueueSeconds", 0.0));
        paint.push_back(result.extra.value("firstPaintSeconds", 0.0));
        perRow.push_back(result.extra.value("bytesPerRow", 0.0));
    }
    // Sorts a copy and takes the middle element, the upper one for an even count: {3, 1, 2, 4}
    // sorts to {1, 2, 3, 4} and gives 3. An empty list gives 0.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    // Figures without a target of their own: shown with the verdicts so they are read beside the table.
    verdict(world, "transfers-5000-queued", "time to queue 5,000 downloads", formatSeconds(median(enqueue)), std::nullopt);
    verdict(world, "transfers-5000-queued", "panel's first paint with 5,000 rows", formatSeconds(median(paint)),
            std::nullopt);
    verdict(world, "transfers-5000-queued", "resident memory per queued row", formatBytes(median(perRow)), std::nullopt);
#else
    (void)world;
    (void)tasks;
#endif
}

void bulkDeleteRun(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Empties a folder at two sizes in three ways each: given IDs, a curl loop that lists and then
    // deletes, and the runner. It counts the requests each way makes and judges speed, how flat
    // memory stays, and the memory the runner's count keeps per version.
    if (!emulatorOnly(world, tasks, "bulk-delete-run/runner"))
        return;
    const int runs = world.options().runs;
    const int small = world.options().deleteCount;
    std::map<int, Row> runnerRows;
    // For each size, the highest countPeakKiB any runner run reported.
    std::map<int, std::int64_t> countPeaks; // KiB, the highest of the runs
    // The larger size is ten times the smaller; a delete count of 1,000 gives 1,000 and 10,000.
    for (const int count : {small, small * 10}) {
        std::map<std::string, std::vector<RunResult>> results;
        std::map<std::string, int> served;
        for (int i = 0; i < runs; ++i) {
            for (const std::string task : {"delete/objects", "bulk-delete-run/curl", "bulk-delete-run/runner"}) {
                // Static, so bucket names stay unique across runs, sizes and repeated calls in one
                // process.
                static int buckets = 0;
                const std::string bucketName = fmt::format("bench-bulk-delete-{}", ++buckets);
                const std::string bucketID = world.emulator()->createBucket(world.accountID(), bucketName);
                const std::string prefix = "run/";
                json context = emulatorContext(world);
                context["deleteBucketID"] = bucketID;
                context["deleteBucketName"] = bucketName;
                context["prefix"] = prefix;
                context["count"] = count;
                // Every run of every task gets a new bucket freshly seeded under "run/".
                const auto versions = seedEmulator(world, bucketID, prefix, count);
                // Only the loop is given the IDs: the runner finds them itself, and a parsed list would weigh on
                // its peak.
                if (task == "delete/objects")
                    context["versions"] = versions;
                RunResult result;
                // Only DeleteObjects and version listings are counted, each across the whole child
                // run.
                const auto during = requestsDuring(world, {"DeleteObjects", "b2_list_file_versions"},
                                                   [&] { result = runChild(task, context); });
                for (const auto& [operation, n] : during)
                    served[task + " " + operation] += n;
                fmt::print(stderr, "  {} {} versions, run {}/{}: {}, peak {}\n", task, count, i + 1, runs,
                           formatSeconds(result.seconds), formatBytes(static_cast<double>(result.peakKiB) * 1024));
                results[task].push_back(std::move(result));
            }
        }
        for (const RunResult& result : results["bulk-delete-run/runner"])
            countPeaks[count] = std::max(countPeaks[count], result.extra.value("countPeakKiB", std::int64_t(0)));
        // Copied so the baseline stays valid after the next two rows are appended.
        const Row baseline = addRow(world, "bulk-delete-run",
                                    fmt::format("curl list-then-DeleteObjects loop, {} versions (baseline)", count),
                                    summarize(std::move(results["bulk-delete-run/curl"])), true);
        const Row givenIDs = addRow(world, "bulk-delete-run",
                                    fmt::format("deleteObjects loop over given IDs, {} versions (reference)", count),
                                    summarize(std::move(results["delete/objects"])));
        // world.rows.back() is the given-IDs row just appended; the copy `givenIDs` would not
        // reach the table.
        world.rows.back().ratio = fmt::format("{:.0f} %", speedRatio(givenIDs, baseline) * 100);
        Row& row = addRow(world, "bulk-delete-run", fmt::format("BulkDeleteRunner, {} versions", count),
                          summarize(std::move(results["bulk-delete-run/runner"])));
        const double ratio = speedRatio(row, baseline);
        // Shows the runner against the curl loop and, in brackets, against deleting given IDs.
        row.ratio = fmt::format("{:.0f} % ({:.0f} % of given IDs)", ratio * 100, speedRatio(row, givenIDs) * 100);
        // At least 80 % of the curl loop's speed. The per-run request counts are shown in the
        // measured text.
        verdict(world, "bulk-delete-run", fmt::format("versions/s >= 80 % of list-then-delete by curl ({})", count),
                fmt::format("{:.0f} % ({} DeleteObjects, {} listings a run)", ratio * 100,
                            served["bulk-delete-run/runner DeleteObjects"] / runs,
                            served["bulk-delete-run/runner b2_list_file_versions"] / runs),
                ratio >= 0.80);
        runnerRows[count] = row;
    }
    // Rows are keyed by count. Both sizes have been filled by the loop above, so both lookups find
    // a row.
    const double smallPeak = static_cast<double>(runnerRows[small].summary.peakKiB) * 1024;
    const double largePeak = static_cast<double>(runnerRows[small * 10].summary.peakKiB) * 1024;
    verdict(world, "bulk-delete-run", fmt::format("peak memory flat from {} to {} versions", small, small * 10),
            fmt::format("{} vs {}", formatBytes(smallPeak), formatBytes(largePeak)),
            largePeak - smallPeak <= std::max(smallPeak * 0.10, 8 * MiB));
    // What the count keeps for each version until the run: its peak's growth over the versions added.
    const double countGrowth = static_cast<double>(countPeaks[small * 10] - countPeaks[small]) * 1024;
    verdict(world, "bulk-delete-run", fmt::format("count's memory per counted version ({} to {})", small, small * 10),
            fmt::format("{:.0f} B ({} vs {} at the count's end)", countGrowth / (small * 9),
                        formatBytes(static_cast<double>(countPeaks[small]) * 1024),
                        formatBytes(static_cast<double>(countPeaks[small * 10]) * 1024)),
            std::nullopt);
#else
    (void)world;
    (void)tasks;
#endif
}

void moveMany(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Moves 2,000 small files to another folder with curl copy-and-delete and with the runner, on
    // the emulator only. It reports the runner's requests per move without a target.
    if (!emulatorOnly(world, tasks, "move-many/runner"))
        return;
    constexpr int count = 2000;
    const int runs = world.options().runs;
    std::map<std::string, std::vector<RunResult>> results;
    std::map<std::string, int> served;
    // The four operations whose counts are taken around each child run.
    const std::vector<std::string> operations = {"b2_copy_file", "b2_delete_file_version", "b2_list_file_versions",
                                                 "b2_list_file_names"};
    for (int i = 0; i < runs; ++i) {
        // Each run of each task seeds its own source folder, since a move leaves its source empty.
        for (const std::string task : {"move-many/curl", "move-many/runner"}) {
            json context = emulatorContext(world);
            // Fresh source and destination names per run, so runs do not see each other's files.
            const std::string sourcePrefix = world.name("move-many-from") + "/";
            context["sourcePrefix"] = sourcePrefix;
            context["destinationPrefix"] = world.name("move-many-to") + "/";
            json items = json::array();
            // Each item is [name, ID, size]. The size is the length of the "body i" text that
            // seedEmulator stored, since items.size() equals i when the item is pushed: i = 7
            // gives "body 7", 6 bytes.
            for (const auto& [name, fileID] : seedEmulator(world, context["bucketID"], sourcePrefix, count))
                items.push_back({name, fileID, static_cast<std::int64_t>(fmt::format("body {}", items.size()).size())});
            context["items"] = items;
            RunResult result;
            const auto during = requestsDuring(world, operations, [&] { result = runChild(task, context); });
            for (const auto& [operation, n] : during)
                served[task + " " + operation] += n;
            fmt::print(stderr, "  {} run {}/{}: {}, peak {}\n", task, i + 1, runs, formatSeconds(result.seconds),
                       formatBytes(static_cast<double>(result.peakKiB) * 1024));
            results[task].push_back(std::move(result));
        }
    }
    const Row baseline = addRow(world, "move-many", "curl copy + delete, 4 in flight (baseline)",
                                summarize(std::move(results["move-many/curl"])), true);
    Row& row = addRow(world, "move-many", "CopyMoveRunner move of 2,000 files", summarize(std::move(results["move-many/runner"])));
    row.ratio = fmt::format("{:.0f} %", speedRatio(row, baseline) * 100);
    // Only the runner's counts are reported; the curl baseline's requests are counted but not
    // shown.
    std::map<std::string, int> runner;
    for (const auto& operation : operations)
        runner[operation] = served["move-many/runner " + operation];
    verdict(world, "move-many", "requests of the runner per move (one source walk)", requestsText(runner, runs),
            std::nullopt);
#else
    (void)world;
    (void)tasks;
#endif
}

void storageScan(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Scans buckets at two sizes, the larger also with half its versions old, against plain client
    // listings of the same buckets. It judges speed and how flat memory stays, and reports memory
    // per clean-up candidate.
    if (!emulatorOnly(world, tasks, "storage-scan/model"))
        return;
    // 10,000 and 100,000 versions keep a run short; BENCH_SCAN_VERSIONS names a larger second size (1000000).
    const int small = 10'000;
    const char* larger = std::getenv("BENCH_SCAN_VERSIONS");
    // At least 10,000: "50000" gives 50,000, while "5" (or an unparsable value, which atoi reads
    // as 0) gives 10,000. Without the variable the size is 100,000.
    const int large = larger ? std::max(small, std::atoi(larger)) : 100'000;
    // A tenth of the versions old, as the flat-memory figure has it; then the larger size again with half of
    // them old: every old version is a clean-up candidate whose ID the audit keeps, so the two buckets of the
    // same size differ only by their candidates.
    struct Size {
        // Total versions in the bucket, old ones included.
        int count;
        int oldShare; // one version in this many is an older version of its name
    };
    // Keyed by (count, oldShare), so the two buckets of the larger size are told apart.
    std::map<std::pair<int, int>, Row> scans;
    for (const Size size : {Size{small, 10}, Size{large, 10}, Size{large, 2}}) {
        const int count = size.count;
        // Number of older versions: 100,000 / 10 = 10,000, or 100,000 / 2 = 50,000.
        const int old = count / size.oldShare;
        // A bucket name of its own for each size and share.
        const std::string bucketID = world.emulator()->createBucket(
            world.accountID(), fmt::format("bench-storage-scan-{}-{}", count, size.oldShare));
        fmt::print(stderr, "seeding a bucket of {} versions, {} of them old...\n", count, old);
        // Names spread evenly carry an older version, and a few uploads were never finished.
        const auto seeded = seedEmulator(world, bucketID, "folder/file-", count - old);
        // Every (oldShare - 1)-th name gets a newer version, so the seeded one becomes the older
        // version. With 90,000 names and a share of 10 the stride is 9, reaching name 89,991; with
        // a share of 2 every name gets one.
        for (int i = 0; i < old; ++i)
            world.emulator()->putFile(bucketID, seeded[static_cast<std::size_t>(i) * (size.oldShare - 1)].first,
                                      "newer");
        // Five large uploads are started and never finished, so the scan also meets unfinished
        // files.
        for (int i = 0; i < 5; ++i)
            world.raw().call("b2_start_large_file",
                             {{"bucketId", bucketID}, {"fileName", fmt::format("unfinished-{}.bin", i)},
                              {"contentType", "application/octet-stream"}});
        json context = emulatorContext(world);
        context["listBucketID"] = bucketID;
        context["listCount"] = -1; // the listing shows the unfinished uploads too
        // The real number of versions goes in scanCount, because listCount is -1.
        context["scanCount"] = count;
        context["pageSize"] = 1000;
        // The baseline is the client's own full listing, not curl.
        const auto summaries = measure(world, {{"list/nuvelo", context}, {"storage-scan/model", context}}, world.options().runs);
        const std::string what =
            size.oldShare == 2 ? fmt::format("{} versions, half of them old", count) : fmt::format("{} versions", count);
        const Row baseline = addRow(world, "storage-scan", fmt::format("allFileVersions, {} (baseline)", what),
                                    summaries[0], true);
        Row& row = addRow(world, "storage-scan", fmt::format("StorageModel scan, {}", what), summaries[1]);
        const double ratio = speedRatio(row, baseline);
        row.ratio = fmt::format("{:.0f} %", ratio * 100);
        verdict(world, "storage-scan", fmt::format("versions/s >= 85 % of the listing ({})", what),
                fmt::format("{:.0f} %", ratio * 100), ratio >= 0.85);
        // Kept for the memory comparisons after the loop.
        scans[{count, size.oldShare}] = row;
    }
    // Peak of the scan row for a size and share, in bytes.
    const auto peakOf = [&](int count, int oldShare) {
        return static_cast<double>(scans[{count, oldShare}].summary.peakKiB) * 1024;
    };
    // The highest reclaimableCount any run of that bucket reported.
    const auto candidatesOf = [&](int count, int oldShare) {
        std::int64_t candidates = 0;
        for (const RunResult& result : scans[{count, oldShare}].summary.results)
            candidates = std::max(candidates, result.extra.value("reclaimableCount", std::int64_t(0)));
        return candidates;
    };
    const double smallPeak = peakOf(small, 10);
    const double largePeak = peakOf(large, 10);
    const double halfOldPeak = peakOf(large, 2);
    verdict(world, "storage-scan", fmt::format("peak memory equal at {} and {} versions", small, large),
            fmt::format("{} vs {}", formatBytes(smallPeak), formatBytes(largePeak)),
            largePeak - smallPeak <= std::max(smallPeak * 0.10, 8 * MiB));
    // The two larger buckets differ only in how many versions are old, so extra candidates explain
    // the extra memory. With shares of 10 and 2 over 100,000 versions, that is 50,000 - 10,000.
    const std::int64_t addedCandidates = candidatesOf(large, 2) - candidatesOf(large, 10);
    // Extra peak over extra candidates: 4 MiB more across 40,000 more candidates is about 105 B
    // each. It shows 0 when there are no extra candidates.
    verdict(world, "storage-scan", fmt::format("memory per clean-up candidate ({} versions, a tenth vs half old)", large),
            fmt::format("{:.0f} B ({} vs {}, {} more candidates)",
                        addedCandidates > 0 ? (halfOldPeak - largePeak) / static_cast<double>(addedCandidates) : 0.0,
                        formatBytes(largePeak), formatBytes(halfOldPeak), addedCandidates),
            std::nullopt);
    verdict(world, "storage-scan", fmt::format("peak memory, {} versions half old vs {} versions", large, small),
            fmt::format("{} vs {}", formatBytes(halfOldPeak), formatBytes(smallPeak)), std::nullopt);
#else
    (void)world;
    (void)tasks;
#endif
}

// Runs the Google Benchmark program beside this one and turns its JSON into rows.
void micro(World& world, const std::string& scenario, const std::string& filter)
{
    // The micro-benchmark program is looked for next to this executable, found through
    // /proc/self/exe.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path program = self.parent_path() / "nuvelo-microbench";
    if (!std::filesystem::exists(program)) {
        fmt::print(stderr, "  {}: {} is not built\n", scenario, program.string());
        return;
    }
    const std::string output = world.workDir() + "/micro.json";
    // Median, mean and stddev aggregates only, with 3 repetitions in quick mode and 5 otherwise,
    // written as JSON into the work directory. The filter chooses which benchmarks run.
    const std::string command = fmt::format("'{}' --benchmark_filter='{}' --benchmark_format=json "
                                            "--benchmark_repetitions={} --benchmark_report_aggregates_only=true "
                                            "> '{}'",
                                            program.string(), filter, world.options().quick ? 3 : 5, output);
    // A non-zero exit status from the shell, including one for a missing program, records no rows
    // for this scenario.
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "  {}: the micro-benchmark program failed\n", scenario);
        return;
    }
    std::ifstream in(output);
    const json report = json::parse(in);
    std::map<std::string, std::map<std::string, json>> byName;  // name -> aggregate -> entry
    for (const auto& entry : report.at("benchmarks"))
        byName[entry.value("run_name", entry.value("name", ""))][entry.value("aggregate_name", "")] = entry;
    // Converts real_time to seconds using the entry's unit. "ns" is ×1e-9, "us" ×1e-6, "ms" ×1e-3,
    // and any other unit is taken as seconds.
    auto seconds = [](const json& entry) {
        const std::string unit = entry.value("time_unit", "ns");
        const double scale = unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1;
        return entry.at("real_time").get<double>() * scale;
    };
    std::map<std::string, double> medians;
    for (auto& [name, aggregates] : byName) {
        // A benchmark with no median aggregate gets no row.
        if (!aggregates.count("median"))
            continue;
        Summary summary;
        // Taken from the repetition count of the median entry.
        summary.runs = aggregates["median"].value("repetitions", 0);
        summary.median = seconds(aggregates["median"]);
        summary.min = summary.max = summary.median;
        // Google Benchmark reports mean and spread, not extremes: show mean ± stddev in min/max's place.
        if (aggregates.count("mean") && aggregates.count("stddev")) {
            summary.min = seconds(aggregates["mean"]) - seconds(aggregates["stddev"]);
            summary.max = seconds(aggregates["mean"]) + seconds(aggregates["stddev"]);
        }
        // Rows whose names contain OpenSSL or JSONOnly are marked as baselines; the ratio passes
        // below skip them.
        const bool reference = name.find("OpenSSL") != std::string::npos || name.find("JSONOnly") != std::string::npos;
        Row& row = addRow(world, scenario, name, summary, reference);
        // Uses the benchmark's own throughput when it reports one. Otherwise one call per median
        // time: 2 µs gives "500000 /s".
        if (aggregates["median"].contains("bytes_per_second"))
            row.figure = formatRate(aggregates["median"]["bytes_per_second"].get<double>());
        else
            row.figure = fmt::format("{:.0f} /s", 1 / summary.median);
        medians[name] = summary.median;
    }
    // Each client row's median is shown against the parse-only benchmark, so 2.00 means twice the
    // time of parsing alone.
    if (scenario == "decode-page" && medians.count("BM_ParsePageJSONOnly_1000")) {
        for (auto& row : world.rows)
            if (row.scenario == "decode-page" && !row.baseline)
                row.ratio = fmt::format("{:.2f} x parse alone", row.summary.median / medians["BM_ParsePageJSONOnly_1000"]);
    }
    if (scenario == "sha1") {
        for (auto& row : world.rows) {
            if (row.scenario != "sha1" || row.baseline)
                continue;
            // Compared with OpenSSL over the same number of bytes: the "/N" at the end of the name.
            const std::string base = "BM_OpenSSL_SHA1_Part" + row.variant.substr(row.variant.rfind('/'));
            if (!medians.count(base))
                continue;
            // OpenSSL's median over the row's median; 0.90 or more passes. An OpenSSL median of 9
            // µs against 10 µs gives 90 %.
            const double ratio = medians[base] / row.summary.median;
            row.ratio = fmt::format("{:.0f} %", ratio * 100);
            verdict(world, "sha1", fmt::format("{} within 10 % of OpenSSL", row.variant),
                    fmt::format("{:.0f} %", ratio * 100), ratio >= 0.90);
        }
    }
}

// Four buckets of versions, one name in 1,000 matching: the search walk against listing the same buckets.
void search(World& world, const std::map<std::string, Task>& tasks)
{
    // The task check comes first, so a missing walk is reported even on a real account.
    if (!has(tasks, "search/walk"))
        return;
    if (!world.emulated()) {
        fmt::print(stderr, "  search: runs on the emulator only (it seeds a million versions)\n");
        return;
    }
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Versions per bucket, from the options; four buckets are seeded.
    const int perBucket = world.options().searchCount;
    json buckets = json::array();
    const auto started = std::chrono::steady_clock::now();
    for (int b = 0; b < 4; ++b) {
        const std::string name = fmt::format("bench-search-{}", b);
        const std::string bucketID = world.emulator()->createBucket(world.accountID(), name);
        for (int i = 0; i < perBucket; ++i) {
            // One name in 1,000 contains "needle", at indices 0, 1,000, 2,000 and so on:
            // (perBucket + 999) / 1,000 matches per bucket, 250 for 250,000.
            const std::string file = i % 1000 == 0 ? fmt::format("docs/{:06}-needle.txt", i)
                                                   : fmt::format("docs/{:06}.txt", i);
            world.emulator()->putFile(bucketID, file, "x", {}, "text/plain");
        }
        // Each bucket is passed to the children as an object holding its ID and name.
        buckets.push_back({{"id", bucketID}, {"name", name}});
    }
    fmt::print(stderr, "  seeded 4 x {} versions in {}\n", perBucket,
               formatSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));
    json context = world.context();
    context["searchBuckets"] = buckets;
    context["searchText"] = "needle";
    // The listing of the same four buckets is the baseline; the walk is the client.
    const auto summaries =
        measure(world, {{"search/list", context}, {"search/walk", context}}, world.options().runs);
    const Row baseline = addRow(world, "search", "listFileVersions, 4 buckets at once (baseline)", summaries[0], true);
    Row& row = addRow(world, "search", "search walk, name contains, 4 buckets at once", summaries[1]);
    const double ratio = speedRatio(row, baseline);
    row.ratio = fmt::format("{:.0f} %", ratio * 100);
    verdict(world, "search", "versions examined/s >= 85 % of listing", fmt::format("{:.0f} %", ratio * 100),
            ratio >= 0.85);
    const RunResult& last = summaries[1].results.back();
    // The last walk must have examined exactly 4 × perBucket versions and counted 4 × the matches
    // per bucket.
    verdict(world, "search", "every version examined, every match counted",
            fmt::format("{} examined, {} matched", last.items, last.extra.value("matched", 0)),
            last.items == 4LL * perBucket && last.extra.value("matched", 0) == 4 * ((perBucket + 999) / 1000));
    // A missing firstHitSeconds reads as -1, which fails the check.
    const double firstHit = last.extra.value("firstHitSeconds", -1.0);
    // The listing's firstPageSeconds from its last run; 0 when it made no runs.
    const double firstPage = summaries[0].results.empty()
                                 ? 0.0
                                 : summaries[0].results.back().extra.value("firstPageSeconds", 0.0);
    verdict(world, "search", "first hit before the listing's first pages end",
            fmt::format("{} vs {}", formatSeconds(firstHit), formatSeconds(firstPage)),
            firstHit >= 0 && firstHit <= firstPage);
    // Flat: hits are capped and pages never held, so the walk needs little more than the listing itself.
    const double listPeak = static_cast<double>(baseline.summary.peakKiB) * 1024;
    const double walkPeak = static_cast<double>(row.summary.peakKiB) * 1024;
    // Absolute slack: the walk may use up to 64 MiB more than the listing's peak.
    verdict(world, "search", "peak memory <= listing's + 64 MiB",
            fmt::format("{} vs {}", formatBytes(walkPeak), formatBytes(listPeak)), walkPeak <= listPeak + 64 * MiB);
#endif
}

// The window's views driven offscreen while a 2 ms timer on the GUI thread records how late it fires: the longest
// stall and the 99th percentile of each piece of work, beside its own time and peak memory.
void guiStall(World& world, const std::map<std::string, Task>& tasks)
{
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    // Drives each view under load in a child of its own. It records each piece as a row with its
    // longest and p99 stalls and judges each on a 50 ms longest stall. Gated on the browser task,
    // although each piece then runs its own task.
    if (!emulatorOnly(world, tasks, "gui-stall/browser"))
        return;
    const int runs = world.options().runs;
    // BENCH_GUI_STALL=cleanup,search runs only the pieces whose task names hold one of those words.
    const std::string only = std::getenv("BENCH_GUI_STALL") ? std::getenv("BENCH_GUI_STALL") : "";
    // Splits `only` on commas and matches any non-empty word as a substring of the task name:
    // "cleanup,search" selects "gui-stall/cleanup" and "gui-stall/search", and "search," ignores
    // the empty word after the trailing comma.
    auto wanted = [&only](const std::string& task) {
        if (only.empty())
            return true;
        std::size_t from = 0;
        while (from <= only.size()) {
            // A missing comma is treated as the end of the string, so the last word is read too;
            // stepping past the end stops the loop.
            const std::size_t comma = std::min(only.find(',', from), only.size());
            const std::string word = only.substr(from, comma - from);
            if (!word.empty() && task.find(word) != std::string::npos)
                return true;
            from = comma + 1;
        }
        return false;
    };
    // Each run in a child of its own, after `prepare` (the delete and the move use up what they act on).
    auto record = [&](const std::string& variant, const std::string& task, json context,
                      const std::function<void(json&)>& prepare) {
        std::vector<RunResult> results;
        for (int i = 0; i < runs; ++i) {
            // An empty prepare leaves the context as it was given.
            if (prepare)
                prepare(context);
            results.push_back(runChild(task, context));
            const json& extra = results.back().extra;
            fmt::print(stderr, "  {} run {}/{}: {}, longest stall {:.0f} ms, p99 {:.1f} ms, peak {}\n", variant, i + 1,
                       runs, formatSeconds(results.back().seconds), extra.value("longestStallMs", 0.0),
                       extra.value("p99StallMs", 0.0), formatBytes(static_cast<double>(results.back().peakKiB) * 1024));
        }
        // Held in a vector only for indexing; it holds a single summary.
        const std::vector<Summary> summaries{summarize(std::move(results))};
        Row& row = addRow(world, "gui-stall", variant, summaries[0]);
        double longest = 0;
        double p99 = 0;
        std::string detail;
        // The worst longest stall and the worst p99 across all runs are taken, not their medians.
        for (const RunResult& run : summaries[0].results) {
            longest = std::max(longest, run.extra.value("longestStallMs", 0.0));
            p99 = std::max(p99, run.extra.value("p99StallMs", 0.0));
        }
        // The extra detail comes from the first run and depends on which keys the piece reported.
        if (!summaries[0].results.empty()) {
            const json& extra = summaries[0].results.front().extra;
            if (extra.contains("clickMs"))
                detail = fmt::format("; click {:.0f} ms, Down {:.1f} ms, Ctrl+C {:.0f} ms",
                                     extra.value("clickMs", 0.0), extra.value("downMs", 0.0),
                                     extra.value("copyMs", 0.0));
            else if (extra.contains("sheetMs"))
                detail = fmt::format("; the sheet open after {:.0f} ms; its preparation then: longest stall {:.0f} ms, "
                                     "p99 {:.1f} ms, prepared after {:.0f} ms",
                                     extra.value("sheetMs", 0.0), extra.value("preparingLongestStallMs", 0.0),
                                     extra.value("preparingP99StallMs", 0.0), extra.value("preparedMs", 0.0));
            else if (extra.contains("startMs"))
                detail = fmt::format("; Start held the window {:.0f} ms, then {:.0f} names a second",
                                     extra.value("startMs", 0.0), extra.value("namesPerSecond", 0.0));
            else if (extra.contains("selectAllMs"))
                detail = fmt::format("; Ctrl+A {:.0f} ms, Ctrl+C {:.0f} ms, on the clipboard after {:.0f} ms, a read "
                                     "{:.0f} ms",
                                     extra.value("selectAllMs", 0.0), extra.value("copyMs", 0.0),
                                     extra.value("onClipboardMs", 0.0), extra.value("readMs", 0.0));
        }
        // Stall figures go into the ratio column, since this scenario has no baseline.
        row.ratio = fmt::format("longest stall {:.0f} ms, p99 {:.1f} ms{}", longest, p99, detail);
        // No verdict without runs. Over 16 ms the measured text notes that a frame was missed; the
        // target itself is 50 ms.
        if (!summaries[0].results.empty())
            verdict(world, "gui-stall", fmt::format("{}: no stall over 50 ms", variant),
                    fmt::format("{:.0f} ms{}", longest, longest > 16 ? " (over a 16 ms frame)" : ""), longest <= 50);
    };

    // The browser paging through the largest listed folder, then a click, 50 x Down, Ctrl+C.
    const std::vector<ListedBucket> listed =
        wanted("gui-stall/browser") || wanted("gui-stall/select-all") || wanted("gui-stall/paste")
        ? listedBuckets(world)
        : std::vector<ListedBucket>();
    // back() is the 100,000-version bucket seeded by listedBuckets. The three browser pieces share
    // it, and it is only fetched when one of them is selected.
    if (!listed.empty() && wanted("gui-stall/browser")) {
        json context = emulatorContext(world);
        context["listBucketID"] = listed.back().bucketID;
        context["listCount"] = listed.back().count;
        context["listPrefix"] = "folder/";
        record(fmt::format("browser, {} names, click, 50 x Down, Ctrl+C", listed.back().count), "gui-stall/browser",
               context, {});
    }
    // The same folder with every row selected: Ctrl+A, then Ctrl+C.
    if (!listed.empty() && wanted("gui-stall/select-all")) {
        json context = emulatorContext(world);
        context["listBucketID"] = listed.back().bucketID;
        context["listCount"] = listed.back().count;
        context["listPrefix"] = "folder/";
        record(fmt::format("browser, {} names, Ctrl+A, Ctrl+C, the clipboard read at once", listed.back().count),
               "gui-stall/select-all",
               context, {});
    }
    // The same folder: Ctrl+A, Ctrl+C and at once Ctrl+V, the paste waiting for the copy.
    if (!listed.empty() && wanted("gui-stall/paste")) {
        json context = emulatorContext(world);
        context["listBucketID"] = listed.back().bucketID;
        context["listCount"] = listed.back().count;
        context["listPrefix"] = "folder/";
        record(fmt::format("browser, {} names, Ctrl+A, Ctrl+C, Ctrl+V", listed.back().count), "gui-stall/paste",
               context, {});
    }
    // One preview piece: the kind sent to the child, its row label and how many resizes to make (0
    // unless given).
    struct Preview {
        std::string kind;
        std::string variant;
        int resizes = 0;
    };
    const std::vector<Preview> previews{
        {"text", "text preview, one line of 2 MiB"},
        {"short-lines", "text preview, 2 MiB of one-byte lines"},
        {"cr-lines", "text preview, 2 MiB of one-byte lines ended by a carriage return"},
        {"ls-lines", "text preview, 2 MiB of 79-byte lines ended by U+2028, then 6 resizes", 6},
        {"picture", "picture preview, 8000 x 8000 JPEG"}};
    for (const Preview& preview : previews) {
        // The check does not depend on the preview, so break skips them all at once.
        if (!wanted("gui-stall/preview"))
            break;
        json context = emulatorContext(world);
        context["preview"] = preview.kind;
        context["resizes"] = preview.resizes;
        record(preview.variant, "gui-stall/preview", context, {});
    }
    // 3,000 versions deleted one at a time with the S3 endpoint off, and 20,000 by DeleteObjects
    // with it on.
    for (const auto& [count, batch] : std::vector<std::pair<int, bool>>{{3'000, false}, {20'000, true}}) {
        if (!wanted("gui-stall/bulk-delete"))
            break;
        // Static, so each size, and each later call, gets a new bucket name.
        static int buckets = 0;
        const std::string bucketName = fmt::format("bench-stall-delete-{}", ++buckets);
        const std::string bucketID = world.emulator()->createBucket(world.accountID(), bucketName);
        // Without the S3 endpoint the sheet deletes one version at a time.
        world.emulator()->setBucketS3(bucketID, batch);
        json context = emulatorContext(world);
        context["deleteBucketID"] = bucketID;
        context["prefix"] = "run/";
        context["count"] = count;
        // Each run empties the folder: it is seeded again before each.
        record(fmt::format("bulk-delete sheet, {} versions {}", count, batch ? "by DeleteObjects" : "one at a time"),
               "gui-stall/bulk-delete", context,
               [&world, bucketID, count = count](json&) { seedEmulator(world, bucketID, "run/", count); });
    }
    if (wanted("gui-stall/copy-move")) {
        const int count = 2'000;
        record(fmt::format("copy/move sheet, moving {} files", count), "gui-stall/copy-move", emulatorContext(world),
               [&world, count](json& context) {
                   const std::string sourcePrefix = world.name("gui-stall-move-from") + "/";
                   context["sourcePrefix"] = sourcePrefix;
                   context["destinationPrefix"] = world.name("gui-stall-move-to") + "/";
                   json items = json::array();
                   // Item sizes follow the same "body i" length rule as in move-many.
                   for (const auto& [name, fileID] : seedEmulator(world, context["bucketID"], sourcePrefix, count))
                       items.push_back(
                           {name, fileID, static_cast<std::int64_t>(fmt::format("body {}", items.size()).size())});
                   context["items"] = items;
               });
    }
    if (wanted("gui-stall/paste-start")) {
        // Start of a paste of 100,000 files, then 3 s of it running. A copy takes nothing from its source, which
        // is seeded once; each run pastes into a folder of its own, and a move takes from a folder seeded for it.
        const int count = 100'000;
        const std::string bucketID = world.emulator()->createBucket(world.accountID(), "bench-stall-paste-start");
        // Turns seeded pairs into [name, ID, size] items, with size being the length of "body i".
        auto itemsOf = [](const std::vector<std::pair<std::string, std::string>>& versions) {
            json items = json::array();
            for (const auto& [name, fileID] : versions)
                items.push_back({name, fileID, static_cast<std::int64_t>(fmt::format("body {}", items.size()).size())});
            return items;
        };
        json copyContext = emulatorContext(world);
        copyContext["pasteBucketID"] = bucketID;
        copyContext["verb"] = "copy";
        copyContext["runningMs"] = 3000;
        copyContext["sourcePrefix"] = "from/";
        // Seeded once: a copy leaves its source intact, so every run pastes the same items.
        copyContext["items"] = itemsOf(seedEmulator(world, bucketID, "from/", count));
        record(fmt::format("copy/move sheet, Start of a copy of {} files, then 3 s running", count),
               "gui-stall/paste-start", copyContext,
               [&world](json& context) { context["destinationPrefix"] = world.name("gui-stall-copy-to") + "/"; });
        json moveContext = emulatorContext(world);
        moveContext["pasteBucketID"] = bucketID;
        moveContext["verb"] = "move";
        moveContext["runningMs"] = 3000;
        record(fmt::format("copy/move sheet, Start of a move of {} files, then 3 s running", count),
               "gui-stall/paste-start", moveContext, [&world, bucketID, count, itemsOf](json& context) {
                   const std::string sourcePrefix = world.name("gui-stall-move-many-from") + "/";
                   context["sourcePrefix"] = sourcePrefix;
                   context["destinationPrefix"] = world.name("gui-stall-move-many-to") + "/";
                   context["items"] = itemsOf(seedEmulator(world, bucketID, sourcePrefix, count));
               });
    }
    if (wanted("gui-stall/downloads")) {
        const int count = 2'000;
        constexpr std::size_t size = 1024;
        json context = emulatorContext(world);
        // Seeded once, 2,000 files of 1 KiB; downloads leave them in place.
        context["versions"] = seedBodies(world, context["bucketID"], world.name("gui-stall-downloads") + "/", count, size);
        context["size"] = size;
        // How many downloads the child lets finish before cancelling the rest.
        context["finishFirst"] = 50;
        record(fmt::format("{} downloads queued, browser and transfers panel shown, then cancelled", count),
               "gui-stall/downloads", context, {});
    }
    if (wanted("gui-stall/replication-detail")) {
        // A migration's bucket of 100 pages with 500 failed files, each run on a bucket of its own (the repair
        // makes new versions).
        const int count = 100'000;
        const int failed = 500;
        json context = emulatorContext(world);
        context["failedCount"] = failed;
        record(fmt::format("replication job pane, 2 walks of {} pages, {} failed files repaired, recount",
                           count / 1000, failed),
               "gui-stall/replication-detail", context, [&world, count, failed](json& context) {
                   // Static, so names stay unique across runs and calls.
                   static int buckets = 0;
                   const std::string bucketID = world.emulator()->createBucket(
                       world.accountID(), fmt::format("bench-stall-replication-{}", ++buckets));
                   const auto versions = seedEmulator(world, bucketID, "photos/img-", count);
                   // Spread evenly with a stride of count / failed = 200: versions 0, 200, …,
                   // 99,800.
                   for (int i = 0; i < failed; ++i)
                       world.emulator()->setReplicationStatus(
                           versions[static_cast<std::size_t>(i) * (count / failed)].second, "failed");
                   // The child finds that run's bucket under this key.
                   context["replicationBucketID"] = bucketID;
               });
    }
    if (wanted("gui-stall/cleanup")) {
        // Every name twice: the older version of each is what the clean-up removes.
        const int count = 5'000;
        json context = emulatorContext(world);
        context["count"] = count;
        record(fmt::format("clean-up of {} old versions, storage pane in front", count), "gui-stall/cleanup", context,
               [&world, count](json& context) {
                   static int buckets = 0;
                   const std::string bucketID = world.emulator()->createBucket(
                       world.accountID(), fmt::format("bench-stall-cleanup-{}", ++buckets));
                   // The second seeding writes the same 5,000 names again, so each name has two
                   // versions and the first becomes the older one.
                   seedEmulator(world, bucketID, "docs/", count);
                   seedEmulator(world, bucketID, "docs/", count);
                   context["cleanupBucketID"] = bucketID;
               });
    }
    if (wanted("gui-stall/search")) {
        // 5,000 names that match among 5,000 that do not, interleaved.
        const int hits = 5'000;
        // Seeded once and only searched, never changed, so every run reads the same bucket.
        const std::string bucketID = world.emulator()->createBucket(world.accountID(), "bench-stall-search");
        // The matching names carry "needle-", which contains the search text; the "other-" names
        // do not.
        seedEmulator(world, bucketID, "a/needle-", hits);
        seedEmulator(world, bucketID, "a/other-", hits);
        json context = emulatorContext(world);
        context["searchBucketID"] = bucketID;
        context["searchText"] = "needle";
        context["hits"] = hits;
        record(fmt::format("search pane, one bucket, {} hits", hits), "gui-stall/search", context, {});
    }
#else
    (void)world;
    (void)tasks;
#endif
}

}  // namespace

// Each entry pairs a scenario name with its description and the function that runs it. The three
// micro entries call micro with a --benchmark_filter pattern; their task maps go unused.
std::vector<Scenario> allScenarios()
{
    // The table keeps delete and bulk-delete-run ahead of list, as the comment below says.
    return {
        {"upload-large", "one large file through uploadLargeFile, 4 parts in flight", uploadLarge},
        {"upload-small", "64 KiB files through uploadFile, 2 at a time", uploadSmall},
        {"transfers-folder-up", "2,000 files of 64 KiB as one folder run of the transfer queue", transfersFolderUp},
        {"transfers-folder-down", "2,000 files of 64 KiB as one folder download of the transfer queue", transfersFolderDown},
        {"transfers-large", "the large file uploaded through the transfer queue", transfersLarge},
        {"transfers-5000-queued", "5,000 small downloads queued at once with the transfers panel open", transfers5000Queued},
        {"download", "the large file by ID into a file, SHA-1 verified", download},
        // Before list: the emulator's deletes slow down once it has served listings of large buckets.
        {"delete", "versions through DeleteObjects and one at a time", deleteScenario},
        {"bulk-delete-run", "the bulk delete runner emptying a folder, at two sizes", bulkDeleteRun},
        {"move-many", "2,000 small files moved to another folder by the paste runner", moveMany},
        {"list", "every version of a bucket, streamed in pages of 1,000", list},
        {"replication-walk", "the replication progress walk and preflight scan against the same pages", replicationWalk},
        {"browser-table", "the browser's table over 10,000 and 100,000 files: first page, each page, a re-sort",
         browserTable},
        {"gui-stall", "the window's views offscreen under work, a 2 ms GUI-thread timer recording its stalls", guiStall},
        {"browser-list", "the browser's model paging through a folder of 100,000 names, both modes", browserList},
        {"copy-large", "server-side copy of the large file by parts", copyLarge},
        {"search", "the search walk over four buckets against listing them", search},
        {"storage-scan", "the storage pane's scan of a bucket, at two sizes, the larger also half old", storageScan},
        {"sha1", "SHA-1 of a part (micro)", [](World& w, const auto&) { micro(w, "sha1", "SHA1"); }},
        {"sigv4", "signing one DeleteObjects request (micro)", [](World& w, const auto&) { micro(w, "sigv4", "Sign"); }},
        {"decode-page", "decoding a 1,000-entry listing page (micro)",
         [](World& w, const auto&) { micro(w, "decode-page", "Page"); }},
    };
}

}  // namespace bench
