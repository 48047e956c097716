#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// Dates as people read them: "in 3 days", "2 months ago" (the largest whole unit, spelt out), and an abbreviated
// date with a short time. The clock is a seam so that tests can fix "now".
namespace RelativeDate {

using Clock = std::function<QDateTime()>;
// The system clock.
Clock systemClock();

QString relative(const QDateTime& when, const QDateTime& now);
QString absolute(const QDateTime& when);

} // namespace RelativeDate
