#pragma once

// The timed work of each scenario, run inside a child process. A task reads what it needs from the context
// (endpoint, credentials, bucket, prepared files), does its own set-up, then times only the work itself.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/Harness.h"

namespace nuvelo {
class B2Client;
}

namespace bench {

using Task = std::function<RunResult(const json& context)>;

// Registers the plain-libcurl and OpenSSL baselines.
void addBaselineTasks(std::map<std::string, Task>& tasks);
// Registers the tasks that go through the Nuvelo client.
void addClientTasks(std::map<std::string, Task>& tasks);
// Registers the tasks that go through the application's transfer queue (when it is built in), and with them
// those of its other long-running models (bulk delete, paste, storage scan).
void addTransferTasks(std::map<std::string, Task>& tasks);
// Registers the application's search walk and its listing baseline (when the application is built in).
void addSearchTasks(std::map<std::string, Task>& tasks);
// Registers the replication progress walk and preflight scan (when the application is built in).
void addReplicationTasks(std::map<std::string, Task>& tasks);
void addModelTasks(std::map<std::string, Task>& tasks);

// A client built as the application builds it, already authorized (outside any clock).
std::shared_ptr<nuvelo::B2Client> benchClient(const json& context);

// Registers the browser table over a whole bucket, offscreen (when the application is built in).
void addBrowserTableTasks(std::map<std::string, Task>& tasks);
// Registers the window's views driven offscreen while a GUI-thread timer records its stalls (when the application
// is built in).
void addGuiStallTasks(std::map<std::string, Task>& tasks);

// Deterministic bytes for body `index` (same for the baseline and the client; cheap to make on the fly).
void fillBody(std::string& body, std::uint64_t index);

// Reads [offset, offset + length) of `path` into `buffer` (resized to length).
void readRange(int fd, std::int64_t offset, std::int64_t length, std::string& buffer);

}  // namespace bench
