/*
 * Formats dates for display: relative picks the largest unit that fits the gap between two
 * instants and divides by it, absolute renders a local date and short time in the current locale.
 */
#include "Ferrowind/RelativeDate.h"

#include <QLocale>

#include <array>
#include <cstdlib>

namespace RelativeDate {

Clock systemClock()
{
    return [] { return QDateTime::currentDateTimeUtc(); };
}

QString relative(const QDateTime& when, const QDateTime& now)
{
    const qint64 seconds = now.secsTo(when);
    const qint64 span = std::llabs(seconds);
    struct Unit {
        qint64 seconds;
        const char* name;
    };
    // Months count as 30 days and years as 365: 90,000 seconds reads "1 day", 40 days reads "1
    // month" and 400 days "1 year".
    static constexpr std::array<Unit, 7> units{{{365 * 86400, "year"},
                                                {30 * 86400, "month"},
                                                {7 * 86400, "week"},
                                                {86400, "day"},
                                                {3600, "hour"},
                                                {60, "minute"},
                                                {1, "second"}}};
    qint64 count = 0;
    QString unit = QStringLiteral("second");
    for (const Unit& u : units) {
        if (span >= u.seconds) {
            // Integer division rounds down, so 13 days reads "1 week", never "2 weeks".
            count = span / u.seconds;
            unit = QString::fromLatin1(u.name);
            break;
        }
    }
    // The locale formats only the number; the unit names and the plural "s" stay English.
    const QString amount = QLocale().toString(count) + u' ' + unit + (count == 1 ? QString() : QStringLiteral("s"));
    // The present moment is already past when it is read ("cached 0 seconds ago", never "in 0 seconds").
    return seconds > 0 ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

QString absolute(const QDateTime& when)
{
    // Converted first, so the date shown is the viewer's calendar day, which can differ from the
    // UTC one.
    const QDateTime local = when.toLocalTime();
    const QLocale locale;
    return locale.toString(local.date(), QStringLiteral("d MMM yyyy")) + QStringLiteral(", ")
        + locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace RelativeDate
