/*
 * Builds a page that centres the section's name above a fixed note, with equal stretch above and
 * below so the pair sits in the middle of the pane.
 */
#include "Ferrowind/PlaceholderPane.h"

#include <QLabel>
#include <QVBoxLayout>

PlaceholderPane::PlaceholderPane(const QString& section, QWidget* parent) : QWidget(parent), m_section(section)
{
    setObjectName(QStringLiteral("placeholderPane"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* title = new QLabel(section, this);
    title->setObjectName(QStringLiteral("placeholderTitle"));
    QFont font = title->font();
    // The title is 1.6 times the label's own size, so a 10-point default font becomes 16 points.
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* note = new QLabel(QStringLiteral("This section is not available in this version."), this);
    note->setForegroundRole(QPalette::PlaceholderText);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
    layout->addStretch(1);
}
