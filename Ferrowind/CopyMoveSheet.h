#pragma once

#include "CopyMovePlan.h"
#include "CopyMoveRunner.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <memory>

class ActivityLog;
class B2Session;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QRadioButton;
class QVBoxLayout;

// One paste the browser asks for: what was copied, and the open bucket and folder it goes to.
struct PasteRequest {
    QUuid id;
    CopyMovePlan::Verb verb = CopyMovePlan::Verb::copy;
    B2Clipboard clipboard;
    std::shared_ptr<B2Session> session;
    nuvelo::B2Bucket bucket;
    QString prefix;
};

// The window-modal sheet of one paste: prepares it as soon as it is made, shows the plan, the names already
// there with the keep-both choice, or why the paste is refused; then the progress and the result. It cannot be
// closed while the paste runs. `onFinished` hears, once, whether a move ended (so the browser clears the
// clipboard); the browser reloads its folder either way.
class CopyMoveSheet : public QDialog {
    Q_OBJECT

public:
    CopyMoveSheet(PasteRequest request, ActivityLog* log, std::function<void(bool moved)> onFinished,
                  QWidget* parent = nullptr);
    ~CopyMoveSheet() override;

    const PasteRequest& request() const { return m_request; }
    CopyMoveRunner& runner() { return *m_runner; }
    int shownDone() const;
    int shownTotal() const;

    QLabel* titleLabel() const { return m_title; }
    QPushButton* startButton() const { return m_start; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* stopButton() const { return m_stop; }
    QPushButton* doneButton() const { return m_done; }
    QRadioButton* keepBothButton() const { return m_keepBoth; }
    QRadioButton* newVersionButton() const { return m_newVersion; }
    // Every text the form shows, top to bottom.
    QString bodyText() const;

public Q_SLOTS:
    void reject() override;

private:
    // Follows the runner: a new phase shows at once; progress within a phase at most ten times a second, the
    // newest numbers winning, and changed in place.
    void refresh();
    void showProgress();
    QString progressText() const;
    bool updateBodyInPlace();
    void rebuildBody();
    void start();

    PasteRequest m_request;
    std::function<void(bool)> m_onFinished;
    std::unique_ptr<CopyMoveRunner> m_runner;
    QLabel* m_title = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_done = nullptr;
    QRadioButton* m_keepBoth = nullptr;
    QRadioButton* m_newVersion = nullptr;
    bool m_started = false;
    QTimer* m_pending = nullptr;
    bool m_bodyBuilt = false;
    CopyMoveRunner::Phase m_shownPhase = CopyMoveRunner::Phase::idle;
    // What the running body shows, changed in place.
    QPointer<QProgressBar> m_bar;
    QPointer<QLabel> m_progressText;
    QPointer<QLabel> m_currentName;
    QPointer<QLabel> m_spinnerText;
};
