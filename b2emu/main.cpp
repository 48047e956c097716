// b2emu: runs the B2 emulator as a process, for trying the application without an account.

#include "b2emu/Emulator.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: b2emu [--port N] [--data-dir DIR] [--seed FILE] [--part-size BYTES] [--min-part-size BYTES]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    b2emu::Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--port")
                options.port = std::stoi(value());
            else if (arg == "--data-dir")
                options.dataDir = value();
            else if (arg == "--seed")
                options.seedFile = value();
            else if (arg == "--part-size")
                options.recommendedPartSize = std::stoll(value());
            else if (arg == "--min-part-size")
                options.absoluteMinimumPartSize = std::stoll(value());
            else if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else
                throw std::invalid_argument("unknown option " + arg);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "b2emu: %s\n", e.what());
        usage();
        return 2;
    }

    // Each connection is served on its own thread, and glibc gives a thread's arena heap back to the kernel as soon
    // as a served page's buffers are freed: the next page of a listing then faults the same megabyte in again, which
    // made one connection serve pages several times slower than another. Keep freed memory for reuse. Only this
    // process does so: a program that runs the emulator in-process keeps its own allocator settings.
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);

    try {
        b2emu::Emulator emulator(options);
        // A visible pace: someone trying the application sees "pending" turn "completed" after a few seconds.
        emulator.setReplicationPace(20, 3000);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::printf("%s\n", emulator.baseURL().c_str());
        std::printf("S3 endpoint: %s\n", emulator.s3URL().c_str());
        std::fflush(stdout);
        while (!g_stop)
            pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "b2emu: %s\n", e.what());
        return 1;
    }
    return 0;
}
