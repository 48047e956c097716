#pragma once

// Everything a scenario needs from the endpoint under measurement: the emulator started in this process, or a
// B2-compatible account named by environment variables; a work folder for local files; the shared 1 GiB
// source and its uploaded copy, each made once on first use.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/Harness.h"
#include "bench/RawB2.h"

#ifdef FERROWIND_BENCH_HAVE_EMULATOR
#include "b2emu/Emulator.h"
#endif

namespace bench {

struct Options {
    bool quick = false;
    int runs = 3;
    std::vector<std::string> scenarios;
    std::int64_t largeSize = std::int64_t{1} << 30;
    std::int64_t partSize = 100'000'000;
    int smallCount = 1000;
    int deleteCount = 10'000;
    bool deleteCountGiven = false;
    int searchCount = 250'000; // versions in each of the search scenario's four buckets
    std::string jsonPath;
    bool emulatorOnDisk = false;  // the emulator's bodies in a data folder rather than in its memory  // where to write every figure as JSON, when given
};

struct Row {
    std::string scenario;
    std::string variant;
    Summary summary;
    std::string figure;  // the headline figure: a rate, or a count per second
    std::string ratio;   // against the scenario's baseline, when there is one
    bool baseline = false;
};

struct Verdict {
    std::string scenario;
    std::string target;
    std::string measured;
    std::optional<bool> met;  // empty when it could not be measured
};

class World {
public:
    explicit World(Options options);
    ~World();

    const Options& options() const { return m_options; }
    bool emulated() const { return m_emulated; }
    // authURL, keyID, applicationKey, bucketName, bucketID, workDir.
    json context() const;
    RawB2& raw() { return *m_raw; }
    const std::string& workDir() const { return m_workDir; }
    // A new name under the run's own prefix, so clean-up on a real account touches only what the run made.
    std::string name(const std::string& leaf);
    const std::string& prefix() const { return m_prefix; }

    // The local source file (size, part SHA-1s, whole SHA-1), written on first use.
    const json& source();
    // The source uploaded once as a large file carrying its whole-file SHA-1 (fileID, fileName, size).
    const json& largeFile();

#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    b2emu::Emulator* emulator() { return m_emulator.get(); }
    const std::string& accountID() const { return m_accountID; }
#endif

    // Versions to delete when the program ends (a real account is left as it was found).
    void forget(const json& versions);
    void cleanUp();
    void cancelUnfinished();

    std::vector<Row> rows;
    std::vector<Verdict> verdicts;

private:
    Options m_options;
    bool m_emulated = true;
    std::string m_workDir;
    std::string m_prefix;
    std::string m_authURL, m_keyID, m_applicationKey, m_bucketName, m_bucketID;
    std::unique_ptr<RawB2> m_raw;
    std::optional<json> m_source;
    std::optional<json> m_largeFile;
    std::vector<std::pair<std::string, std::string>> m_toDelete;
    std::vector<std::pair<std::string, std::string>> m_keep;  // shared by scenarios, deleted at the end
    int m_names = 0;
#ifdef FERROWIND_BENCH_HAVE_EMULATOR
    std::unique_ptr<b2emu::Emulator> m_emulator;
    std::string m_accountID;
#endif
};

struct Variant {
    std::string task;
    json context;
};

// Runs every variant `runs` times, each run in a fresh child, in rounds (A B C, A B C, ...) after one
// unrecorded warm-up run of the first, so that a server warming up or a machine growing busy weighs on every
// variant alike. Prints progress; returns one summary per variant, in order.
std::vector<Summary> measure(World& world, const std::vector<Variant>& variants, int runs);

}  // namespace bench
