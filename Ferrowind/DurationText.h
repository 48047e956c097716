#pragma once

#include <QString>

#include <cstdint>

// An elapsed time as log lines give it: seconds with one decimal, the tenth rounded half to even ("2.3 sec").
QString secondsText(std::int64_t milliseconds);
