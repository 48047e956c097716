#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/Tasks.h"
#include "bench/World.h"

namespace bench {

struct Scenario {
    std::string name;
    std::string summary;
    std::function<void(World&, const std::map<std::string, Task>&)> run;
};

// In the order a full run goes through them.
std::vector<Scenario> allScenarios();

}  // namespace bench
