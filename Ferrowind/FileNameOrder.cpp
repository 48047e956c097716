/*
 * Orders two names as a file manager lists them. Letters are compared one at a time without regard
 * to case, and digit runs are compared by their numeric value, so "file9" sorts before "file10".
 * Only when this finds no difference does a case-sensitive comparison of the whole strings decide
 * the order.
 */
#include "FileNameOrder.h"

// Written out because the platform collator ignores numbers in the C locale.
int fileNameOrder(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            // Compare the runs by value: drop leading zeros, then the longer run is larger.
            QStringView runA = QStringView(a).sliced(i, endA - i);
            QStringView runB = QStringView(b).sliced(j, endB - j);
            // Stripping stops at one digit, so "000" becomes "0" and still compares equal to "0".
            while (runA.size() > 1 && runA.front() == QLatin1Char('0'))
                runA = runA.sliced(1);
            while (runB.size() > 1 && runB.front() == QLatin1Char('0'))
                runB = runB.sliced(1);
            if (runA.size() != runB.size())
                return runA.size() < runB.size() ? -1 : 1;
            if (const int c = runA.compare(runB); c != 0)
                return c;
            i = endA;
            j = endB;
            continue;
        }
        const int c = QString::compare(a.sliced(i, 1), b.sliced(j, 1), Qt::CaseInsensitive);
        if (c != 0)
            return c;
        ++i;
        ++j;
    }
    // When one name is a leading part of the other in this order, the longer name sorts after it:
    // "a" comes before "a1".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    // This tie-break also separates "007" from "7", which have the same value; '0' sorts before
    // '7', so "007" comes first.
    return QString::compare(a, b, Qt::CaseSensitive);
}

