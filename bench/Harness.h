#pragma once

// The measuring side of the benchmark program: one timed run happens in a fresh child process (so its peak
// resident set is the client's own, not the emulator's or an earlier scenario's), and the parent gathers the
// runs into a median with its minimum and maximum.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

using json = nlohmann::json;

// What one timed run reports back to the parent.
struct RunResult {
    double seconds = 0;
    std::int64_t bytes = 0;  // payload bytes moved (0 when the figure is a count)
    std::int64_t items = 0;  // files, versions or requests handled
    std::int64_t peakKiB = 0;
    double cpuSeconds = 0;        // user + system time of the whole process during the run
    double busiestThreadSeconds = 0;  // of its busiest thread: near `seconds` means one thread is the limit
    json extra = json::object();  // scenario-specific figures (file IDs for clean-up, page counts)
};

json toJSON(const RunResult& result);
RunResult runResultFromJSON(const json& j);

// Peak resident set of this process (VmHWM), in KiB.
std::int64_t peakResidentKiB();
// Current resident set (VmRSS), in KiB.
std::int64_t residentKiB();
// Resets VmHWM to the current resident set, so a later peak covers only what followed.
void resetPeakResident();

// Starts the clock and resets the peak; stop() fills in the time, the peak and the CPU time used since.
class Stopwatch {
public:
    void start();
    void stop(RunResult& result) const;

private:
    std::chrono::steady_clock::time_point m_start;
    double m_cpuStart = 0;
    std::map<int, double> m_threadStart;
};

// Runs this program again as `--child <task>`, hands it `context` on its standard input (credentials travel
// this way, never on a command line or in the environment) and returns the result it prints. Throws with the
// child's reason when it fails.
RunResult runChild(const std::string& task, const json& context);

// The child's end of the exchange: reads the context from standard input.
json readContextFromStdin();
// Prints the result line the parent waits for.
void printResult(const RunResult& result);

struct Summary {
    int runs = 0;
    double median = 0;
    double min = 0;
    double max = 0;
    std::int64_t bytes = 0;
    std::int64_t items = 0;
    std::int64_t peakKiB = 0;  // highest over the runs
    double cpuSeconds = 0;     // median over the runs
    double busiestThreadSeconds = 0;
    std::vector<RunResult> results;
};

Summary summarize(std::vector<RunResult> results);

std::string formatSeconds(double seconds);
std::string formatBytes(double bytes);
std::string formatRate(double bytesPerSecond);

}  // namespace bench
