#pragma once

#include <QString>

#include <cstdint>

// "1 file", "2 files", "0 files": a count and its noun, plural unless the count is exactly one.
inline QString counted(std::int64_t count, const char* noun, const char* pluralEnding = "s")
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(noun)
        + (count == 1 ? QString() : QLatin1String(pluralEnding));
}
