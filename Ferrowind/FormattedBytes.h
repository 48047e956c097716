#pragma once

#include <QString>

#include <cstdint>

// The size text every screen shows: decimal units (1 KB = 1,000 bytes) chosen by magnitude, in the current
// locale's number format, with no exact count appended. Zero reads "0 bytes". Safe on any thread.
QString formattedBytes(std::int64_t bytes);
