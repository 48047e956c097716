/*
 * Measures one benchmark run and carries the result between processes. runChild starts this
 * program again as a child, optionally under perf, writes the JSON context to its standard input,
 * drains its standard output and keeps the last "RESULT " line. Inside the child,
 * readContextFromStdin takes that context, a Stopwatch brackets the work, and printResult sends
 * the result back. Stopwatch reads wall time from steady_clock, the peak resident set from
 * /proc/self/status, process CPU time from getrusage and per-thread CPU time from /proc/self/task.
 * The parent folds the runs into a Summary, and the format helpers turn the figures into text.
 */
#include "bench/Harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

json toJSON(const RunResult& result)
{
    return json{{"seconds", result.seconds},
                {"bytes", result.bytes},
                {"items", result.items},
                {"peakKiB", result.peakKiB},
                {"cpuSeconds", result.cpuSeconds},
                {"busiestThreadSeconds", result.busiestThreadSeconds},
                {"extra", result.extra}};
}

// The four core fields are required, and at() throws if one is missing. The CPU figures and extra
// fall back to 0 and an empty object when absent.
RunResult runResultFromJSON(const json& j)
{
    RunResult r;
    r.seconds = j.at("seconds").get<double>();
    r.bytes = j.at("bytes").get<std::int64_t>();
    r.items = j.at("items").get<std::int64_t>();
    r.peakKiB = j.at("peakKiB").get<std::int64_t>();
    r.cpuSeconds = j.value("cpuSeconds", 0.0);
    r.busiestThreadSeconds = j.value("busiestThreadSeconds", 0.0);
    r.extra = j.value("extra", json::object());
    return r;
}

static std::int64_t statusField(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        // The ':' check stops a name from matching a longer field that starts with it. For "VmHWM:
        // 12345 kB", stoll skips the spaces and stops at " kB", giving 12345. A missing field
        // yields 0.
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::stoll(line.substr(length + 1));
    }
    return 0;
}

std::int64_t peakResidentKiB() { return statusField("VmHWM"); }
std::int64_t residentKiB() { return statusField("VmRSS"); }

void resetPeakResident()
{
    // The write resets the kernel's high-water mark, so a later VmHWM reading covers only what
    // follows.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

static double processCPUSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are summed separately. For example, 1 s 600000 us user plus 0
    // s 500000 us system gives 1 + 1.1 = 2.1.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User + system seconds of every live thread, from /proc/self/task/<tid>/stat.
static std::map<int, double> threadCPUSeconds()
{
    std::map<int, double> threads;
    // Stat files count time in clock ticks. This is ticks per second, looked up once.
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name sits in parentheses and may itself contain spaces or ')'. Searching from
        // the end finds the real closing paren, and +2 skips it and the following space, so the
        // first field read is the state, field 3.
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Fields after the name: state is the 3rd of stat; utime and stime the 14th and 15th.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15)
                stime = std::stod(field);
        }
        // Each entry is keyed by thread id, so stop() can pair a thread with its own starting
        // value.
        threads[std::stoi(entry.path().filename().string())] = (utime + stime) / ticks;
    }
    return threads;
}

void Stopwatch::start()
{
    // The reset and the two CPU snapshots happen before the clock is read, so their own cost stays
    // outside the timed interval.
    resetPeakResident();
    m_cpuStart = processCPUSeconds();
    m_threadStart = threadCPUSeconds();
    m_start = std::chrono::steady_clock::now();
}

void Stopwatch::stop(RunResult& result) const
{
    // Wall time is taken first, so the /proc reads that follow are not counted in it.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    result.peakKiB = peakResidentKiB();
    result.cpuSeconds = processCPUSeconds() - m_cpuStart;
    for (const auto& [tid, seconds] : threadCPUSeconds()) {
        const auto before = m_threadStart.find(tid);
        // A thread started after start() has no baseline and is charged its whole CPU time.
        // result.busiestThreadSeconds must start at 0, or at a smaller value, for max to pick the
        // run's busiest thread.
        const double used = seconds - (before == m_threadStart.end() ? 0.0 : before->second);
        result.busiestThreadSeconds = std::max(result.busiestThreadSeconds, used);
    }
}

static void writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // write may accept only part of the data. The loop drops what was written and retries the
        // rest, and an interrupted call is simply repeated.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(fmt::format("writing to the child: {}", std::strerror(errno)));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

