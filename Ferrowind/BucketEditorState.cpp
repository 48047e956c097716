/*
 * Holds the bucket editor's working copy and the rules for changing it. The constructor copies the
 * loaded bucket into editable fields. The info, lifecycle and CORS sections each keep a snapshot
 * to restore on cancel, and editorOpen lets only one of them be open at a time. canSave and
 * saveArguments turn the copy back into one update. Row state is keyed by rowKey: rememberedText
 * keeps typed text across choices, and m_picked marks rows whose chosen "After" or list must
 * survive an empty field. Closing a rule's editor clears its picks.
 */
#include "BucketEditorState.h"

#include <algorithm>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Spaces and line breaks, as the choice rows read their text.
QString trimmedWhitespace(const QString& text)
{
    return text.trimmed();
}

} // namespace

BucketEditorState::BucketEditorState(nuvelo::B2Bucket bucket) : m_bucket(std::move(bucket))
{
    // Starts from the loaded type, so showsPublicWarning stays false and saveArguments sends no
    // type until the user toggles it.
    isPublic = m_bucket.bucketType.isPublic();
    // std::map keeps its keys in byte order, which for UTF-8 is the order of the code points.
    for (const auto& [key, value] : m_bucket.bucketInfo)
        info.push_back(InfoPair{QUuid::createUuid(), q(key), q(value)});
    for (const auto& rule : m_bucket.lifecycleRules)
        rules.emplace_back(QUuid::createUuid(), rule);
    for (const auto& rule : m_bucket.corsRules)
        cors.emplace_back(QUuid::createUuid(), rule);
    // Only a readable lock setting with a default retention fills the retention fields; otherwise
    // retentionMode stays empty, which means no default retention.
    if (m_bucket.fileLock && m_bucket.fileLock->value() && m_bucket.fileLock->value()->defaultRetention) {
        const auto& retention = *m_bucket.fileLock->value()->defaultRetention;
        retentionMode = retention.mode;
        if (retention.period) {
            retentionDuration = QString::number(retention.period->duration);
            // Any unit other than "years" is shown as days; retentionUpdate compares against the
            // bucket's own unit string, so an unrecognised unit still counts as a change.
            retentionUnit = retention.period->unit == "years" ? Unit::years : Unit::days;
        }
    }
}

QString BucketEditorState::rowKey(const QUuid& ruleID, const QString& label)
{
    // For a label "Origins" this gives the upper-case identifier, "-" and "Origins"; an empty
    // label leaves the identifier and "-", the prefix forgetPicks matches.
    return ruleID.toString(QUuid::WithoutBraces).toUpper() + u'-' + label;
}

// ---- bucket info ----

void BucketEditorState::beginInfoEdit()
{
    // All editors share one Done, so this does nothing while any of them is open.
    if (editorOpen())
        return;
    // The snapshot is taken before the blank row is added, so cancelling the edit of an empty list
    // restores the empty list.
    infoBeforeEditing = info;
    if (info.empty())
        info.push_back(InfoPair{});
    editingInfo = true;
}

void BucketEditorState::addInfoEntry()
{
    info.push_back(InfoPair{});
}

void BucketEditorState::removeInfoEntry(const QUuid& id)
{
    // An unknown id removes nothing.
    std::erase_if(info, [&](const InfoPair& pair) { return pair.id == id; });
}

void BucketEditorState::cancelInfoEdit()
{
    // With no snapshot, info is kept as it stands.
    if (infoBeforeEditing)
        info = *infoBeforeEditing;
    infoBeforeEditing.reset();
    editingInfo = false;
}

void BucketEditorState::finishInfoEdit()
{
    // A row whose key is blank after trimming is dropped together with any value typed beside it.
    std::erase_if(info, [](const InfoPair& pair) { return trimmedSpacesAndTabs(pair.key).isEmpty(); });
    infoBeforeEditing.reset();
    editingInfo = false;
}

std::map<std::string, std::string> BucketEditorState::infoDictionary() const
{
    std::map<std::string, std::string> out;
    for (const auto& pair : info)
        if (!trimmedSpacesAndTabs(pair.key).isEmpty())
            out[pair.key.toStdString()] = pair.value.toStdString();
    return out;
}

// ---- lifecycle rules ----

EditableLifecycleRule* BucketEditorState::rule(const QUuid& id)
{
    // This is a linear search by id. Any later insert into or erase from rules makes the returned
    // pointer invalid.
    const auto found = std::ranges::find(rules, id, &EditableLifecycleRule::id);
    return found == rules.end() ? nullptr : &*found;
}

bool BucketEditorState::canAddRule() const
{
    // Adding stops at maxLifecycleRules rules, and also while any editor is open.
    return rules.size() < static_cast<std::size_t>(maxLifecycleRules) && !editorOpen();
}

