#pragma once

#include "Cleanup.h"
#include "StorageAudit.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class B2Session;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

// What the clean-up sheet shows and allows, apart from how it is drawn: the groups offered by an audit, the
// plan, the confirmation and the start button's title and state.
class CleanupChoice {
public:
    // `uploadsRefusal`: why the key cannot cancel unfinished uploads; that group is then shown but not offered.
    explicit CleanupChoice(nuvelo::B2Bucket bucket, std::optional<QString> uploadsRefusal = std::nullopt);

    const std::optional<StorageAudit>& audit() const { return m_audit; }
    void setAudit(std::optional<StorageAudit> audit) { m_audit = std::move(audit); }
    const CleanupPlan& plan() const { return m_plan; }
    // Hide markers are never offered, nor unfinished uploads to a key that cannot cancel them: clicking their row
    // does nothing.
    void toggle(CleanupGroup group);
    bool isOffered(CleanupGroup group) const;
    // The tooltip of a row that is not offered.
    QString notOfferedHelp(CleanupGroup group) const;

    std::vector<CleanupGroup> presentGroups() const;
    std::vector<CleanupGroup> offeredGroups() const;
    std::int64_t selectedCount() const;
    std::int64_t selectedBytes() const;
    std::int64_t hiddenCount() const;

    bool accepted = false;
    QString typedName;

    QString startTitle() const;
    bool canStart(bool runnerWorking) const;
    // Counts the included groups among those offered: "3 of 2 selected" would count a group the bucket lacks.
    QString summary() const;
    QString hiddenWarning() const;

    static QString groupTitle(CleanupGroup group);

private:
    nuvelo::B2Bucket m_bucket;
    std::optional<QString> m_uploadsRefusal;
    std::optional<StorageAudit> m_audit;
    CleanupPlan m_plan;
};

// The window-modal sheet in which the user chooses what to remove from one bucket and starts its clean-up. It
// counts the bucket itself when it was given no audit; the clean-up then runs in the background.
class CleanupSheet : public QDialog {
    Q_OBJECT

public:
    CleanupSheet(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                 std::optional<StorageAudit> provided, CleanupStore& store, QWidget* parent = nullptr);
    ~CleanupSheet() override;

    const CleanupChoice& choice() const { return m_choice; }
    const std::optional<QString>& scanError() const { return m_scanError; }
    // For tests and the group rows alike.
    void toggle(CleanupGroup group);
    QPushButton* startButton() const { return m_start; }
    QCheckBox* acceptBox() const { return m_accept; }
    QLineEdit* nameField() const { return m_name; }
    QString bodyText() const; // the body's visible texts, top to bottom

private:
    // The body's pages are built once each (the groups when the audit arrives) and changed in place.
    void rebuildBody();
    void buildGroups();
    void updateGroups();
    void refreshFooter();
    void start();

    nuvelo::B2Bucket m_bucket;
    std::shared_ptr<B2Session> m_session;
    CleanupStore& m_store;
    QPointer<CleanupRunner> m_runner;
    CleanupChoice m_choice;
    std::optional<QString> m_scanError;
    BackgroundTask m_census;

    QStackedWidget* m_body = nullptr;
    QWidget* m_counting = nullptr;
    QWidget* m_nothing = nullptr;
    QWidget* m_failed = nullptr;
    QWidget* m_groupsPage = nullptr;
    QWidget* m_groups = nullptr;
    QLabel* m_summary = nullptr;
    struct GroupWidgets {
        QFrame* row = nullptr;
        QLabel* mark = nullptr; // none for the group never offered
    };
    std::map<CleanupGroup, GroupWidgets> m_groupWidgets;
    QLabel* m_working = nullptr;
    QWidget* m_hiddenBlock = nullptr;
    QLabel* m_hiddenWarning = nullptr;
    QLineEdit* m_name = nullptr;
    QCheckBox* m_accept = nullptr;
    QPushButton* m_start = nullptr;
};
