#pragma once

#include "ReplicationProgress.h"

#include <QFrame>
#include <QList>
#include <QString>

class QLabel;
class QListView;
class QPushButton;
class ReplicationFailedFileRows;

// A compact boxed list of failed files: a summary line with a Copy button, then the files grouped under their
// folders with their sizes, scrolling beyond `visibleRows`. The rows are a list view over a model, so only those in
// sight are drawn; new files change the rows in place.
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

    // What a row of the list holds beyond its text (Qt::DisplayRole: the folder, or the name after the folder).
    enum Role {
        FolderRole = Qt::UserRole + 1, // true for a folder heading
        SizeRole,                      // the size as shown; empty for an empty file and for a heading
        IndentRole,                    // where the text starts, from the box's left edge
    };

    ReplicationFailedFileList(QList<ReplicationFailedFile> files, int visibleRows, QWidget* parent = nullptr);

    // Shows these files instead, changing only the rows that differ.
    void setFiles(QList<ReplicationFailedFile> files);
    const QList<ReplicationFailedFile>& files() const { return m_files; }

    QString summary() const;
    // The tallest the scroll area may grow: visibleRows × 22 + 40.
    int scrollHeightLimit() const { return m_visibleRows * 22 + 40; }
    QPushButton* copyButton() const { return m_copy; }
    QListView* rows() const { return m_view; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<ReplicationFailedFile> m_files;
    int m_visibleRows;
    QLabel* m_summary = nullptr;
    QPushButton* m_copy = nullptr;
    ReplicationFailedFileRows* m_model = nullptr;
    QListView* m_view = nullptr;
};
