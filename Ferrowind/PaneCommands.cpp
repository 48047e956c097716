/*
 * Builds the ordered object menu from a pane's command set, and links a pane that publishes
 * commands to the window-level host that the menus and toolbar read. setSource stores a notify
 * callback inside the source, so the pane's paneCommandsChanged() re-emits the host's changed
 * signal. It also watches the pane's destroyed signal so the host forgets a deleted pane. Each
 * reader returns nothing or false while either pointer is unset.
 */
#include "Ferrowind/PaneCommands.h"

std::vector<PaneMenuItem> PaneCommands::objectMenuItems() const
{
    std::vector<PaneMenuItem> items;
    // The first group holds the create, edit and delete commands; only the first two get key
    // characters.
    if (newObject)
        items.push_back(PaneMenuItem::makeCommand(*newObject, QChar(u'n')));
    if (editObject)
        items.push_back(PaneMenuItem::makeCommand(*editObject, QChar(u'i')));
    if (deleteObject)
        items.push_back(PaneMenuItem::makeCommand(*deleteObject));

    std::vector<PaneCommand> second;
    for (const auto* c : {&replicate, &scanBucket, &cleanUp, &scanAll, &checkProgress, &checkAll, &pauseResume,
                          &removeJob, &finishMigration}) {
        if (*c)
            second.push_back(**c);
    }
    // The separator goes in only when both groups have entries, so a pane offering only
    // second-group commands gets no leading separator.
    if (!items.empty() && !second.empty())
        items.push_back(PaneMenuItem::makeSeparator());
    for (auto& c : second)
        items.push_back(PaneMenuItem::makeCommand(std::move(c)));
    return items;
}

PaneCommandsSource::~PaneCommandsSource() = default;

void PaneCommandsSource::paneCommandsChanged()
{
    if (m_notify)
        m_notify();
}

PaneCommandsHost::PaneCommandsHost(QObject* parent) : QObject(parent) {}

PaneCommandsHost::~PaneCommandsHost()
{
    // Clearing the callback stops a source that outlives the host from calling into a deleted
    // object; when the pane is already gone, the source is left untouched because it may be gone
    // too.
    if (m_source && m_pane)
        m_source->m_notify = nullptr;
}

void PaneCommandsHost::setSource(QObject* pane, PaneCommandsSource* source)
{
    if (m_pane == pane && m_source == source)
        return;
    if (m_source && m_pane)
        m_source->m_notify = nullptr;
    // Drops the destroyed-signal watch on the previous pane.
    disconnect(m_destroyed);
    m_pane = pane;
    // A source without a pane is dropped, because the pane's lifetime is what tells when the
    // source dies.
    m_source = pane ? source : nullptr;
    if (m_source) {
        m_source->m_notify = [this] { Q_EMIT changed(); };
        // A pane that goes away takes its commands with it.
        m_destroyed = connect(pane, &QObject::destroyed, this, [this] {
            m_source = nullptr;
            m_pane = nullptr;
            Q_EMIT changed();
        });
    }
    Q_EMIT changed();
}

void PaneCommandsHost::clearSource()
{
    setSource(nullptr, nullptr);
}

std::optional<PaneCommands> PaneCommandsHost::current() const
{
    if (!m_source || !m_pane)
        return std::nullopt;
    return m_source->paneCommands();
}

bool PaneCommandsHost::showsPaneToolbar() const
{
    return m_source && m_pane && m_source->showsPaneToolbar();
}

bool PaneCommandsHost::transfersActive() const
{
    return m_source && m_pane && m_source->transfersActive();
}

PaneToolbarWidgets PaneCommandsHost::toolbarWidgets() const
{
    if (!m_source || !m_pane)
        return {};
    return m_source->toolbarWidgets();
}
