#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class B2Session;
class FormTextField;
class QComboBox;
class QLabel;
class ReplicationWizardState;

// The "Where to" page: the destination account among the stored accounts, an existing bucket there or a new one
// with its name, and what stands in the way: a refused name, a failed load, what the account's key cannot do,
// and stored keys whose account is not known yet. Picking another account empties the bucket choice at once and
// loads that account again through `reloadDestination`.
class ReplicationDestinationPage : public QWidget {
    Q_OBJECT

public:
    ReplicationDestinationPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session,
                               ReplicationWizardState& wizard, std::function<void()> reloadDestination,
                               QWidget* parent = nullptr);

    // The texts the page derives from the wizard.
    static std::optional<QString> nameProblem(const ReplicationWizardState& wizard);
    static std::optional<QString> keyWarning(const ReplicationWizardState& wizard);
    static QString unknownKeysNote(int count);
    QString suggestedName() const;

    // ---- Actions, as the controls run them ----
    void chooseAccount(const QString& accountID);
    void chooseBucket(int index);

    QComboBox* accountPicker() const { return m_account; }
    QLabel* accountDescription() const { return m_accountNote; }
    QComboBox* bucketPicker() const { return m_bucket; }
    QLabel* bucketDescription() const { return m_bucketNote; }
    FormTextField* nameField() const { return m_name; }
    QLabel* nameProblemLabel() const { return m_nameProblem; }
    QLabel* errorLabel() const { return m_error; }
    QLabel* warningLabel() const { return m_warning; }
    QLabel* unknownKeysLabel() const { return m_unknownKeys; }

private:
    // The pickers' lists are filled only when the lists they show change; a keystroke in the name only redraws.
    void fillAccounts();
    void fillBuckets();
    void refresh();
    QWidget* withNote(QWidget* control, QLabel*& note);

    nuvelo::B2Bucket m_source;
    std::shared_ptr<B2Session> m_session;
    ReplicationWizardState& m_wizard;
    std::function<void()> m_reload;
    bool m_syncing = false;
    int m_offered = 0; // buckets the picker offers besides its own two options
    std::optional<QString> m_shownAccountID; // none: pick again
    std::optional<QString> m_shownTag;       // the bucket picker's chosen option; none: pick again

    QComboBox* m_account = nullptr;
    QLabel* m_accountNote = nullptr;
    QComboBox* m_bucket = nullptr;
    QLabel* m_bucketNote = nullptr;
    FormTextField* m_name = nullptr;
    QLabel* m_nameProblem = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_warning = nullptr;
    QLabel* m_unknownKeys = nullptr;
};
