#pragma once

#include "Ferrowind/BucketEditorState.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class BucketsModel;
class QButtonGroup;
class QCheckBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

// The first of B2's bucket-name rules the name breaks, or none (an empty name is no error, it only keeps
// "Create Bucket" disabled).
std::optional<QString> validateBucketName(const QString& name);

// The sheet in which the user creates a bucket: name, access and Object Lock. It creates through the model and
// closes when the model reports no error; a refusal keeps it open with the model's explanation.
class NewBucketView : public QDialog {
    Q_OBJECT

public:
    NewBucketView(BucketsModel& model, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return m_name; }
    QRadioButton* publicChoice() const { return m_public; }
    QCheckBox* lockToggle() const { return m_lock; }
    QPushButton* createButton() const { return m_create; }
    QLabel* footer() const { return m_footer; }
    QLabel* errorLabel() const { return m_error; }
    QLabel* publicWarning() const { return m_publicWarning; }
    QLabel* lockWarning() const { return m_lockWarning; }

    void create();

private:
    void refresh();

    BucketsModel& m_model;
    QLineEdit* m_name = nullptr;
    QRadioButton* m_public = nullptr;
    QCheckBox* m_lock = nullptr;
    QPushButton* m_create = nullptr;
    QLabel* m_footer = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_publicWarning = nullptr;
    QLabel* m_lockWarning = nullptr;
};

// The bucket editor: a working copy of one bucket's settings in seven sections, saved in one update that B2
// accepts only while the bucket is at the revision the editor loaded.
class EditBucketView : public QDialog {
    Q_OBJECT

public:
    EditBucketView(BucketsModel& model, nuvelo::B2Bucket bucket, std::function<void()> onReplicate,
                   QWidget* parent = nullptr);

    BucketEditorState& state() { return m_state; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* bottomLabel() const { return m_bottom; }
    // The button of a section (or of the open inline editor) with this text, for tests and shortcuts.
    QPushButton* button(const QString& text) const;

    void save();
    // Asks before Object Lock is requested (the alert's destructive button sets it).
    void confirmObjectLock();

private:
    struct Section {
        QGroupBox* box = nullptr;
        QVBoxLayout* layout = nullptr;
        QWidget* content = nullptr;
        QLabel* footer = nullptr;
    };

    Section makeSection(const QString& title, QVBoxLayout* into);
    QFormLayout* freshContent(Section& section);
    void rebuild();
    void rebuildSoon();
    // A closed rule: its texts, then "Edit" and "Remove" (disabled with the row while another rule is open).
    void addSummaryRow(QFormLayout* form, QVBoxLayout* texts, bool enabled, std::function<void()> edit,
                       std::function<void()> remove);
    // The row that ends an inline editor: "Remove Rule" (when given), then "Cancel" and "Done", the default.
    void addEditorButtons(QFormLayout* form, std::function<void()> remove, std::function<void()> cancel,
                          std::function<void()> done);
    void buildAccess();
    void buildInfo();
    void buildLifecycle();
    void buildCORS();
    void buildObjectLock();
    void buildEncryption();
    void buildReplication();
    QWidget* lifecycleEditor(EditableLifecycleRule& rule);
    QWidget* corsEditor(EditableCORSRule& rule);
    QWidget* choiceRow(const QUuid& ruleID, const QString& label, QString EditableCORSRule::*field, bool hasNone,
                       const QString& anyTitle, const QString& listTitle, const QString& placeholder,
                       const QString& caption);
    // Texts, enabled states and the default button that follow every keystroke.
    void refresh();
    bool allows(const char* capability) const;

    BucketsModel& m_model;
    BucketEditorState m_state;
    std::function<void()> m_onReplicate;
    Section m_access;
    Section m_info;
    Section m_lifecycle;
    Section m_cors;
    Section m_lock;
    Section m_encryption;
    Section m_replication;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_bottom = nullptr;
    QPointer<QPushButton> m_inlineDone;
    QPointer<QLabel> m_ruleStatus;
    QPointer<QLabel> m_corsSummary;
    QPointer<QLabel> m_corsProblem;
    QPointer<QLabel> m_publicWarning;
};
