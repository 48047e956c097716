#pragma once

#include <QString>

// The order in which a file manager lists names: runs of digits by their value, the rest without regard to
// case; names that differ only in case fall back to a case-sensitive comparison. Negative, zero or positive
// as `a` sorts before, with or after `b`.
int fileNameOrder(const QString& a, const QString& b);
