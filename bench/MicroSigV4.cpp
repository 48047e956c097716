// Signing one DeleteObjects request of 1,000 versions (SHA-256 and MD5 of the body, the canonical request,
// four HMAC steps), and an empty-body request to show the fixed cost.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Nuvelo/core/B2BatchDelete.h"
#include "Nuvelo/core/S3RequestSigner.h"

namespace {

const std::string& deleteBody()
{
    static const std::string body = [] {
        std::vector<nuvelo::B2ObjectVersion> versions;
        for (int i = 0; i < 1000; ++i)
            versions.push_back({fmt::format("photos/2026/holiday/IMG_{:06}.jpg", i),
                                fmt::format("4_z4a48fe8875c6214145260818_f1{:015}_d20261214_m120000_c004_v0402000_t0000", i)});
        return nuvelo::deleteObjectsBody(versions);
    }();
    return body;
}

nuvelo::S3RequestSigner signer()
{
    return nuvelo::S3RequestSigner("https://s3.us-west-004.backblazeb2.com",
                                   {"004a1b2c3d4e5f60000000001", "K004abcdefghijklmnopqrstuvwxyz0123"});
}

void BM_SignDeleteObjects_1000(benchmark::State& state)
{
    const std::string& body = deleteBody();
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        // A new signer per request, as the batch delete builds one for every attempt.
        auto request = signer().sign("POST", "photos-bucket", "", {{"delete", ""}}, body,
                                     std::string("application/xml"), {}, now);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_SignEmptyRequest(benchmark::State& state)
{
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto request = signer().sign("GET", "photos-bucket", "photos/2026/IMG_000001.jpg", {}, "", std::nullopt, {}, now);
        benchmark::DoNotOptimize(request);
    }
}

}  // namespace

BENCHMARK(BM_SignDeleteObjects_1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignEmptyRequest)->Unit(benchmark::kMicrosecond);
