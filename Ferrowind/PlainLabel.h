#pragma once

#include <QString>

// The text of a button or menu item that shows `text` exactly as it is. Qt reads an "&" there as the mark of a
// keyboard shortcut (Alt and the next letter) and hides it, so a name from outside ("R&D") has each "&" doubled.
inline QString plainLabel(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// What a button or menu item given `label` shows: the text back, each doubled "&" one again.
inline QString shownLabel(QString label)
{
    return label.replace(QStringLiteral("&&"), QStringLiteral("&"));
}