void BucketEditorState::addRule()
{
    if (editorOpen())
        return;
    // The new rule opens in the editor at once. ruleIsNew makes cancel remove it instead of
    // restoring a snapshot, which is why none is kept.
    rules.emplace_back(QUuid::createUuid());
    ruleBeforeEditing.reset();
    ruleIsNew = true;
    editingRule = rules.back().id;
}

void BucketEditorState::editRule(const QUuid& id)
{
    if (editorOpen())
        return;
    // An unknown id leaves no editor open.
    if (const EditableLifecycleRule* found = rule(id)) {
        ruleBeforeEditing = *found;
        ruleIsNew = false;
        editingRule = id;
    }
}

void BucketEditorState::removeRule(const QUuid& id)
{
    std::erase_if(rules, [&](const EditableLifecycleRule& r) { return r.id == id; });
    // Removing the rule being edited closes its editor with the same cleanup as finishRuleEdit;
    // removing another rule leaves the open editor alone.
    if (editingRule == id) {
        forgetPicks(id);
        editingRule.reset();
        ruleBeforeEditing.reset();
        ruleIsNew = false;
    }
}

void BucketEditorState::cancelRuleEdit()
{
    // A new rule is removed on cancel. An existing rule gets its snapshot back, found again by id
    // because the vector may have changed since the edit began.
    if (ruleIsNew && editingRule) {
        const QUuid id = *editingRule;
        std::erase_if(rules, [&](const EditableLifecycleRule& r) { return r.id == id; });
    } else if (ruleBeforeEditing) {
        if (EditableLifecycleRule* found = rule(ruleBeforeEditing->id))
            *found = *ruleBeforeEditing;
    }
    // Closing runs last, so the rule's picks are cleared in both cases.
    finishRuleEdit();
}

void BucketEditorState::finishRuleEdit()
{
    // Without its picks, a reopened rule shows Never on rows with empty fields; rememberedText is
    // kept, so choosing After again brings back the text.
    if (editingRule)
        forgetPicks(*editingRule);
    editingRule.reset();
    ruleBeforeEditing.reset();
    ruleIsNew = false;
}

bool BucketEditorState::canFinishRule() const
{
    if (!editingRule)
        return false;
    const auto found = std::ranges::find(rules, *editingRule, &EditableLifecycleRule::id);
    // Done needs the rule to still exist, to show no problem and to set at least one day count.
    return found != rules.end() && !found->problem() && found->setsAnyDays();
}

bool BucketEditorState::dayRowShowsAfter(const QUuid& ruleID, const QString& label, const QString& field) const
{
    // For example, an empty field shows Never until chooseAfter adds its key, and then shows After
    // while the field is still empty.
    return !trimmedSpacesAndTabs(field).isEmpty() || m_picked.contains(rowKey(ruleID, label));
}

void BucketEditorState::chooseNever(const QUuid& ruleID, const QString& label, QString& field)
{
    const QString key = rowKey(ruleID, label);
    // The text is saved before clearing so chooseAfter can restore it; dropping the pick makes the
    // now-empty field read as Never.
    rememberedText.insert(key, field);
    field.clear();
    m_picked.remove(key);
}

void BucketEditorState::chooseAfter(const QUuid& ruleID, const QString& label, QString& field)
{
    const QString key = rowKey(ruleID, label);
    // Restores the last text saved for this row, which is empty if none was saved.
    field = rememberedText.value(key);
    m_picked.insert(key);
}

void BucketEditorState::forgetPicks(const QUuid& ruleID)
{
    // Every row key of this rule starts with the identifier followed by "-", and no other rule's
    // key does.
    const QString prefix = rowKey(ruleID, QString());
    m_picked.removeIf([&](const QString& key) { return key.startsWith(prefix); });
}

// ---- CORS rules ----

EditableCORSRule* BucketEditorState::corsRule(const QUuid& id)
{
    const auto found = std::ranges::find(cors, id, &EditableCORSRule::id);
    return found == cors.end() ? nullptr : &*found;
}

bool BucketEditorState::canAddCORSRule() const
{
    // The CORS limit comes from the B2 limits, and adding is also blocked while any editor is
    // open.
    return cors.size() < nuvelo::B2CORSLimits::maxRules && !editorOpen();
}

void BucketEditorState::addCORSRule()
{
    if (editorOpen())
        return;
    // Works like addRule: the rule opens at once, and corsIsNew makes cancel remove it.
    cors.emplace_back(QUuid::createUuid());
    corsBeforeEditing.reset();
    corsIsNew = true;
    editingCORS = cors.back().id;
}

void BucketEditorState::editCORSRule(const QUuid& id)
{
    if (editorOpen())
        return;
    if (const EditableCORSRule* found = corsRule(id)) {
        corsBeforeEditing = *found;
        corsIsNew = false;
        editingCORS = id;
    }
}

