// ferrowind-bench: measures the Nuvelo client against the in-process B2 emulator, or against a real
// B2-compatible account named by BENCH_AUTH_URL, BENCH_KEY_ID, BENCH_APPLICATION_KEY and BENCH_BUCKET.
//
//   ferrowind-bench [--quick] [--runs N] [--json FILE] [scenario...]
//
// Every figure is the median of several runs with their minimum and maximum, the peak resident set of the
// process that did the work, and its ratio to a baseline measured in the same run. Benchmarks judge nothing:
// the exit status says only whether the program could run.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <algorithm>

#include <curl/curl.h>
#include <fmt/format.h>

#include "bench/Harness.h"
#include "bench/Scenarios.h"
#include "bench/Tasks.h"
#include "bench/World.h"

namespace {

using namespace bench;

// Prints the flags and every scenario's name and summary, in allScenarios order.
void usage(const std::vector<Scenario>& scenarios)
{
    fmt::print("usage: ferrowind-bench [--quick] [--runs N] [--json FILE] [--delete-count N] [scenario...]\n\n"
               "  --quick     one run each, a 256 MiB large file, 200 small files, 2,000 versions to delete,\n"
               "              4 x 25,000 versions to search\n"
               "  --runs N    runs per figure (default 3)\n"
               "  --json FILE also write every figure to FILE\n"
               "  --delete-count N  versions to delete per run (default 10,000; 1,000 on an account)\n"
               "  --emulator-on-disk  the emulator keeps bodies in a data folder under /tmp, not in memory\n\n"
               "Scenarios (all when none is named):\n");
    for (const auto& s : scenarios)
        fmt::print("  {:<21} {}\n", s.name, s.summary);
    fmt::print("\nWithout BENCH_AUTH_URL the program measures against an emulator it starts itself.\n"
               "With BENCH_AUTH_URL, BENCH_KEY_ID, BENCH_APPLICATION_KEY and BENCH_BUCKET it measures that\n"
               "account; it uploads under a prefix of its own and deletes what it uploaded before it ends.\n");
}

// Child mode: builds the same task table as main, runs the named task on the context read from
// stdin, and prints its result. Exit code 2 means an unknown task, and 1 means the task threw.
int runChildTask(const std::string& name)
{
    std::map<std::string, Task> tasks;
    addBaselineTasks(tasks);
    addClientTasks(tasks);
#ifdef FERROWIND_BENCH_HAVE_APP
    addTransferTasks(tasks);
    addReplicationTasks(tasks);
    addBrowserTableTasks(tasks);
    addSearchTasks(tasks);
    addGuiStallTasks(tasks);
#endif
    const auto it = tasks.find(name);
    if (it == tasks.end()) {
        fmt::print(stderr, "no task {}\n", name);
        return 2;
    }
    try {
        const json context = readContextFromStdin();
        printResult(it->second(context));
        return 0;
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}: {}\n", name, error.what());
        return 1;
    }
}

void printTable(const World& world)
{
    fmt::print("\n{:<21} {:<44} {:>9} {:>9} {:>9} {:>12} {:>10} {:>8} {:>8}  {}\n", "scenario", "variant", "median",
               "min", "max", "rate", "peak RSS", "CPU", "busiest", "vs baseline");
    fmt::print("{}\n", std::string(148, '-'));
    for (const auto& row : world.rows) {
        const auto& s = row.summary;
        // A figure of zero is taken as not measured and shown as "-", like peak RSS and busiest
        // below.
        const bool measuredCPU = s.cpuSeconds > 0;
        fmt::print("{:<21} {:<44} {:>9} {:>9} {:>9} {:>12} {:>10} {:>8} {:>8}  {}\n", row.scenario, row.variant,
                   formatSeconds(s.median), formatSeconds(s.min), formatSeconds(s.max), row.figure,
                   s.peakKiB > 0 ? formatBytes(static_cast<double>(s.peakKiB) * 1024) : "-",
                   measuredCPU ? formatSeconds(s.cpuSeconds) : "-",
                   s.busiestThreadSeconds > 0 ? formatSeconds(s.busiestThreadSeconds) : "-",
                   row.baseline ? "baseline" : row.ratio);
    }
    fmt::print("\nCPU: user + system time of the measuring process during a run (median); busiest: the CPU time of "
               "its busiest thread still\nrunning at the end (a client's I/O thread); a busiest figure close to the median time means that one thread limits the run.\n");
    if (!world.verdicts.empty()) {
        fmt::print("\nTargets (ratios within this run):\n");
        for (const auto& v : world.verdicts)
            fmt::print("  {:<5} {:<21} {:<62} {}\n", !v.met ? "?" : *v.met ? "met" : "MISS", v.scenario, v.target,
                       v.measured);
    }
}

