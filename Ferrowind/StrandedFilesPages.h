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

// A repair run as the job detail pane shows it: the summary line, one row per outcome, and the closing note.
class StrandedOutcomeList : public QWidget {
    Q_OBJECT
public:
    explicit StrandedOutcomeList(StrandedFilesRunner& runner, QWidget* parent = nullptr);

private:
    void refresh();
    QPointer<StrandedFilesRunner> m_runner;
    QVBoxLayout* m_layout = nullptr;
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
