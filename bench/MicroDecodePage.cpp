// Decoding one listing page of 1,000 versions, as b2_list_file_versions answers it, against parsing the
// same text into a JSON tree alone (the part no decoder can avoid).

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Nuvelo/files/B2FileVersion.h"

namespace {

using json = nlohmann::json;

const std::string& pageText()
{
    // The lambda runs once on first use, so page construction stays outside both timed loops, and
    // both benchmarks parse the same text.
    static const std::string text = [] {
        json files = json::array();
        for (int i = 0; i < 1000; ++i) {
            // Every field is derived from i, so the text is identical from run to run.
            // contentLength is 1000 + i, and the hashes are zero-padded hex to 40 and 32 digits.
            files.push_back({
                {"accountId", "a1b2c3d4e5f6"},
                {"action", "upload"},
                {"bucketId", "4a48fe8875c6214145260818"},
                {"contentLength", 1000 + i},
                {"contentSha1", fmt::format("{:040x}", 0x1234567u * static_cast<unsigned>(i + 1))},
                {"contentMd5", fmt::format("{:032x}", 0x7654321u * static_cast<unsigned>(i + 1))},
                {"contentType", "text/plain"},
                {"fileId", fmt::format("4_z4a48fe8875c6214145260818_f1{:015}_d20261214_m120000_c004_v0402000_t00{:02}",
                                       i, i % 100)},
                {"fileInfo", {{"src_last_modified_millis", "1700000000000"}}},
                {"fileName", fmt::format("photos/2026/holiday/IMG_{:06}.jpg", i)},
                {"fileRetention", {{"isClientAuthorizedToRead", true},
                                   {"value", {{"mode", nullptr}, {"retainUntilTimestamp", nullptr}}}}},
                {"legalHold", {{"isClientAuthorizedToRead", true}, {"value", nullptr}}},
                {"replicationStatus", nullptr},
                {"serverSideEncryption", {{"mode", nullptr}, {"algorithm", nullptr}}},
                {"uploadTimestamp", 1765713600000 + i},
            });
        }
        return json{{"files", files},
                    {"nextFileName", "photos/2026/holiday/IMG_001000.jpg"},
                    {"nextFileId", "4_z4a48fe8875c6214145260818_f1000000000001000_d20261214_m120000_c004_v0402000_t0000"}}
            .dump();
    }();
    return text;
}

void BM_DecodePage_1000(benchmark::State& state)
{
    const std::string& text = pageText();
    for (auto _ : state) {
        // Each iteration times both the JSON parse and the conversion into a page. Subtracting
        // BM_ParsePageJSONOnly_1000 leaves the cost of decoding alone.
        nuvelo::B2FileListPage page = nuvelo::B2FileListPage::fromJSON(json::parse(text));
        benchmark::DoNotOptimize(page);
    }
    // The figures are totals over all iterations. With these set, the library reports throughput:
    // bytes of page text and versions per second, at 1000 versions per page.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}

void BM_ParsePageJSONOnly_1000(benchmark::State& state)
{
    const std::string& text = pageText();
    for (auto _ : state) {
        // This loop does the same parse as BM_DecodePage_1000 and stops there, giving the baseline
        // every decoder pays.
        json tree = json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}

}  // namespace

// Both benchmarks report in microseconds so their times compare directly.
BENCHMARK(BM_DecodePage_1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePageJSONOnly_1000)->Unit(benchmark::kMicrosecond);
