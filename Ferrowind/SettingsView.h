#pragma once

#include "Ferrowind/KeySyncSwitch.h"

#include <QPointer>
#include <QWidget>

class ActivityLog;
class AppContext;
class DownloadDestination;
class Keychain;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class RemoveSharedKeysSheet;
class Settings;
class SettingsSync;

// The stored settings this window edits; an absent value reads as its default.
inline const QString kRecordWholeFileChecksumKey = QStringLiteral("recordWholeFileChecksum"); // true: turned off
inline const QString kExistingFilePolicyKey = QStringLiteral("existingFilePolicy");

// The Settings window: integrity, downloads, costs and key sync. Each control writes its setting only when the
// user changes it, and follows changes made elsewhere; there is nothing to apply or save.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    struct Services {
        Settings& settings;
        DownloadDestination& destination;
        Keychain& keychain;
        AppContext& context;
        ActivityLog& log;
        SettingsSync* sync = nullptr;
    };

    explicit SettingsView(Services services, QWidget* parent = nullptr);
    ~SettingsView() override;

    KeySyncSwitch& keySync() { return m_keySync; }

    QCheckBox* checksumToggle() const { return m_checksum; }
    QLabel* costNote() const { return m_costNote; }
    QWidget* checksumWarning() const { return m_checksumWarning; }
    QLabel* folderLabel() const { return m_folder; }
    QPushButton* changeFolderButton() const { return m_changeFolder; }
    QComboBox* policyPicker() const { return m_policy; }
    QLineEdit* rateField() const { return m_rate; }
    QCheckBox* syncToggle() const { return m_sync; }
    QLabel* syncErrorLabel() const { return m_syncErrorText; }
    QWidget* remainingRow() const { return m_remainingRow; }
    QLabel* remainingLabel() const { return m_remainingLabel; }
    QPushButton* removeSharedButton() const { return m_removeShared; }
    // The open add or stop dialog, or the remove sheet, if any.
    QMessageBox* addDialog() const;
    QMessageBox* stopDialog() const;
    RemoveSharedKeysSheet* removeSheet() const;

    // The rate as this window shows it: two fraction digits in the given locale.
    static QString rateText(double rate, const QLocale& locale);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshStored();
    void refreshFolder();
    void refreshSync();
    void fitHeight();
    void commitRate();
    void syncToggled(bool on);
    void openAddDialog();
    void openStopDialog();
    void openRemoveSheet();

    Services m_services;
    KeySyncSwitch m_keySync;
    QCheckBox* m_checksum = nullptr;
    QLabel* m_costNote = nullptr;
    QWidget* m_checksumWarning = nullptr;
    QLabel* m_folder = nullptr;
    QPushButton* m_changeFolder = nullptr;
    QComboBox* m_policy = nullptr;
    QLineEdit* m_rate = nullptr;
    QCheckBox* m_sync = nullptr;
    QWidget* m_syncError = nullptr;
    QLabel* m_syncErrorText = nullptr;
    QWidget* m_remainingRow = nullptr;
    QLabel* m_remainingLabel = nullptr;
    QPushButton* m_removeShared = nullptr;
    QPointer<QMessageBox> m_addDialog;
    QPointer<QMessageBox> m_stopDialog;
    QPointer<RemoveSharedKeysSheet> m_removeSheet;
};
