#pragma once

#include "Ferrowind/BackgroundTask.h"

#include "Nuvelo/files/B2FileVersion.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

class B2Session;

// What the preview sheet shows.
struct PreviewState {
    enum class Kind { fetching, confirmSize, ready, failed };
    Kind kind = Kind::fetching;
    std::int64_t transferred = 0; // fetching
    std::int64_t total = 0;       // fetching; 0 when the size is not known
    std::int64_t bytes = 0;       // confirmSize
    QString path;                 // ready: the local copy
    QString message;              // failed

    static PreviewState fetching(std::int64_t transferred, std::int64_t total) { return {Kind::fetching, transferred, total, 0, {}, {}}; }
    static PreviewState confirmSize(std::int64_t bytes) { return {Kind::confirmSize, 0, 0, bytes, {}, {}}; }
    static PreviewState ready(QString path) { return {Kind::ready, 0, 0, 0, std::move(path), {}}; }
    static PreviewState failed(QString message) { return {Kind::failed, 0, 0, 0, {}, std::move(message)}; }
    friend bool operator==(const PreviewState&, const PreviewState&) = default;
};

// The preview of one file version: fetched into a private cache folder ("Previews" in the user's cache folder,
// 0700, copies 0600), reused from there, asked about above 50,000,000 bytes, and the folder kept under
// 2,000,000,000 bytes by removing the least recently used copies. Each pane that previews owns one. GUI thread.
class PreviewModel : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t askAboveBytes = 50'000'000;
    static constexpr std::int64_t cacheLimitBytes = 2'000'000'000;

    explicit PreviewModel(QObject* parent = nullptr);
    // A model over another folder and bound (tests).
    PreviewModel(QString previewsFolder, std::int64_t cacheLimit, QObject* parent = nullptr);

    const std::optional<nuvelo::B2FileVersion>& entry() const { return m_entry; }
    const PreviewState& state() const { return m_state; }
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    const QString& previewsFolder() const { return m_folder; }

    // Begins a preview; folder rows, hide markers and versions without a file ID are ignored.
    void start(const nuvelo::B2FileVersion& entry, std::shared_ptr<B2Session> session);
    // Downloads without the size question ("Preview Anyway").
    void fetch(const nuvelo::B2FileVersion& entry, std::shared_ptr<B2Session> session);
    // Ends the preview: the download stops, entry and session go; the state stays.
    void close();

    // "<cache folder>/Previews".
    static QString defaultPreviewsFolder();
    // The copy's path: the file ID, then "." and the name's extension when it has a plain one. None for a file
    // ID that is not made of letters, digits, "_" and "-" (it could name a path outside the folder).
    std::optional<QString> previewFilePath(const QString& fileID, const QString& fileName) const;
    // Removes the least recently used files of `folder` until it holds at most `limit` bytes, never `keep`;
    // returns the files it tried to remove.
    static QStringList trimPreviewCache(const QString& folder, std::int64_t limit, const QString& keep = {});

Q_SIGNALS:
    void entryChanged();
    void stateChanged();

private:
    void setState(const PreviewState& state);
    void setEntry(const std::optional<nuvelo::B2FileVersion>& entry);

    QString m_folder;
    std::int64_t m_cacheLimit;
    std::optional<nuvelo::B2FileVersion> m_entry;
    PreviewState m_state;
    std::shared_ptr<B2Session> m_session;
    BackgroundTask m_task{this};
};
