// The scenarios' work through the Nuvelo client.

#include "bench/Tasks.h"

namespace bench {

void addClientTasks(std::map<std::string, Task>& tasks)
{
    (void)tasks;
}

}  // namespace bench
