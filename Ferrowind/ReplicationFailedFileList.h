#pragma once

#include "ReplicationProgress.h"

#include <QFrame>
#include <QList>
#include <QString>

class QLabel;
class QPushButton;

// A compact boxed list of failed files: a summary line with a Copy button, then the files grouped under their
// folders with their sizes, scrolling beyond `visibleRows`.
class ReplicationFailedFileList : public QFrame {
    Q_OBJECT

public:
    // One run of consecutive files in the same folder (a folder met again later forms another group).
    struct Group {
        QString folder; // up to and including the last "/", or empty
        QList<ReplicationFailedFile> files;

        friend bool operator==(const Group&, const Group&) = default;
    };
    static QList<Group> groups(const QList<ReplicationFailedFile>& files);
    // The part of a name after its last "/".
    static QString leafName(const QString& name);
    // Every name, in list order, one per line with no line feed after the last.
    static QString copiedText(const QList<ReplicationFailedFile>& files);

    ReplicationFailedFileList(QList<ReplicationFailedFile> files, int visibleRows, QWidget* parent = nullptr);

    QString summary() const;
    // The tallest the scroll area may grow: visibleRows × 22 + 40.
    int scrollHeightLimit() const { return m_visibleRows * 22 + 40; }
    QPushButton* copyButton() const { return m_copy; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<ReplicationFailedFile> m_files;
    int m_visibleRows;
    QPushButton* m_copy = nullptr;
};
