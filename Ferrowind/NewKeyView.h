/*
 * Declares the dialog that gathers everything needed to create one application key and packs it
 * into a Request. Choices live in plain fields (preset, custom capabilities, chosen bucket IDs,
 * lifetime), while the widget pointers below show them. The state setters change those fields, the
 * derived accessors compute from them what may be created and what the sheet should say, and
 * request() bundles the result. The action members either drive the sheet as a press would or
 * return its parts: the create button, the bucket popover and the multi-bucket confirmation.
 */
#pragma once

#include "Ferrowind/KeyPermissions.h"

#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

class KeysModel;
class QButtonGroup;
class QCheckBox;
class QComboBox;

class QLabel;
class QLineEdit;

class QPushButton;
class QWidget;

// The sheet that creates an application key: a name, a preset or hand-picked capabilities, the buckets it may
// reach, a name prefix and a lifetime. It hands the request to the keys model and closes once the model reports
// no error.
class NewKeyView : public QDialog {
    Q_OBJECT
public:
    // The lifetimes a key can be given. lifetimeLabel and lifetimeSeconds turn each one into its
    // shown text and its duration.
    enum class Lifetime { never, day, week, month, quarter };

    // What a press of Create hands to the keys model. The optional fields are left empty when the
    // user set no prefix or no duration.
    struct Request {
        QString name;
        CapabilitySet capabilities;
        QStringList bucketIDs; // sorted
        std::optional<QString> namePrefix;
        // Optional, so a key can be requested with no expiry at all.
        std::optional<qint64> validDurationInSeconds;
    };

    // The bucket list is taken by value and kept in m_buckets, so later changes to the caller's
    // list do not reach an open sheet.
    NewKeyView(KeysModel& model, std::vector<nuvelo::B2Bucket> buckets, QWidget* parent = nullptr);
    ~NewKeyView() override;

    static QString lifetimeLabel(Lifetime lifetime);
    static std::optional<qint64> lifetimeSeconds(Lifetime lifetime);
    static QString presetLabel(KeyPreset preset);
    static QString presetDescription(KeyPreset preset);

    // ---- state ----
    void setName(const QString& name);
    void setPreset(KeyPreset preset);
    KeyPreset preset() const { return m_preset; }
    void setCustom(const nuvelo::B2Capability& capability, bool on);
    void setBucketChosen(const QString& bucketID, bool chosen);
    void chooseAllBuckets();
    const QSet<QString>& bucketIDs() const { return m_bucketIDs; }
    void setPrefix(const QString& prefix);
    void setLifetime(Lifetime lifetime);

    // ---- derived ----
    CapabilitySet baseCapabilities() const;
    CapabilitySet newKeyCapabilities() const;
    bool canCreate() const;
    QString bucketChooserLabel() const;
    QStringList bucketLabelCandidates() const;
    bool restrictionNoteShown() const;
    QString restrictionNoteText() const;
    QString reachWarning() const; // empty when none
    Request request() const;

    // ---- actions ----
    void pressCreate();
    void openBucketChooser();
    QCheckBox* customCheckbox(const nuvelo::B2Capability& capability) const;
    QPushButton* createButton() const { return m_create; }
    QFrame* bucketPopover() const { return m_popover; }
    QMessageBox* multiBucketConfirmation() const { return m_confirmation; }
    QString errorText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void createKeyAction();

    // Held by reference, so the model must outlive the sheet.
    KeysModel& m_model;
    std::vector<nuvelo::B2Bucket> m_buckets;
    // The sheet opens on the read-only preset unless setPreset changes it.
    KeyPreset m_preset = KeyPreset::readOnly;
    // Capabilities the user ticks by hand, kept apart from the preset's own set.
    CapabilitySet m_custom;
    // Chosen bucket IDs. Being a set, choosing the same bucket twice keeps a single entry, while
    // Request::bucketIDs carries them sorted.
    QSet<QString> m_bucketIDs;
    Lifetime m_lifetime = Lifetime::never;
    bool m_preselected = false;

    QLineEdit* m_name = nullptr;
    QLineEdit* m_prefix = nullptr;
    QComboBox* m_lifetimeBox = nullptr;
    QPushButton* m_chooser = nullptr;
    QLabel* m_chooserText = nullptr;
    QLabel* m_reachWarning = nullptr;
    QWidget* m_reachWarningRow = nullptr;
    QButtonGroup* m_presets = nullptr;
    QLabel* m_presetDescription = nullptr;
    QWidget* m_customGroups = nullptr;
    // Custom capability checkboxes, keyed by a std::string rather than a QString.
    std::map<std::string, QCheckBox*> m_customBoxes;
    QWidget* m_noteRow = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_create = nullptr;
    // A QPointer, so it reads as null once the popover frame has been deleted, and callers must
    // check it before use.
    QPointer<QFrame> m_popover;
    std::map<QString, QCheckBox*> m_bucketBoxes;
    QPushButton* m_allBuckets = nullptr;
    // A QPointer as well, so multiBucketConfirmation() returns null after the message box is gone.
    QPointer<QMessageBox> m_confirmation;
};
