#pragma once

#include <QString>
#include <QWidget>

// A plain page naming a section whose pane is not part of the application yet.
class PlaceholderPane : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPane(const QString& section, QWidget* parent = nullptr);
    const QString& section() const { return m_section; }

private:
    QString m_section;
};