RunResult runChild(const std::string& task, const json& context)
{
    int toChild[2];
    int fromChild[2];
    // With O_CLOEXEC, the child keeps only the copies dup2 places at descriptors 0 and 1, because
    // dup2 clears that flag. The other pipe ends close at exec.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));

    // BENCH_PROFILE=<task> records that task's children with perf (perf-<task>.data in the current folder).
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* profiled = std::getenv("BENCH_PROFILE");
    const bool profile = profiled && task == profiled;
    std::string perfOutput = "perf-" + task + ".data";
    // A task such as "upload/big" becomes "perf-upload-big.data", so the name cannot point into a
    // subfolder.
    std::replace(perfOutput.begin(), perfOutput.end(), '/', '-');

    // The child inherits stderr, so pending parent output is flushed first to keep it ahead of
    // anything the child prints.
    std::fflush(stdout);
    std::fflush(stderr);
    // posix_spawn rather than fork: a fork would mark every page of this process (which hosts the emulator)
    // copy-on-write, and the emulator would then pay a page fault on each heap page it writes again.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawned = 0;
    if (profile) {
        const char* argv[] = {"perf", "record", "-q", "-F", "999", "-g", "-o", perfOutput.c_str(), "--",
                              self.c_str(), "--child", task.c_str(), nullptr};
        // posix_spawnp searches PATH for perf. perf then runs this executable with the same child
        // arguments.
        spawned = ::posix_spawnp(&pid, "perf", &actions, nullptr, const_cast<char* const*>(argv), environ);
    } else {
        const char* argv[] = {"ferrowind-bench", "--child", task.c_str(), nullptr};
        spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(fmt::format("starting the child: {}", std::strerror(spawned)));
    ::close(toChild[0]);
    ::close(fromChild[1]);

    std::string output;
    try {
        // The context goes out before any output is read. Output is read only once writing ends,
        // so a child that writes a lot before it reads its input could fill the output pipe.
        writeAll(toChild[1], context.dump());
    } catch (...) {
        // The child died early; its exit status below says why.
    }
    ::close(toChild[1]);

    // The parent's copies of the child's pipe ends were closed above. Because of that, read
    // returns 0 once the child exits and the loop ends instead of blocking. Reading everything
    // before waitpid keeps the child from stalling on a full pipe.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fromChild[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fromChild[0]);

    int status = 0;
    // The call is retried while it is interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status))
            throw std::runtime_error(fmt::format("{}: child killed by signal {}", task, WTERMSIG(status)));
        throw std::runtime_error(fmt::format("{}: child exited with status {}", task, WEXITSTATUS(status)));
    }

    std::istringstream lines(output);
    std::string line;
    std::optional<RunResult> result;
    while (std::getline(lines, line)) {
        // Other lines are ignored, and a later RESULT line replaces an earlier one. substr(7)
        // skips "RESULT ".
        if (line.rfind("RESULT ", 0) == 0)
            result = runResultFromJSON(json::parse(line.substr(7)));
    }
    if (!result)
        throw std::runtime_error(task + ": child printed no result");
    return *result;
}

json readContextFromStdin()
{
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return json::parse(text);
}

void printResult(const RunResult& result)
{
    std::cout << "RESULT " << toJSON(result).dump() << std::endl;
}

Summary summarize(std::vector<RunResult> results)
{
    Summary s;
    s.runs = static_cast<int>(results.size());
    // With no runs, every figure stays 0.
    if (results.empty())
        return s;
    std::vector<double> times, cpu, busiest;
    for (const auto& r : results) {
        times.push_back(r.seconds);
        cpu.push_back(r.cpuSeconds);
        busiest.push_back(r.busiestThreadSeconds);
        s.peakKiB = std::max(s.peakKiB, r.peakKiB);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        // For an even count, the two middle values are averaged. Sorted times {1, 2, 3, 4} give (2
        // + 3) / 2 = 2.5, and {1, 2, 3} give 2.
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    s.cpuSeconds = median(cpu);
    s.busiestThreadSeconds = median(busiest);
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    s.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    s.min = times.front();
    s.max = times.back();
    // bytes and items come from the first run only.
    s.bytes = results.front().bytes;
    s.items = results.front().items;
    s.results = std::move(results);
    return s;
}

std::string formatSeconds(double seconds)
{
    // 0.0005 prints "500.0 us", 0.25 prints "250.0 ms", and 2 prints "2.00 s".
    if (seconds < 1e-3)
        return fmt::format("{:.1f} us", seconds * 1e6);
    if (seconds < 1)
        return fmt::format("{:.1f} ms", seconds * 1e3);
    return fmt::format("{:.2f} s", seconds);
}

std::string formatBytes(double bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Division stops at TiB. 1536 gives "1.5 KiB", and 500 stays "500 B" with no decimals.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string formatRate(double bytesPerSecond) { return formatBytes(bytesPerSecond) + "/s"; }

}  // namespace bench
