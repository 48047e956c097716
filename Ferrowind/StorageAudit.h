#pragma once

#include <cstdint>

// The census of one bucket's stored versions: what its live files hold, what a clean-up could remove
// (superseded and hidden versions and hide markers) and what unfinished large uploads hold.
struct StorageAudit {
    std::int64_t reclaimableBytes = 0;
    int reclaimableCount = 0;
    std::int64_t abandonedBytes = 0;
    int abandonedCount = 0;

    friend bool operator==(const StorageAudit&, const StorageAudit&) = default;
};
