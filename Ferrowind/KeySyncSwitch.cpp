#include "Ferrowind/KeySyncSwitch.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/SettingsSync.h"

#include "Nuvelo/core/B2Error.h"

namespace {
const QString kCategory = QStringLiteral("keys");
}

KeySyncSwitch::KeySyncSwitch(Services services, QObject* parent) : QObject(parent), m_services(services) {}

bool KeySyncSwitch::syncKeys() const
{
    return m_services.settings.value(Keychain::syncKeysSetting).toBool();
}

QString KeySyncSwitch::addDialogTitle(int count)
{
    if (count == 1)
        return QStringLiteral("Add this computer's key to the shared keys?");
    return QStringLiteral("Add this computer's ") + QString::number(count) + QStringLiteral(" keys to the shared keys?");
}

void KeySyncSwitch::beginTurningOn()
{
    Keychain* keychain = &m_services.keychain;
    m_listing.run(
        [keychain](std::stop_token) {
            try {
                return keychain->keyIDs(Keychain::Scope::local);
            } catch (const KeychainFailure&) {
                // Unreadable counts as none: the switch then shares nothing and says so in its log line.
                return QStringList();
            }
        },
        [this](TaskOutcome<QStringList>& outcome) {
            const QStringList local = outcome.ok() ? *outcome.value : QStringList();
            if (local.isEmpty()) {
                setKeySync(true, false, true);
            } else {
                m_contributing = local;
                Q_EMIT changed();
                Q_EMIT contributingReady();
            }
            Q_EMIT changed();
        });
    Q_EMIT changed();
}

void KeySyncSwitch::clearContributing()
{
    if (m_contributing.isEmpty())
        return;
    m_contributing.clear();
    Q_EMIT changed();
}

void KeySyncSwitch::setKeySync(bool on, bool keepCopy, bool addLocal)
{
    m_syncError.reset();
    Keychain* keychain = &m_services.keychain;
    m_switch.run(
        [keychain, on, keepCopy, addLocal](std::stop_token) {
            return on ? keychain->shareLocalKeys(addLocal) : keychain->copySharedKeysToThisMac(keepCopy);
        },
        [this, on, keepCopy](TaskOutcome<int>& outcome) {
            finishSwitch(on, keepCopy, outcome);
        });
    Q_EMIT changed();
}

void KeySyncSwitch::finishSwitch(bool on, bool keepCopy, TaskOutcome<int>& outcome)
{
    int count = 0;
    try {
        count = outcome.get();
    } catch (const KeychainFailure& failure) {
        m_syncError = failure.description();
    } catch (const nuvelo::B2Error& error) {
        m_syncError = QString::fromStdString(error.description());
    } catch (const std::exception& error) {
        m_syncError = QString::fromUtf8(error.what());
    }
    if (m_syncError) {
        m_services.log.record(nuvelo::B2LogLevel::error, kCategory, QStringLiteral("Could not change key sync"),
                              *m_syncError);
        Q_EMIT changed();
        Q_EMIT switched(false);
        return;
    }

    m_services.settings.setValue(Keychain::syncKeysSetting, on);
    if (m_services.sync)
        m_services.sync->setEnabled(on);
    refreshSharedKeys();
    m_services.context.raiseKeysChangedTick();
    const QString untouched = QStringLiteral("The shared keys are untouched and stay in the secret store.");
    if (on)
        m_services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                              QStringLiteral("Now using shared keys, %1 key%2 added to the secret store")
                                  .arg(count)
                                  .arg(count == 1 ? QString() : QStringLiteral("s")),
                              QStringLiteral("Keys and their names are marked as shared in this computer's secret "
                                             "store."));
    else if (keepCopy)
        m_services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                              QStringLiteral("Stopped using shared keys, %1 copied to this computer").arg(count),
                              untouched);
    else
        m_services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                              QStringLiteral("Stopped using shared keys, none kept on this computer"), untouched);
    Q_EMIT changed();
    Q_EMIT switched(true);
}

void KeySyncSwitch::refreshSharedKeys()
{
    if (syncKeys()) {
        // A listing still out would otherwise bring back keys that no longer show while sync is on.
        m_shared.cancel();
        if (m_sharedKeys.empty())
            return;
        m_sharedKeys.clear();
        Q_EMIT changed();
        return;
    }
    Keychain* keychain = &m_services.keychain;
    m_shared.run(
        [keychain](std::stop_token) {
            try {
                return keychain->sharedKeys(Keychain::keyService);
            } catch (const KeychainFailure&) {
                // Not reported: the row of remaining keys simply does not show.
                return std::vector<Keychain::SharedKey>();
            }
        },
        [this](TaskOutcome<std::vector<Keychain::SharedKey>>& outcome) {
            if (outcome.ok())
                m_sharedKeys = std::move(*outcome.value);
            Q_EMIT changed();
        });
}
