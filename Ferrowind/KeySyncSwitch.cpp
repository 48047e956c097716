#include "Ferrowind/KeySyncSwitch.h"

#include "Ferrowind/ActivityLog.h"
#include "Ferrowind/AppContext.h"
#include "Ferrowind/ConfirmedWork.h"
#include "Ferrowind/Settings.h"
#include "Ferrowind/SettingsSync.h"

#include "Nuvelo/core/B2Error.h"

#include <QPointer>

#include <memory>

namespace {
const QString kCategory = QStringLiteral("keys");
}

KeySyncSwitch::KeySyncSwitch(Services services, QObject* parent) : QObject(parent), m_services(services)
{
    // A switch started from a window closed since still runs: this one shows it running, and what it left.
    connect(&ConfirmedWork::shared(), &ConfirmedWork::runningChanged, this, [this] {
        const bool running = ConfirmedWork::shared().running().keySyncs > 0;
        if (running && m_ownSwitches == 0)
            m_othersSeen = true;
        else if (m_othersSeen && m_ownSwitches == 0) {
            m_othersSeen = false;
            refreshSharedKeys();
        }
        Q_EMIT changed();
    });
}

KeySyncSwitch::~KeySyncSwitch()
{
    // The listings borrow the keychain, which the process may take down right after this object. They only
    // search the store (never a prompt), so the wait is short.
    m_listing.cancel();
    m_shared.cancel();
    m_listing.waitForWork();
    m_shared.waitForWork();
}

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

QString KeySyncSwitch::quitParagraph()
{
    return QStringLiteral(
        "Ferrowind finishes switching key sync, or puts every key back as it was, before it closes.");
}

void KeySyncSwitch::setKeySync(bool on, bool keepCopy, bool addLocal)
{
    m_syncError.reset();
    ++m_ownSwitches;
    // The switch belongs to the process, not to the window: closing Settings while it runs neither drops its
    // answer nor stops it, and it ends with the setting and its log line, or with every key put back.
    Keychain* keychain = &m_services.keychain;
    const Services services = m_services;
    auto count = std::make_shared<int>(0);
    auto leftShared = std::make_shared<QStringList>();
    QPointer<KeySyncSwitch> self(this);
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::keySync,
        [keychain, on, keepCopy, addLocal, count, leftShared] {
            *count = on ? keychain->shareLocalKeys(addLocal, leftShared.get())
                        : keychain->copySharedKeysToThisMac(keepCopy);
        },
        [self, services, on, keepCopy, count, leftShared](std::exception_ptr error) {
            // "syncKeys" first: the note keeps the keys being shared listed until the setting does.
            std::optional<QString> failure = finishSwitch(services, on, keepCopy, *count, error);
            noteKeysLeftShared(services.settings, on, *leftShared, error != nullptr);
            if (self)
                self->switchEnded(std::move(failure));
        });
    Q_EMIT changed();
}

void KeySyncSwitch::noteKeysLeftShared(Settings& settings, bool on, const QStringList& leftShared, bool failed)
{
    if (on && !failed) {
        settings.remove(Keychain::keysLeftSharedSetting); // with sync on every shared key is listed
        return;
    }
    if (leftShared.isEmpty())
        return;
    QStringList noted = settings.value(Keychain::keysLeftSharedSetting).toStringList();
    for (const QString& keyID : leftShared)
        if (!noted.contains(keyID))
            noted << keyID;
    settings.setValue(Keychain::keysLeftSharedSetting, noted);
}

std::optional<QString> KeySyncSwitch::finishSwitch(const Services& services, bool on, bool keepCopy, int count,
                                                   std::exception_ptr error)
{
    std::optional<QString> failure;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const KeychainFailure& keychainFailure) {
            failure = keychainFailure.description();
        } catch (const nuvelo::B2Error& b2Error) {
            failure = QString::fromStdString(b2Error.description());
        } catch (const std::exception& other) {
            failure = QString::fromUtf8(other.what());
        } catch (...) {
            failure = QStringLiteral("Unknown error");
        }
        services.log.record(nuvelo::B2LogLevel::error, kCategory, QStringLiteral("Could not change key sync"),
                            *failure);
        return failure;
    }

    services.settings.setValue(Keychain::syncKeysSetting, on);
    if (services.sync)
        services.sync->setEnabled(on);
    services.context.raiseKeysChangedTick();
    const QString untouched = QStringLiteral("The shared keys are untouched and stay in the secret store.");
    if (on)
        services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                            QStringLiteral("Now using shared keys, %1 key%2 added to the secret store")
                                .arg(count)
                                .arg(count == 1 ? QString() : QStringLiteral("s")),
                            QStringLiteral("Keys and their names are marked as shared in this computer's secret "
                                           "store."));
    else if (keepCopy)
        services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                            QStringLiteral("Stopped using shared keys, %1 copied to this computer").arg(count),
                            untouched);
    else
        services.log.record(nuvelo::B2LogLevel::notice, kCategory,
                            QStringLiteral("Stopped using shared keys, none kept on this computer"), untouched);
    return std::nullopt;
}

void KeySyncSwitch::switchEnded(std::optional<QString> failure)
{
    --m_ownSwitches;
    m_syncError = std::move(failure);
    if (!m_syncError)
        refreshSharedKeys();
    Q_EMIT changed();
    Q_EMIT switched(!m_syncError);
}

bool KeySyncSwitch::switching() const
{
    return m_listing.isRunning() || m_ownSwitches > 0 || ConfirmedWork::shared().running().keySyncs > 0;
}

bool KeySyncSwitch::busy() const
{
    return switching() || m_shared.isRunning();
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
