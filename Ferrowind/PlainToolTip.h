#pragma once

#include <QString>
#include <QTextDocument>

// A tooltip that shows `text` exactly as it is. Qt draws a tooltip as rich text when it merely looks like
// markup, so text from outside (file names, file info, B2 messages) that does is escaped and wrapped; any
// other text stays as it is.
inline QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<html>") + escaped + QStringLiteral("</html>");
}
