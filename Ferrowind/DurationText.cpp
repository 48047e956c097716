/*
 * Milliseconds become tenths rounded half to even: 2250 gives 2.2 sec, 2350 gives 2.4 sec.
 */
#include "DurationText.h"

QString secondsText(std::int64_t milliseconds)
{
    std::int64_t tenths = milliseconds / 100;
    const std::int64_t rest = milliseconds % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 == 1))
        ++tenths;
    return QString::number(tenths / 10) + QLatin1Char('.') + QString::number(tenths % 10) + QStringLiteral(" sec");
}
