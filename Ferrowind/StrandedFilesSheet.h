#pragma once

#include "ReplicationEntry.h"
#include "StrandedFiles.h"
#include "StrandedWizard.h"

#include <QDialog>
#include <QPointer>

#include <memory>

class B2Session;
class KeyStore;
class QLabel;
class QPushButton;
class QStackedWidget;

// The three-step sheet over a job's stranded files: what happened (with the four checks, read as it opens),
// what to do, and review with its acknowledgement; its last button hands the plan to the job's repair runner and
// closes. Window-modal, 640 × 700; Escape cancels, Return presses the primary button. While a stopped run of the
// job still has its file in hand, the footer says so: the run started here waits for it.
class StrandedFilesSheet : public QDialog {
    Q_OBJECT

public:
    StrandedFilesSheet(ReplicationEntry entry, std::shared_ptr<B2Session> session, StrandedWizard::SecondSession secondSession,
                       StrandedFilesRunner& runner, QList<ReplicationFailedFile> files, QWidget* parent = nullptr);
    // The same, with the key store's second sessions.
    StrandedFilesSheet(ReplicationEntry entry, std::shared_ptr<B2Session> session, KeyStore& store,
                       StrandedFilesRunner& runner, QList<ReplicationFailedFile> files, QWidget* parent = nullptr);

    StrandedWizard& wizard() { return *m_wizard; }
    QPushButton* primaryButton() const { return m_primary; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* stoppingNote() const { return m_stopping; }

    // "Make New Versions", or "Make New Versions and Delete 3 Old" when the old versions go.
    static QString primaryTitle(const StrandedPlan& plan);

private:
    void refresh();
    void primary();

    ReplicationEntry m_entry;
    std::shared_ptr<B2Session> m_session;
    QPointer<StrandedFilesRunner> m_runner;
    StrandedWizard* m_wizard = nullptr;
    QList<QLabel*> m_stepLabels;
    QStackedWidget* m_pages = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_primary = nullptr;
    QLabel* m_stopping = nullptr;
};
