#include "FormattedBytes.h"

#include <QLocale>

#include <cmath>
#include <optional>

namespace {

QString inWords(std::int64_t bytes, const QLocale& locale)
{
    // Magnitude in unsigned arithmetic so the most negative count does not overflow.
    const std::uint64_t magnitude =
        bytes < 0 ? std::uint64_t(0) - std::uint64_t(bytes) : std::uint64_t(bytes);
    const QString sign = bytes < 0 ? locale.negativeSign() : QString();

    if (magnitude < 1000) {
        const QString number = locale.toString(qulonglong(magnitude));
        return sign + number + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }

    // Kilobytes whole, megabytes to one place, larger units to two; trailing zeros dropped ("2 MB").
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr Unit units[] = {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}};
    double value = double(magnitude);
    int index = -1;
    do {
        value /= 1000.0;
        ++index;
    } while (index + 1 < int(std::size(units)) && value >= 1000.0);

    // Rounding may carry into the next unit (999,999 bytes reads "1 MB", not "1,000 KB").
    const double scale = std::pow(10.0, units[index].decimals);
    double rounded = std::round(value * scale) / scale;
    if (rounded >= 1000.0 && index + 1 < int(std::size(units))) {
        ++index;
        const double nextScale = std::pow(10.0, units[index].decimals);
        rounded = std::round(rounded / 1000.0 * nextScale) / nextScale;
    }

    QString number = locale.toString(rounded, 'f', units[index].decimals);
    if (units[index].decimals > 0) {
        const QString point = locale.decimalPoint();
        const QString zero = locale.zeroDigit();
        while (number.endsWith(zero))
            number.chop(zero.size());
        if (number.endsWith(point))
            number.chop(point.size());
    }
    return sign + number + QLatin1Char(' ') + QLatin1String(units[index].name);
}

} // namespace

QString formattedBytes(std::int64_t bytes)
{
    if (bytes == 0)
        return QStringLiteral("0 bytes");
    // The same figure comes again and again (a folder of equal files, each file's lines in the log), and putting
    // it in words through the locale costs more than the rest of those lines: the last one is kept per thread.
    struct Last {
        QLocale locale;
        std::int64_t bytes = 0;
        QString text;
    };
    thread_local std::optional<Last> last;
    const QLocale locale;
    if (!last || last->bytes != bytes || !(last->locale == locale))
        last = Last{locale, bytes, inWords(bytes, locale)};
    return last->text;
}