// Writes every row with its summary and each run's raw result, plus the targets. An unmeasured
// target becomes JSON null rather than false.
void writeJSON(const World& world, const std::string& path)
{
    json rows = json::array();
    for (const auto& row : world.rows) {
        json results = json::array();
        for (const auto& r : row.summary.results)
            results.push_back(toJSON(r));
        rows.push_back({{"scenario", row.scenario},
                        {"variant", row.variant},
                        {"baseline", row.baseline},
                        {"medianSeconds", row.summary.median},
                        {"minSeconds", row.summary.min},
                        {"maxSeconds", row.summary.max},
                        {"bytes", row.summary.bytes},
                        {"items", row.summary.items},
                        {"peakKiB", row.summary.peakKiB},
                        {"cpuSeconds", row.summary.cpuSeconds},
                        {"busiestThreadSeconds", row.summary.busiestThreadSeconds},
                        {"ratio", row.ratio},
                        {"runs", results}});
    }
    json verdicts = json::array();
    for (const auto& v : world.verdicts)
        verdicts.push_back({{"scenario", v.scenario},
                            {"target", v.target},
                            {"measured", v.measured},
                            {"met", v.met ? json(*v.met) : json(nullptr)}});
    std::ofstream(path) << json{{"rows", rows}, {"targets", verdicts}}.dump(2) << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Child mode is checked first and requires exactly two arguments, so a child never parses
    // bench options or builds a World.
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return runChildTask(argv[2]);

    const std::vector<Scenario> scenarios = allScenarios();
    Options options;
    bool runsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            // atoi gives 0 for non-numeric text, so the max clamps both that and negative values
            // to one run.
            options.runs = std::max(1, std::atoi(argv[++i]));
            runsGiven = true;
        } else if (arg == "--delete-count" && i + 1 < argc) {
            options.deleteCount = std::max(1, std::atoi(argv[++i]));
            options.deleteCountGiven = true;
        } else if (arg == "--emulator-on-disk") {
            options.emulatorOnDisk = true;
        } else if (arg == "--json" && i + 1 < argc) {
            options.jsonPath = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            usage(scenarios);
            return 0;
        } else if (!arg.empty() && arg[0] != '-') {
            bool known = false;
            for (const auto& s : scenarios)
                known = known || s.name == arg;
            if (!known) {
                fmt::print(stderr, "unknown scenario {}\n\n", arg);
                usage(scenarios);
                return 2;
            }
            // Scenarios run in allScenarios order, not in command-line order, and a name given
            // twice still runs once.
            options.scenarios.push_back(arg);
        } else {
            usage(scenarios);
            return 2;
        }
    }
    // Quick mode shrinks the sizes and counts, but explicit --runs and --delete-count values are
    // kept.
    if (options.quick) {
        if (!runsGiven)
            options.runs = 1;
        options.largeSize = 256ll << 20;
        options.smallCount = 200;
        if (!options.deleteCountGiven)
            options.deleteCount = 2000;
        options.searchCount = 25'000;
    }
    // On an account every version to delete must first be uploaded one by one.
    if (std::getenv("BENCH_AUTH_URL") && !options.deleteCountGiven)
        options.deleteCount = std::min(options.deleteCount, 1000);

    std::map<std::string, Task> tasks;
    addBaselineTasks(tasks);
    addClientTasks(tasks);
#ifdef FERROWIND_BENCH_HAVE_APP
    addTransferTasks(tasks);
    addReplicationTasks(tasks);
    addBrowserTableTasks(tasks);
    addSearchTasks(tasks);
    addGuiStallTasks(tasks);
#endif

    // Counts scenarios that threw. A failing scenario does not stop the ones after it.
    int failures = 0;
    try {
        // World is built inside the try, so a failure to reach the endpoint ends the program with
        // status 1.
        World world(options);
        // If getloadavg fails, the zeros remain and are printed as 0.0.
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        fmt::print(stderr, "endpoint: {}; {} run(s) per figure; {} cores, load average {:.1f}\n",
                   world.emulated() ? "in-process emulator" : "the account of BENCH_AUTH_URL", options.runs,
                   std::thread::hardware_concurrency(), load[0]);
        for (const auto& scenario : scenarios) {
            if (!options.scenarios.empty() &&
                std::find(options.scenarios.begin(), options.scenarios.end(), scenario.name) == options.scenarios.end())
                continue;
            fmt::print(stderr, "{}: {}\n", scenario.name, scenario.summary);
            try {
                scenario.run(world, tasks);
            } catch (const std::exception& error) {
                ++failures;
                fmt::print(stderr, "{} failed: {}\n", scenario.name, error.what());
            }
        }
        // The table is printed even when some scenarios failed, showing whatever rows were
        // recorded.
        printTable(world);
        ::getloadavg(load, 3);
        fmt::print("\n{} cores; load average at the end {:.1f} (figures from a busy machine are ratios first)\n",
                   std::thread::hardware_concurrency(), load[0]);
        if (!options.jsonPath.empty())
            writeJSON(world, options.jsonPath);
    } catch (const std::exception& error) {
        fmt::print(stderr, "ferrowind-bench: {}\n", error.what());
        return 1;
    }
    // Exits with 1 if any scenario threw; the figures themselves never change the status.
    return failures == 0 ? 0 : 1;
}
