/*
 * Holds the values the application's windows share and announces each change. Every value setter
 * goes through `assign`, which writes the field and emits its signal only when the new value
 * differs. A value that may repeat is paired with a tick that readers watch instead: `request` and
 * the `raise…Tick` methods add one to it. The two action setters store a callback and emit each
 * time. The transfers flag is read from settings once, at construction, and written back on every
 * set.
 */
#include "AppContext.h"

namespace {

// Stores `value` and announces it only when it differs, as every observed property here does.
template <typename T, typename Signal>
void assign(AppContext* context, T& field, const T& value, Signal signal)
{
    // Setting the same value twice emits nothing, which is why repeatable events are counted by
    // ticks rather than flags.
    if (field == value)
        return;
    field = value;
    Q_EMIT(context->*signal)();
}

} // namespace

AppContext::AppContext(Settings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_showingTransfers(settings.get(showTransfersSetting))
{
}

// The surface and job ID are set before the tick, so a reader that reacts to the tick already sees
// both. Asking twice for `buckets` emits `requestedChanged` once but moves the tick from 0 to 1 to
// 2, so each request is still announced.
void AppContext::request(AccountSurface surface, std::optional<QString> jobID)
{
    setRequested(surface);
    setRequestedJobID(jobID);
    setRequestTick(m_requestTick + 1);
}

void AppContext::setRequested(std::optional<AccountSurface> surface)
{
    assign(this, m_requested, surface, &AppContext::requestedChanged);
}

void AppContext::setRequestTick(int tick)
{
    assign(this, m_requestTick, tick, &AppContext::requestTickChanged);
}

void AppContext::setKeyMenu(const QList<KeyMenuEntry>& entries)
{
    assign(this, m_keyMenu, entries, &AppContext::keyMenuChanged);
}

void AppContext::setCurrentKeyID(const std::optional<QString>& keyID)
{
    assign(this, m_currentKeyID, keyID, &AppContext::currentKeyIDChanged);
}

void AppContext::selectKey(const QString& keyID) const
{
    // With no action set, the empty function is skipped and the call does nothing.
    if (m_selectKey)
        m_selectKey(keyID);
}

void AppContext::setSelectKey(std::function<void(const QString&)> action)
{
    m_selectKey = std::move(action);
    // Emitted on every call, since two std::function values cannot be compared.
    Q_EMIT selectKeyChanged();
}

void AppContext::addKey() const
{
    if (m_addKey)
        m_addKey();
}

void AppContext::setAddKey(std::function<void()> action)
{
    m_addKey = std::move(action);
    Q_EMIT addKeyChanged();
}

void AppContext::setRequestedJobID(const std::optional<QString>& jobID)
{
    assign(this, m_requestedJobID, jobID, &AppContext::requestedJobIDChanged);
}

void AppContext::setAccountRenameTick(int tick)
{
    assign(this, m_accountRenameTick, tick, &AppContext::accountRenameTickChanged);
}

void AppContext::setShowingTransfers(bool showing)
{
    // Written on every assignment so the next launch starts the way this one left it.
    m_settings.set(showTransfersSetting, showing);
    assign(this, m_showingTransfers, showing, &AppContext::showingTransfersChanged);
}

void AppContext::setKeysChangedTick(int tick)
{
    assign(this, m_keysChangedTick, tick, &AppContext::keysChangedTickChanged);
}
