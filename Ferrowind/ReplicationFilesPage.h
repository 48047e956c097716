/*
 * Declares the "Which files" page: radio buttons choose the whole bucket or one folder, and the
 * folder row holds a label for the chosen prefix and a button that opens a
 * ReplicationFolderPicker. A checkbox sits in a separate replication part. The accessors expose
 * these widgets, and refresh keeps them in step with the shared wizard state.
 */
#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class B2Session;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class ReplicationFolderPicker;
class ReplicationWizardState;

// The "Which files" page: the whole bucket or one folder (chosen in the folder picker) and, for a replication,
// whether the files already there are copied too.
class ReplicationFilesPage : public QWidget {
    Q_OBJECT

public:
    ReplicationFilesPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session, ReplicationWizardState& wizard,
                         QWidget* parent = nullptr);
    ~ReplicationFilesPage() override;

    QRadioButton* everythingButton() const { return m_everything; }
    QRadioButton* folderButton() const { return m_folder; }
    QWidget* folderRow() const { return m_folderRow; }
    QLabel* folderLabel() const { return m_prefix; }
    QPushButton* chooseButton() const { return m_choose; }
    QCheckBox* existingFilesToggle() const { return m_existing; }
    ReplicationFolderPicker* picker() const;

private:
    void refresh();

    nuvelo::B2Bucket m_bucket;
    std::shared_ptr<B2Session> m_session;
    // A reference, so the wizard state must outlive this page.
    ReplicationWizardState& m_wizard;
    QRadioButton* m_everything = nullptr;
    QRadioButton* m_folder = nullptr;
    QWidget* m_folderRow = nullptr;
    QLabel* m_prefix = nullptr;
    QPushButton* m_choose = nullptr;
    QWidget* m_replicationPart = nullptr;
    QCheckBox* m_existing = nullptr;
    // A QPointer becomes null once the picker object is destroyed, so a closed and deleted picker
    // is never reached through it.
    QPointer<ReplicationFolderPicker> m_picker;
};
