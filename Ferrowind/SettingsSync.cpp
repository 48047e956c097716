/*
 * Keeps the synced settings and the shared key-value store in step. pull copies the store's values
 * into Settings and push copies stored settings into the store, while the two observers rerun them
 * when either side changes. Plain values are compared through sameValue, so a text read back from
 * the file does not count as a change. Map values are merged entry by entry instead of replaced. A
 * pull's writes raise Settings::changed, which reaches push only through a queued connection, so a
 * pull always finishes before anything is pushed back.
 */
#include "SettingsSync.h"

#include "ActivityLog.h"
#include "AppContext.h"
#include "CloudKeyValueStore.h"
#include "Keychain.h"
#include "Settings.h"

#include <QVariantMap>

#include <optional>

namespace {

// Converts to the QVariantMap form that Settings and the store hold; each text entry becomes a
// QVariant holding a QString.
QVariantMap toVariantMap(const QMap<QString, QString>& map)
{
    QVariantMap result;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

// Equal values. The settings file keeps numbers and booleans as text once read back, so a text equals the
// number or boolean it spells.
bool sameValue(const QVariant& a, const QVariant& b)
{
    // Variants of the same type and value match without any conversion.
    if (a == b)
        return true;
    // Example: the text "2.5" read back from the file equals the double 2.5, since both give the
    // text "2.5". Two non-text values of different types never match.
    if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString)
        return a.toString() == b.toString();
    return false;
}

} // namespace

SettingsSync::SettingsSync(Settings& settings, CloudKeyValueStore& cloud, AppContext& context, ActivityLog& log,
                           QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_cloud(cloud)
    , m_context(context)
    , m_log(log)
{
}

void SettingsSync::setEnabled(bool enabled)
{
    // Pull runs before push, so a key both sides hold takes the store's value, and push then only
    // writes keys the store lacks or that differ.
    if (enabled) {
        pull();
        push();
        observeCloudSettingChanges();
        observeLocalSettingChanges();
        m_cloud.synchronize();
        return;
    }
    // Clearing each Connection matters: both observe methods return early while one is held, so a
    // later turn-on could not reconnect without it.
    if (m_cloudChangeObserver) {
        QObject::disconnect(m_cloudChangeObserver);
        m_cloudChangeObserver = {};
    }
    if (m_defaultsChangeObserver) {
        QObject::disconnect(m_defaultsChangeObserver);
        m_defaultsChangeObserver = {};
    }
}

void SettingsSync::startIfKeySyncIsOn()
{
    // The absent setting reads as false, so sync stays off until the user turns it on.
    if (!m_settings.value(Keychain::syncKeysSetting, false).toBool())
        return;
    // No push at start-up: local values reach the store only once a setting changes, through the
    // local observer.
    pull();
    observeCloudSettingChanges();
    observeLocalSettingChanges();
}

void SettingsSync::pull()
{
    int adopted = 0;
    for (const QString& key : syncedSettingKeys) {
        const QVariant incoming = m_cloud.object(key);
        if (!incoming.isValid())
            continue;
        // A map is merged: local entries stay as they are, and only keys the local map lacks are
        // taken from the store.
        if (const auto incomingMap = stringMapValue(incoming)) {
            // A key that was never stored, or is stored as something other than a text map, starts
            // from an empty map, so every incoming entry counts as added.
            const QMap<QString, QString> local =
                stringMapValue(m_settings.contains(key) ? m_settings.value(key) : QVariant()).value_or(QMap<QString, QString>());
            auto [merged, added] = mergeMissingEntries(*incomingMap, local);
            // Writing only when something was added avoids a changed signal, and the push it
            // queues, for a map that is already complete.
            if (added > 0) {
                m_settings.setValue(key, toVariantMap(merged));
                adopted += added;
            }
            continue;
        }
        // Only what is stored counts: a registered default is not the user's setting.
        if (m_settings.contains(key) && sameValue(m_settings.value(key), incoming))
            continue;
        m_settings.setValue(key, incoming);
        ++adopted;
    }
    // One log line per pull with the count. For example, 1 gives "setting" and 3 gives "settings".
    if (adopted > 0)
        m_log.record(nuvelo::B2LogLevel::info, QStringLiteral("keys"),
                     QStringLiteral("Adopted %1 synced setting%2 from the sync store")
                         .arg(adopted)
                         .arg(adopted == 1 ? QString() : QStringLiteral("s")));
}

void SettingsSync::push()
{
    for (const QString& key : syncedSettingKeys) {
        // Only stored keys are written, so a value that is merely a registered default never
        // reaches the store.
        if (!m_settings.contains(key))
            continue;
        const QVariant local = m_settings.value(key);
        const QVariant stored = m_cloud.object(key);
        // Maps merge the other way from pull. Local entries overwrite the store's entries of the
        // same key, store-only entries stay, and the store is written only if that changed
        // anything.
        if (const auto localMap = stringMapValue(local)) {
            const QMap<QString, QString> before = stringMapValue(stored).value_or(QMap<QString, QString>());
            QMap<QString, QString> result = before;
            for (auto it = localMap->constBegin(); it != localMap->constEnd(); ++it)
                result.insert(it.key(), it.value());
            if (result != before)
                m_cloud.setObject(toVariantMap(result), key);
            continue;
        }
        // An invalid stored value means the store lacks the key, so the local value is written.
        if (stored.isValid() && sameValue(local, stored))
            continue;
        m_cloud.setObject(local, key);
    }
}

void SettingsSync::observeCloudSettingChanges()
{
    if (m_cloudChangeObserver)
        return;
    // The pull's own writes then queue a push, which writes back only the values that differ.
    m_cloudChangeObserver = QObject::connect(&m_cloud, &CloudKeyValueStore::changedExternally, this, [this] {
        pull();
        m_context.raiseKeysChangedTick();
    });
}

// Any change to any setting, synced or not, queues a full push; push writes only keys whose value
// differs, so unrelated changes cost comparisons but not writes.
void SettingsSync::observeLocalSettingChanges()
{
    if (m_defaultsChangeObserver)
        return;
    // Queued, as a notification is: a pull that stores several settings finishes before anything is pushed.
    m_defaultsChangeObserver = QObject::connect(
        &m_settings, &Settings::changed, this, [this] { push(); }, Qt::QueuedConnection);
}

std::pair<QMap<QString, QString>, int> SettingsSync::mergeMissingEntries(const QMap<QString, QString>& incoming,
                                                                         QMap<QString, QString> local)
{
    // Example: incoming {a:1, b:2} with local {b:9} gives {a:1, b:9} and 1.
    int added = 0;
    for (auto it = incoming.constBegin(); it != incoming.constEnd(); ++it) {
        if (local.contains(it.key()))
            continue;
        local.insert(it.key(), it.value());
        ++added;
    }
    return {std::move(local), added};
}