void BucketEditorState::removeCORSRule(const QUuid& id)
{
    std::erase_if(cors, [&](const EditableCORSRule& r) { return r.id == id; });
    // finishCORSEdit does the same cleanup that removeRule does inline.
    if (editingCORS == id)
        finishCORSEdit();
}

void BucketEditorState::cancelCORSEdit()
{
    // This mirrors cancelRuleEdit: a new rule is removed, an existing one is restored by id from
    // its snapshot.
    if (corsIsNew && editingCORS) {
        const QUuid id = *editingCORS;
        std::erase_if(cors, [&](const EditableCORSRule& r) { return r.id == id; });
    } else if (corsBeforeEditing) {
        if (EditableCORSRule* found = corsRule(corsBeforeEditing->id))
            *found = *corsBeforeEditing;
    }
    finishCORSEdit();
}

void BucketEditorState::finishCORSEdit()
{
    if (editingCORS)
        forgetPicks(*editingCORS);
    editingCORS.reset();
    corsBeforeEditing.reset();
    corsIsNew = false;
}

bool BucketEditorState::canFinishCORS() const
{
    if (!editingCORS)
        return false;
    const auto found = std::ranges::find(cors, *editingCORS, &EditableCORSRule::id);
    // Done needs the rule to exist, to show no problem and not to be blank.
    return found != cors.end() && !found->problem() && !found->isBlank();
}

std::optional<QString> BucketEditorState::corsRuleSetProblem() const
{
    // The whole set, including the rule being edited, is converted and checked together, so a
    // problem between rules shows even when each rule is valid on its own.
    std::vector<nuvelo::B2CORSRule> converted;
    for (const auto& rule : cors)
        converted.push_back(rule.b2Rule());
    if (const auto message = nuvelo::B2CORSRule::ruleSetMessage(converted))
        return q(*message);
    return std::nullopt;
}

BucketEditorState::Choice BucketEditorState::shownChoice(const QUuid& ruleID, const QString& label, const QString& text,
                                                         bool hasNone) const
{
    const QString trimmed = trimmedWhitespace(text);
    // "*" is tested before None, so it reads as Any whether or not the row has a None choice.
    if (trimmed == QStringLiteral("*"))
        return Choice::any;
    // Example: a header row with empty text reads None, but after pickChoice(list) adds its key,
    // the same empty text reads as a list.
    if (hasNone && trimmed.isEmpty() && !m_picked.contains(rowKey(ruleID, label)))
        return Choice::none;
    return Choice::list;
}

void BucketEditorState::pickChoice(const QUuid& ruleID, const QString& label, QString& text, Choice choice,
                                   bool hasNone)
{
    const QString key = rowKey(ruleID, label);
    // Only text shown as a list is remembered, so switching from Any or None never overwrites the
    // typed entries with "*" or nothing.
    if (shownChoice(ruleID, label, text, hasNone) == Choice::list)
        rememberedText.insert(key, text);
    switch (choice) {
    case Choice::none:
        text.clear();
        m_picked.remove(key);
        break;
    case Choice::any:
        text = QStringLiteral("*");
        m_picked.remove(key);
        break;
    case Choice::list:
        // Example: from "a.com" pick Any, so the text becomes "*", then pick list, and "a.com"
        // comes back from rememberedText.
        text = rememberedText.value(key);
        m_picked.insert(key);
        break;
    }
}

// ---- Object Lock ----

bool BucketEditorState::lockIsUnreadable() const
{
    return m_bucket.fileLock && m_bucket.fileLock->isNotAuthorized();
}

bool BucketEditorState::lockIsOnOrEnabling() const
{
    if (enablingLock)
        return true;
    // A pending enable counts as on before the bucket's own lock state is read.
    return m_bucket.fileLock && m_bucket.fileLock->value() && m_bucket.fileLock->value()->isFileLockEnabled;
}

bool BucketEditorState::encryptionIsOn() const
{
    const auto& encryption = m_bucket.defaultEncryption;
    if (!encryption || !encryption->value() || !encryption->value()->mode)
        return false;
    // The comparison ignores case, so "NONE" also reads as off.
    return QString::fromStdString(*encryption->value()->mode).compare(QStringLiteral("none"), Qt::CaseInsensitive) != 0;
}

std::optional<QString> BucketEditorState::retentionProblem() const
{
    // With no mode chosen there is nothing to check.
    if (!retentionMode)
        return std::nullopt;
    if (trimmedSpacesAndTabs(retentionDuration).isEmpty())
        return QStringLiteral("A retention mode needs a period.");
    const auto period = wholeNumber(retentionDuration);
    if (!period || *period < 1)
        return QStringLiteral("A period is a whole number of ")
            + (retentionUnit == Unit::years ? QStringLiteral("years") : QStringLiteral("days")) + u'.';
    // The typed name must equal the bucket name exactly, case included, after trimming spaces and
    // tabs.
    if (retentionMode == Mode::compliance
        && trimmedSpacesAndTabs(complianceConfirmation) != q(m_bucket.bucketName))
        return QStringLiteral("Type the bucket's name to confirm compliance mode.");
    return std::nullopt;
}

