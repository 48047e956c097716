#pragma once

#include "BackgroundTask.h"
#include "ReplicationWizard.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QColor>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppContext;
class B2Session;
class KeyStore;
class QFormLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class RootView;

// The replication wizard's window: title and step indicator, the page of the current step, and the footer with
// Cancel, Back and the primary button with the reason it is disabled. It loads the destination account's session
// and buckets, turns the wizard's choices into a plan, checks it, and starts the set-up run, which outlives the
// sheet: a run that ends with a job still asks the main window to show it.
class ReplicationSheet : public QDialog {
    Q_OBJECT

public:
    using DestinationChoice = ReplicationDestinationChoice;

    struct Inputs {
        std::shared_ptr<B2Session> session; // its account is the source account
        KeyStore& store;
        AppContext& context;
        std::vector<nuvelo::B2Bucket> buckets; // this account's, offered on "Which bucket"
        std::optional<std::int64_t> knownFileCount;
        // Reads the account's bucket list again; called when a set-up ends, open sheet or not.
        std::function<void()> reloadBuckets = {};
    };

    ReplicationSheet(Inputs inputs, std::shared_ptr<ReplicationWizardState> wizard, QWidget* parent = nullptr);
    ~ReplicationSheet() override;

    // ---- Destination names and order ----
    // The first rule a typed new bucket name breaks, or none.
    static std::optional<QString> newBucketNameProblem(const QString& name);
    // The text for a typed name that the account already has (compared without regard to case), or none.
    static std::optional<QString> duplicateBucketProblem(const QString& name,
                                                         const std::vector<nuvelo::B2Bucket>& buckets);
    // The chosen destination bucket's name (a new one trimmed), or none.
    static std::optional<QString> destinationName(const DestinationChoice& choice, const QString& newBucketName,
                                                  const std::vector<nuvelo::B2Bucket>& buckets);
    // By name in the file manager's order; names that compare the same keep their order.
    static void sortBucketsByName(std::vector<nuvelo::B2Bucket>& buckets);

    // ---- What the sheet derives from the wizard (`session` is the sheet's own) ----
    static std::optional<ReplicationDestination> destination(const ReplicationWizardState& wizard);
    static std::optional<ReplicationPlan> plan(const ReplicationWizardState& wizard, const B2Session& session);
    static std::optional<QString> planProblem(const ReplicationWizardState& wizard, const B2Session& session);
    static std::optional<QString> destinationBlocker(const ReplicationWizardState& wizard, const B2Session& session);
    static std::optional<QString> continueBlocker(const ReplicationWizardState& wizard, const B2Session& session);
    static QString continueHelp(const ReplicationWizardState& wizard);
    static QString primaryLabel(const ReplicationWizardState& wizard);

    // ---- Actions ----
    // Fills the wizard's accounts and first destination account from the key store, then loads the destination.
    void prepareWizard();
    // Loads the destination account's session and buckets; a load that a newer one superseded writes nothing.
    void loadDestination();
    void goBack();
    void goForward();
    void start();

    // ---- For the window and tests ----
    ReplicationWizardState& wizard() { return *m_wizard; }
    const std::shared_ptr<B2Session>& session() const { return m_in.session; }
    QLabel* titleLabel() const { return m_title; }
    ReplicationStepIndicator* indicator() const { return m_indicator; }
    QWidget* page() const;
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* primaryButton() const { return m_primary; }
    QLabel* blockerLabel() const { return m_blocker; }
    QLabel* runErrorLabel() const { return m_runError; }

private:
    void showPage();
    void refresh();

    Inputs m_in;
    std::shared_ptr<ReplicationWizardState> m_wizard;
    quint64 m_destinationGeneration = 0;
    BackgroundTask m_destinationTask{this};
    std::optional<ReplicationStep> m_pageStep;
    std::optional<std::string> m_pageBucketID;

    QLabel* m_title = nullptr;
    ReplicationStepIndicator* m_indicator = nullptr;
    QStackedWidget* m_pages = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_primary = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_blocker = nullptr;
    QLabel* m_runError = nullptr;
};

// What the wizard's pages are drawn with: grouped sections under a plain header with a caption footer, and
// captions in the secondary style or in a colour of their own.
namespace wizardparts {
struct Section {
    QWidget* box = nullptr;      // the framed group
    QFormLayout* form = nullptr; // its rows
    QVBoxLayout* body = nullptr; // the group's column, for lines under the rows
    QLabel* header = nullptr;
    QLabel* footer = nullptr;    // none without a footer
};
// A page that scrolls when its content is taller than the sheet; its column is `content`.
QWidget* scrollingPage(QWidget* page, QVBoxLayout*& content);
// A section appended to `column`: the header, the group, and the footer caption when there is one.
Section section(QVBoxLayout* column, const QString& header, const std::optional<QString>& footer = std::nullopt);
QLabel* caption(const QString& text, QWidget* parent, const std::optional<QColor>& color = std::nullopt);
// A selectable text in the fixed-width font, as key and rule names show.
QLabel* monospaced(const QString& text, QWidget* parent);
// A horizontal divider.
QFrame* divider(QWidget* parent);
// The frame of a window-modal sheet of a fixed size: the header column with the title in bold, a divider, `middle`
// taking the rest, a divider, and the footer column whose first row is Cancel, a flexible space, then `buttons`.
struct SheetFrame {
    QVBoxLayout* header = nullptr;
    QLabel* title = nullptr;
    QHBoxLayout* buttons = nullptr; // after the space
    QPushButton* cancel = nullptr;
    QVBoxLayout* footer = nullptr;
};
SheetFrame sheetFrame(QDialog* sheet, QSize size, QWidget* middle);
void setColor(QLabel* label, const std::optional<QColor>& color);
} // namespace wizardparts

// Where a replication sheet is opened from: a bucket of the bucket list (with the file count the storage audit
// knows for it), or a jobs pane (no bucket, the pane's intent fixed).
struct ReplicationSheetOpening {
    std::optional<nuvelo::B2Bucket> bucket;
    std::optional<ReplicationIntent> paneIntent;
    std::optional<std::int64_t> knownFileCount;

    static ReplicationSheetOpening onBucket(const nuvelo::B2Bucket& bucket, std::optional<std::int64_t> knownFileCount)
    {
        return {bucket, std::nullopt, knownFileCount};
    }
    static ReplicationSheetOpening fromPane(ReplicationIntent intent) { return {std::nullopt, intent, std::nullopt}; }
};

// Opens the replication sheet window-modal on `parent` for the window's session, key store and bucket list; it
// deletes itself when closed. None without a session.
QDialog* openReplicationSheet(RootView& root, const ReplicationSheetOpening& opening, QWidget* parent);
