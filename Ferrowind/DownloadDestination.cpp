/*
 * Holds the download folder as an optional absolute path kept in settings, restored when the
 * object is made. A folder the user chooses is stored before it is returned, and folderChanged
 * fires only when the folder actually differs.
 */
#include "Ferrowind/DownloadDestination.h"

#include "Ferrowind/Settings.h"

#include <QDir>
#include <QFileInfo>

namespace {
const QString kBookmarkKey = QStringLiteral("downloadFolderBookmark");
}

DownloadDestination::DownloadDestination(Settings& settings, QObject* parent) : QObject(parent), m_settings(settings)
{
    m_folder = restoredFolder();
}

std::optional<QString> DownloadDestination::restoredFolder()
{
    if (!m_settings.contains(kBookmarkKey))
        return std::nullopt;
    const QString path = m_settings.value(kBookmarkKey).toString();
    // A stored path that is empty, relative or no longer a directory is removed, so later starts
    // do not test it again.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute() || !QFileInfo(path).isDir()) {
        m_settings.remove(kBookmarkKey);
        return std::nullopt;
    }
    return QDir::cleanPath(path);
}

std::optional<QString> DownloadDestination::choose(QWidget* parent)
{
    if (!m_panel)
        return std::nullopt;
    const std::optional<QString> chosen = m_panel(parent);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    // Storing the clean absolute form lets setFolder's equality test treat "/x/y/" and "/x/y" as
    // the same folder.
    const QString folder = QDir::cleanPath(QFileInfo(*chosen).absoluteFilePath());
    remember(folder);
    return folder;
}

void DownloadDestination::remember(const QString& folder)
{
    m_settings.setValue(kBookmarkKey, folder);
    setFolder(folder);
}

void DownloadDestination::setFolder(const std::optional<QString>& folder)
{
    if (m_folder == folder)
        return;
    m_folder = folder;
    Q_EMIT folderChanged();
}
