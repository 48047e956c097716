#pragma once

#include "ActivityLog.h"
#include "TableSort.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QSet>
#include <QUuid>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QTreeView;

// The log's entries as table rows, newest first, following the log as it changes.
class ActivityLogModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Time, Level, Area, Message, ColumnCount };
    enum Role { SortRole = Qt::UserRole + 1, DetailRole, IdRole, LevelRole };

    explicit ActivityLogModel(ActivityLog& log, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const LogEntry& entryAt(int row) const;

private:
    ActivityLog& m_log;
};

// The level floor and search of the log window, with its stored multi-column sort.
class ActivityLogFilter : public MultiColumnSortProxy {
    Q_OBJECT

public:
    explicit ActivityLogFilter(QObject* parent = nullptr);

    void setShowing(nuvelo::B2LogLevel level);
    nuvelo::B2LogLevel showing() const { return m_showing; }
    void setSearch(const QString& search);

    bool passes(const LogEntry& entry) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    nuvelo::B2LogLevel m_showing = nuvelo::B2LogLevel::info;
    QString m_search; // lower case
};

// The content of the "Activity Log" window: the entries the log holds, narrowed by a level floor and a
// search, sorted by any column, with Copy, Export… and the recording level.
class ActivityLogView : public QWidget {
    Q_OBJECT

public:
    ActivityLogView(ActivityLog& log, Settings& settings, QWidget* parent = nullptr);

    // The sort columns of the log table and their stored text "table.log.sort".
    static TableSortColumns sortColumns();

    // The shown entries as text, oldest first: what Copy and Export… write.
    QString exportText() const;
    // The lines of the shown entries with these ids, oldest first, on the clipboard.
    void copyLines(const QSet<QUuid>& ids);
    void copyAll();
    void revealLogFile();
    void exportLog();

    QTreeView* table() const { return m_table; }

private:
    QList<LogEntry> shownEntriesOldestFirst() const;
    void copyToClipboard(const QList<LogEntry>& entriesOldestFirst);
    void setCopied(bool copied);
    void refreshFooter();
    void syncRecordPicker();
    void showContextMenu(const QPoint& position);

    ActivityLog& m_log;
    Settings& m_settings;
    ActivityLogModel* m_model = nullptr;
    ActivityLogFilter* m_filter = nullptr;
    QTreeView* m_table = nullptr;
    QComboBox* m_showPicker = nullptr;
    QComboBox* m_recordPicker = nullptr;
    QToolButton* m_clearButton = nullptr;
    QLineEdit* m_searchField = nullptr;
    QLabel* m_countLabel = nullptr;
    QToolButton* m_revealButton = nullptr;
    QToolButton* m_copyButton = nullptr;
    QToolButton* m_exportButton = nullptr;
};

// The symbol of a log level, drawn in the level's colour.
QIcon logLevelIcon(nuvelo::B2LogLevel level);
