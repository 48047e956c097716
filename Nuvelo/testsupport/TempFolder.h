#pragma once

// A folder of its own for a test's files, and reading one back whole.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Nuvelo/core/B2Crypto.h"

namespace nuvelo::testsupport {

// A new folder under the system's temporary folder, removed with all it holds.
struct TempFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("nuvelo-test-" + randomUUIDString());
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The names the folder holds, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace nuvelo::testsupport
