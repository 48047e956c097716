/*
 * Checks that formattedBytes scales by powers of 1000, uses "byte" and "bytes" below a kilobyte,
 * keeps the sign of negative counts, follows the default locale's decimal separator and copes with
 * both ends of int64. Each test sets the default QLocale through LocaleScope, so the results do
 * not depend on the machine's locale.
 */
#include "FormattedBytes.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Members are initialised before the constructor body runs, so `previous` captures the old default
// QLocale before the new locale is installed, and the destructor puts it back when the test ends.
struct LocaleScope {
    explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(previous); }
    QLocale previous;
};

} // namespace

TEST(FormattedBytes, DecimalUnitsByMagnitude)
{
    LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // The expectations show one decimal for MB and up to two for GB and above, with trailing zeros
    // dropped (2 MB). 999'999 would round to 1000 KB, so it shows as 1 MB instead.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},
        {1'500'000, "1.5 MB"},
        {2'000'000, "2 MB"},
        {1'234'567'890, "1.23 GB"},
        {5'000'000'000'000, "5 TB"},
        {-1'500'000, "-1.5 MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formattedBytes(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST(FormattedBytes, FollowsTheLocaleButZeroIsAlwaysTheSame)
{
    LocaleScope german(QLocale(QLocale::German, QLocale::Germany));
    // Zero reads "0 bytes" under any locale; only the decimal separator changes, so 1'500'000
    // becomes "1,5 MB" and 1'234'567 becomes "1,2 MB".
    EXPECT_EQ(formattedBytes(0), "0 bytes");
    EXPECT_EQ(formattedBytes(1'500'000), "1,5 MB");
    EXPECT_EQ(formattedBytes(1'234'567), "1,2 MB");
}

TEST(FormattedBytes, ExtremesFormatWithoutFailing)
{
    LocaleScope english(QLocale(QLocale::English, QLocale::UnitedStates));
    // int64 max is about 9.223e18 bytes, which prints as 9.22 EB; min mirrors it with a minus
    // sign.
    EXPECT_EQ(formattedBytes(std::numeric_limits<std::int64_t>::max()), "9.22 EB");
    EXPECT_EQ(formattedBytes(std::numeric_limits<std::int64_t>::min()), "-9.22 EB");
}
