#pragma once

#include "Ferrowind/EditableRules.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2BucketUpdate.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

#include <map>
#include <optional>
#include <string>
#include <vector>

// The bucket editor's working copy of one bucket's settings, without any widget: filled from the bucket as
// loaded, edited by the sheet's sections, checked by the Save test and turned into the one update Save sends.
class BucketEditorState {
public:
    struct InfoPair {
        QUuid id = QUuid::createUuid();
        QString key;
        QString value;
        friend bool operator==(const InfoPair&, const InfoPair&) = default;
    };
    // How a list field of a CORS rule is set: to nothing, to everything ("*"), or to the entries typed.
    enum class Choice { none, any, list };
    using Mode = nuvelo::B2DefaultRetention::Mode;
    using Unit = nuvelo::B2DefaultRetention::Unit;

    explicit BucketEditorState(nuvelo::B2Bucket bucket);

    const nuvelo::B2Bucket& bucket() const { return m_bucket; }

    // ---- the working copy ----
    bool isPublic = false;
    std::vector<InfoPair> info;
    std::vector<EditableLifecycleRule> rules;
    std::optional<QUuid> editingRule;
    QMap<QString, QString> rememberedText;
    std::optional<EditableLifecycleRule> ruleBeforeEditing;
    bool ruleIsNew = false;
    std::vector<EditableCORSRule> cors;
    bool editingInfo = false;
    std::optional<std::vector<InfoPair>> infoBeforeEditing;
    std::optional<QUuid> editingCORS;
    std::optional<EditableCORSRule> corsBeforeEditing;
    bool corsIsNew = false;
    bool enablingLock = false;
    bool confirmingLock = false;
    std::optional<Mode> retentionMode;
    QString retentionDuration;
    Unit retentionUnit = Unit::days;
    QString complianceConfirmation;
    bool enablingEncryption = false;

    // ---- access ----
    bool showsPublicWarning() const { return isPublic && !m_bucket.bucketType.isPublic(); }

    // One editor at a time (info, a lifecycle rule or a CORS rule): they share the sheet's one Done.
    bool editorOpen() const { return editingInfo || editingRule || editingCORS; }

    // ---- bucket info ----
    void beginInfoEdit();
    void addInfoEntry();
    void removeInfoEntry(const QUuid& id);
    void cancelInfoEdit();
    void finishInfoEdit();
    // Rows in order, blank keys left out, keys and values as typed, the later of equal keys winning.
    std::map<std::string, std::string> infoDictionary() const;

    // ---- lifecycle rules ----
    EditableLifecycleRule* rule(const QUuid& id);
    bool canAddRule() const;
    void addRule();
    void editRule(const QUuid& id);
    void removeRule(const QUuid& id);
    void cancelRuleEdit();
    void finishRuleEdit();
    bool canFinishRule() const;
    // A day row shows "After" while its field holds text, or once the user chose "After" on it.
    bool dayRowShowsAfter(const QUuid& ruleID, const QString& label, const QString& field) const;
    void chooseNever(const QUuid& ruleID, const QString& label, QString& field);
    void chooseAfter(const QUuid& ruleID, const QString& label, QString& field);

    // ---- CORS rules ----
    EditableCORSRule* corsRule(const QUuid& id);
    bool canAddCORSRule() const;
    void addCORSRule();
    void editCORSRule(const QUuid& id);
    void removeCORSRule(const QUuid& id);
    void cancelCORSEdit();
    void finishCORSEdit();
    bool canFinishCORS() const;
    std::optional<QString> corsRuleSetProblem() const;
    // The choice a list row shows for its text; header rows (`hasNone`) read an empty text as None.
    Choice shownChoice(const QUuid& ruleID, const QString& label, const QString& text, bool hasNone) const;
    void pickChoice(const QUuid& ruleID, const QString& label, QString& text, Choice choice, bool hasNone);

    // ---- Object Lock and encryption ----
    bool lockIsOnOrEnabling() const;
    bool lockIsUnreadable() const;
    bool showsLockLifecycleWarning() const { return lockIsOnOrEnabling() && !m_bucket.lifecycleRules.empty(); }
    // B2 reports a bucket without default encryption as mode "none": that is no mode, not a mode that is on.
    bool encryptionIsOn() const;
    std::optional<QString> retentionProblem() const;
    // None when the default retention is unchanged (nothing is sent).
    std::optional<nuvelo::B2RetentionUpdate> retentionUpdate() const;

    // ---- save ----
    // Whether Save is enabled, by the checks in their order.
    bool canSave(bool modelIsWorking) const;
    nuvelo::B2BucketUpdate saveArguments() const;

    // The key of a row's text in rememberedText: the rule's identifier in capitals, "-", the row's label.
    static QString rowKey(const QUuid& ruleID, const QString& label);

private:
    void forgetPicks(const QUuid& ruleID);

    nuvelo::B2Bucket m_bucket;
    QSet<QString> m_picked; // rows on which the user chose "After" or a list while the field is empty
};
