#pragma once

#include "BulkDelete.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class ActivityLog;
class B2Session;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;
class RootView;
class Settings;

// The window-modal sheet through which a bucket, a folder or a selection is deleted: it counts the scope as soon
// as it is made, shows what goes and whatever refuses the delete, asks for the typed name of a folder or
// bucket, then shows the progress, the result, the refused versions and the rules left pointing at a deleted
// bucket. It cannot be closed while it counts or deletes. `onFinished` runs after every delete run, also when the
// sheet has gone by then (the run belongs to the process). When B2 keeps a bucket because something arrived after
// the count, the sheet offers to count again.
class BulkDeleteSheet : public QDialog {
    Q_OBJECT

public:
    // `prepare` may set the runner's look-ups (stored secret, jobs, account names) before the count starts.
    BulkDeleteSheet(BulkDeleteScope scope, std::shared_ptr<B2Session> session, Settings& settings, ActivityLog* log,
                    std::function<void()> onFinished, std::function<void(BulkDeleteRunner&)> prepare = {},
                    QWidget* parent = nullptr);
    ~BulkDeleteSheet() override;

    BulkDeleteRunner& runner() { return *m_runner; }
    const BulkDeleteScope& scope() const { return m_scope; }
    // Whether the typed text names what is deleted: trimmed at both ends, same characters and case, composed
    // forms of one letter alike.
    static bool confirms(const QString& typed, const QString& displayName);

    QLabel* titleLabel() const { return m_title; }
    QLineEdit* nameField() const { return m_name; }
    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* stopButton() const { return m_stop; }
    QPushButton* doneButton() const { return m_done; }
    QPushButton* copyListButton() const { return m_copyList; }
    // Offered when B2 kept the bucket because something arrived after the count.
    QPushButton* countAgainButton() const { return m_countAgain; }
    QString bodyText() const;

public Q_SLOTS:
    void reject() override;

private:
    // Follows the runner: a new phase shows at once; progress within a phase at most ten times a second, the
    // newest numbers winning, and changed in place.
    void refresh();
    void showProgress();
    bool updateBodyInPlace();
    void rebuildBody();
    void refreshDeleteButton();
    void startDelete();
    // A fresh runner counts the scope again; what the user typed is asked for anew.
    void countAgain();
    void startCount();

    BulkDeleteScope m_scope;
    std::shared_ptr<B2Session> m_session;
    std::function<void()> m_onFinished;
    Settings& m_settings;
    ActivityLog* m_log;
    std::function<void(BulkDeleteRunner&)> m_prepare;
    std::unique_ptr<BulkDeleteRunner> m_runner;
    QString m_typed;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QLineEdit* m_name = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_done = nullptr;
    QPushButton* m_copyList = nullptr;
    QPushButton* m_countAgain = nullptr;
    BulkDeleteRunner::Phase m_shownPhase = BulkDeleteRunner::Phase::idle;
    bool m_bodyBuilt = false;
    QTimer* m_pending = nullptr;
    // What the running body shows, changed in place.
    QPointer<QProgressBar> m_bar;
    QPointer<QLabel> m_progressText;
    QPointer<QLabel> m_spinnerText;
    bool m_bodyHasStep = false;
    QString m_shownExplanation;
};

// The sheet as a window shows it: the stored secret and the account names come from the window's secret store,
// the recorded jobs from its settings.
BulkDeleteSheet* makeBulkDeleteSheet(RootView& root, BulkDeleteScope scope, std::shared_ptr<B2Session> session,
                                     std::function<void()> finished, QWidget* parent);