std::optional<nuvelo::B2RetentionUpdate> BucketEditorState::retentionUpdate() const
{
    // Unit strings other than "days" and "years" map to unrecognised, so they never equal the
    // chosen unit and always send the wanted value.
    enum class CurrentUnit { days, years, unrecognised };
    std::optional<Mode> currentMode;
    std::optional<std::pair<std::int64_t, CurrentUnit>> currentPeriod;
    if (m_bucket.fileLock && m_bucket.fileLock->value() && m_bucket.fileLock->value()->defaultRetention) {
        const auto& retention = *m_bucket.fileLock->value()->defaultRetention;
        currentMode = retention.mode;
        if (retention.period) {
            const std::string& unit = retention.period->unit;
            currentPeriod = {retention.period->duration, unit == "days"    ? CurrentUnit::days
                                                         : unit == "years" ? CurrentUnit::years
                                                                           : CurrentUnit::unrecognised};
        }
    }
    // With no mode chosen, none is sent only to clear a retention the bucket has; otherwise
    // nothing is sent.
    if (!retentionMode) {
        if (!currentMode)
            return std::nullopt;
        return nuvelo::B2RetentionUpdate::none;
    }
    const auto period = wholeNumber(retentionDuration);
    // An invalid period sends nothing; retentionProblem already blocks Save for it.
    if (!period || *period < 1)
        return std::nullopt;
    const nuvelo::B2RetentionUpdate wanted(*retentionMode, *period, retentionUnit);
    // Example: a bucket with a 30-day period in the same mode and a chosen 30 days sends nothing,
    // while 1 year, 31 days or another mode sends wanted.
    if (!currentMode || *currentMode != *retentionMode || !currentPeriod)
        return wanted;
    if (currentPeriod->first != *period)
        return wanted;
    const CurrentUnit unit = retentionUnit == Unit::years ? CurrentUnit::years : CurrentUnit::days;
    if (currentPeriod->second != unit)
        return wanted;
    return std::nullopt;
}

// ---- save ----

bool BucketEditorState::canSave(bool modelIsWorking) const
{
    // Checks run cheapest first and stop at the first failure.
    if (modelIsWorking)
        return false;
    if (lifecycleRulesProblem(rules))
        return false;
    if (std::ranges::any_of(rules, [](const EditableLifecycleRule& r) { return !r.setsAnyDays(); }))
        return false;
    // A rule that shows a problem never reaches B2, a valid day count beside it notwithstanding.
    if (std::ranges::any_of(rules, [](const EditableLifecycleRule& r) { return r.problem().has_value(); }))
        return false;
    if (corsRuleSetProblem())
        return false;
    // Each CORS rule needs a name, an origin, an operation and a max age, and must pass its own
    // validation.
    for (const auto& rule : cors) {
        if (trimmedSpacesAndTabs(rule.name).isEmpty() || EditableCORSRule::entries(rule.origins).isEmpty()
            || rule.operations.empty() || !rule.maxAgeSeconds() || rule.b2Rule().validationMessage())
            return false;
    }
    return !retentionProblem();
}

nuvelo::B2BucketUpdate BucketEditorState::saveArguments() const
{
    nuvelo::B2BucketUpdate update;
    // Only a changed access choice is sent: a snapshot, restricted or shared bucket keeps its type otherwise.
    if (isPublic != m_bucket.bucketType.isPublic())
        update.bucketType = isPublic ? nuvelo::B2BucketType::allPublic : nuvelo::B2BucketType::allPrivate;
    // Info, lifecycle and CORS lists are always sent in full, even when unchanged or empty.
    update.bucketInfo = infoDictionary();
    std::vector<nuvelo::B2LifecycleRule> lifecycle;
    for (const auto& rule : rules)
        lifecycle.push_back(rule.b2Rule());
    update.lifecycleRules = lifecycle;
    std::vector<nuvelo::B2CORSRule> corsRules;
    for (const auto& rule : cors)
        corsRules.push_back(rule.b2Rule());
    update.corsRules = corsRules;
    // The lock is only ever sent to be turned on.
    if (enablingLock)
        update.fileLockEnabled = true;
    update.defaultRetention = retentionUpdate();
    // Encryption is only sent to turn on SSE-B2.
    if (enablingEncryption)
        update.defaultServerSideEncryption = nuvelo::B2EncryptionUpdate::sseB2;
    return update;
}
