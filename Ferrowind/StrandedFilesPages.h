#pragma once

#include "StrandedFiles.h"
#include "StrandedWizard.h"

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

class QCheckBox;
class QLabel;
class QVBoxLayout;

// The three pages of the stranded-files sheet, one per step, and the outcome list of a repair run. They read
// and write the sheet's wizard and make no requests.
class StrandedWhatHappenedPage : public QScrollArea {
    Q_OBJECT
public:
    StrandedWhatHappenedPage(StrandedWizard& wizard, const QString& bucketName, QWidget* parent = nullptr);

private:
    void refresh();
    StrandedWizard& m_wizard;
    QLabel* m_title = nullptr;
    QWidget* m_causes = nullptr;
    QVBoxLayout* m_causesLayout = nullptr;
    QString m_bucketName;
};

class StrandedWhatToDoPage : public QScrollArea {
    Q_OBJECT
public:
    explicit StrandedWhatToDoPage(StrandedWizard& wizard, QWidget* parent = nullptr);

private:
    void refresh();
    StrandedWizard& m_wizard;
    QLabel* m_files = nullptr;
    QWidget* m_skippedRow = nullptr;
    QLabel* m_skipped = nullptr;
    QCheckBox* m_delete = nullptr;
    QLabel* m_note = nullptr;
};

class StrandedReviewPage : public QScrollArea {
    Q_OBJECT
public:
    StrandedReviewPage(StrandedWizard& wizard, const QString& bucketName, QWidget* parent = nullptr);

private:
    void refresh();
    StrandedWizard& m_wizard;
    QString m_bucketName;
    QLabel* m_title = nullptr;
    QWidget* m_warning = nullptr;
    QCheckBox* m_accept = nullptr;
};

class QListView;
class StrandedOutcomeRows;

// A repair run as the job detail pane shows it: the summary line, one row per outcome, and the closing note. The
// rows are a list view over a model, brought up to date in place (a run adds its outcomes at the end); while the
// list is hidden it catches up only once it shows.
class StrandedOutcomeList : public QWidget {
    Q_OBJECT
public:
    // What a row holds beyond its name (Qt::DisplayRole).
    enum Role {
        DetailRole = Qt::UserRole + 1, // the line under the name; empty for none
        SymbolRole,                    // the symbol's name
        ToneRole,                      // the symbol's colour
    };

    explicit StrandedOutcomeList(StrandedFilesRunner& runner, QWidget* parent = nullptr);

    QListView* rows() const { return m_view; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    QPointer<StrandedFilesRunner> m_runner;
    QLabel* m_summary = nullptr;
    QLabel* m_note = nullptr;
    StrandedOutcomeRows* m_model = nullptr;
    QListView* m_view = nullptr;
    bool m_stale = false;
};

// Shared by the sheet and its pages.
namespace StrandedView {
QLabel* text(const QString& text, QWidget* parent, const char* role = nullptr);
QColor green();
QColor orange();
QColor red();
QFont titleFont(QFont font);
QFont captionFont(QFont font);
// The symbols of these views, drawn in one colour at `side` points.
QPixmap symbolPixmap(const QString& symbol, const QColor& color, int side, qreal ratio);
// A symbol with its text beside it, aligned on the first line.
QWidget* symbolRow(const QString& symbol, const std::optional<QColor>& color, const QString& text,
                   const std::optional<QString>& detail, bool elideName, const QFont& font, QWidget* parent);
} // namespace StrandedView
