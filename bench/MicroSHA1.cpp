// SHA-1 of a part: the library's hashers against OpenSSL's own one-shot digest of the same bytes.

#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "Nuvelo/core/B2Crypto.h"

namespace {

// Returns one shared buffer of xorshift pseudo-random bytes that only ever grows. Each growth
// regenerates the whole buffer from the same fixed seed, so a longer buffer starts with the same
// bytes as a shorter one. Because the buffer can be longer than requested, callers pass `size`
// themselves instead of using bytes.size().
const std::string& partBytes(std::size_t size)
{
    static std::string bytes;
    if (bytes.size() < size) {
        bytes.resize(size);
        std::uint64_t state = 88172645463325252ull;
        for (auto& c : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Only the low byte of the 64-bit state is kept for each character.
            c = static_cast<char>(state);
        }
    }
    return bytes;
}

constexpr std::size_t readSize = 4'000'000;  // what the library reads per step when it hashes a file

void BM_OpenSSL_SHA1_Part(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string& bytes = partBytes(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), size, digest, &length, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    // Gives the throughput column in bytes per second; for example, 10 iterations of the
    // 100,000,000 argument count as 1,000,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_Nuvelo_SHA1_Part(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string_view bytes(partBytes(size).data(), size);
    for (auto _ : state)
        benchmark::DoNotOptimize(nuvelo::sha1(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// The streaming hasher as a file is hashed: fed in reads of 4,000,000 bytes.
void BM_Nuvelo_B2SHA1Hasher_Chunked(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string_view bytes(partBytes(size).data(), size);
    for (auto _ : state) {
        nuvelo::B2SHA1Hasher hasher;
        // 100,000,000 bytes make exactly 25 reads. substr clamps at the end, so a size that is not
        // a multiple of 4,000,000 would get one shorter final read.
        for (std::size_t at = 0; at < size; at += readSize)
            hasher.update(bytes.substr(at, readSize));
        benchmark::DoNotOptimize(hasher.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

}  // namespace

BENCHMARK(BM_OpenSSL_SHA1_Part)->Arg(100'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nuvelo_SHA1_Part)->Arg(100'000'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);
// Only the large size is run here, because a 4,000,000-byte part would be a single update call.
BENCHMARK(BM_Nuvelo_B2SHA1Hasher_Chunked)->Arg(100'000'000)->Unit(benchmark::kMillisecond);
