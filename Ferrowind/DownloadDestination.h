#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class Settings;
class QWidget;

// The one folder every download writes into, remembered under "downloadFolderBookmark" as its absolute path.
// GUI thread only; made once by the application.
class DownloadDestination : public QObject {
    Q_OBJECT
public:
    // Asks the user for a folder; none when the user cancels. The application installs the file dialog.
    using FolderPanel = std::function<std::optional<QString>(QWidget* parent)>;

    explicit DownloadDestination(Settings& settings, QObject* parent = nullptr);

    const std::optional<QString>& folder() const { return m_folder; }
    void setFolderPanel(FolderPanel panel) { m_panel = std::move(panel); }

    // The stored folder while a folder is there; the key is removed when none is.
    std::optional<QString> restoredFolder();
    // Asks for a folder; on a choice remembers and returns it, else changes nothing.
    std::optional<QString> choose(QWidget* parent = nullptr);
    void remember(const QString& folder);

Q_SIGNALS:
    void folderChanged();

private:
    void setFolder(const std::optional<QString>& folder);

    Settings& m_settings;
    FolderPanel m_panel;
    std::optional<QString> m_folder;
};
