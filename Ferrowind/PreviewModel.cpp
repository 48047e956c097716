/*
 * Turns one B2 file version into a local copy for the preview sheet and reports each step as a
 * PreviewState. start reuses a cached copy, asks first about a large file, or hands over to fetch.
 * fetch downloads on a background task, and its progress passes through a shared box so at most
 * one update waits for the GUI thread. Each report carries the run's generation, so a report from
 * a replaced run is dropped. After a successful download the cache folder is trimmed by last use,
 * keeping the new copy.
 */
#include "PreviewModel.h"

#include "B2Session.h"
#include "BrowserModel.h"

#include "Nuvelo/core/B2Client.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

// The whole ID must match, so it can hold no "/" or "." and stays a single name inside the folder.
const QRegularExpression safeFileID(QStringLiteral("^[A-Za-z0-9_-]+$"));
// One to sixteen ASCII letters or digits; any other ending gives no extension at all.
const QRegularExpression plainExtension(QStringLiteral("^[A-Za-z0-9]{1,16}$"));

// The extension of the name's last "/"-component, when it is a plain one.
QString extensionOf(const QString& fileName)
{
    const QString last = fileName.section(QLatin1Char('/'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // No dot, or only a leading one as in ".profile", gives no extension; "docs/photo.JPG" gives
    // "JPG".
    if (dot <= 0)
        return {};
    const QString extension = last.mid(dot + 1);
    return plainExtension.match(extension).hasMatch() ? extension : QString();
}

// Dates a copy now: the cache's trim removes the copies used least recently.
void markUsed(const QString& path)
{
    QFile file(path);
    // setFileTime needs an open file; a copy that cannot be opened keeps its old date.
    if (file.open(QIODevice::ReadOnly))
        file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
}

// The newest progress numbers of one download, with at most one report waiting for the GUI thread.
struct ProgressBox {
    // Guards the three fields: the worker writes them and the GUI thread reads them.
    std::mutex mutex;
    std::int64_t received = 0;
    std::int64_t expected = 0;
    // True while a report is posted and not yet read; later numbers only overwrite received and
    // expected.
    bool queued = false;
};

} // namespace

PreviewModel::PreviewModel(QObject* parent)
    : PreviewModel(defaultPreviewsFolder(), cacheLimitBytes, parent)
{
}

PreviewModel::PreviewModel(QString previewsFolder, std::int64_t cacheLimit, QObject* parent)
    : QObject(parent)
    , m_folder(std::move(previewsFolder))
    , m_cacheLimit(cacheLimit)
{
}

QString PreviewModel::defaultPreviewsFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(QStringLiteral("Previews"));
}

std::optional<QString> PreviewModel::previewFilePath(const QString& fileID, const QString& fileName) const
{
    if (!safeFileID.match(fileID).hasMatch())
        return std::nullopt;
    const QString extension = extensionOf(fileName);
    // ID "4_z27" with name "docs/a.pdf" gives "<folder>/4_z27.pdf"; with no plain extension the ID
    // alone.
    const QString path = QDir(m_folder).filePath(extension.isEmpty() ? fileID : fileID + u'.' + extension);
    // A second check that the copy's directory is the folder itself.
    if (QFileInfo(path).absolutePath() != QDir(m_folder).absolutePath())
        return std::nullopt;
    return path;
}

void PreviewModel::setState(const PreviewState& state)
{
    // Equal values emit nothing, so listeners hear only real changes; setEntry does the same.
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void PreviewModel::setEntry(const std::optional<nuvelo::B2FileVersion>& entry)
{
    if (entry == m_entry)
        return;
    m_entry = entry;
    Q_EMIT entryChanged();
}

void PreviewModel::start(const nuvelo::B2FileVersion& entry, std::shared_ptr<B2Session> session)
{
    if (entry.isFolder() || entry.isHideMarker() || !entry.fileID)
        return;
    // Any download for the previous entry is cancelled before the new entry is shown.
    m_task.cancel();
    setEntry(entry);
    m_session = std::move(session);
    const auto path = previewFilePath(QString::fromStdString(*entry.fileID), QString::fromStdString(entry.fileName));
    if (!path) {
        setState(PreviewState::failed(QStringLiteral("This file cannot be previewed: B2 gave it an ID that cannot "
                                                     "name a file on this computer.")));
        return;
    }
    // A cached copy is reused without a download and dated as just used, which keeps it from the
    // next trim.
    if (QFileInfo::exists(*path)) {
        markUsed(*path);
        setState(PreviewState::ready(*path));
        return;
    }
    // Above 50,000,000 bytes the sheet asks first; its "Preview Anyway" calls fetch directly.
    if (entry.contentLength > askAboveBytes) {
        setState(PreviewState::confirmSize(entry.contentLength));
        return;
    }
    fetch(entry, m_session);
}

void PreviewModel::fetch(const nuvelo::B2FileVersion& entry, std::shared_ptr<B2Session> session)
{
    if (!entry.fileID || !session)
        return;
    const auto path = previewFilePath(QString::fromStdString(*entry.fileID), QString::fromStdString(entry.fileName));
    if (!path) {
        setState(PreviewState::failed(QStringLiteral("This file cannot be previewed: B2 gave it an ID that cannot "
                                                     "name a file on this computer.")));
        return;
    }
    setState(PreviewState::fetching(0, entry.contentLength));
    auto client = session->client();
    // Plain copies for the worker, which then needs nothing from the model.
    const std::string fileID = *entry.fileID;
    const QString folder = m_folder;
    const QString destination = *path;
    auto box = std::make_shared<ProgressBox>();
    QPointer<PreviewModel> self(this);
    const quint64 generation = m_task.generation() + 1; // the run started below
    auto report = [box, self, generation](std::int64_t received, std::int64_t expected) {
        std::lock_guard lock(box->mutex);
        box->received = received;
        box->expected = expected;
        // A report already waiting will read these newest numbers, so no second one is posted.
        if (box->queued)
            return;
        box->queued = true;
        // The model may be going on the GUI thread right now: whether it still exists is asked there.
        postToOwner(self, [box, self, generation] {
            std::int64_t received = 0;
            std::int64_t expected = 0;
            {
                std::lock_guard lock(box->mutex);
                received = box->received;
                expected = box->expected;
                // Cleared under the lock, so the worker's next report posts again.
                box->queued = false;
            }
            // Dropped once the model is gone, another run has started, or the state has moved on
            // to ready or failed.
            if (!self || self->m_task.generation() != generation
                || self->m_state.kind != PreviewState::Kind::fetching)
                return;
            // An unknown size (negative) becomes 0, which the sheet draws as a bar without an end.
            self->setState(PreviewState::fetching(received, expected < 0 ? 0 : expected));
        });
    };
    m_task.run(
        [client, fileID, folder, destination, report](std::stop_token stop) {
            // A failure here throws, and the error reaches the completion below as the outcome.
            if (!QDir().mkpath(folder))
                throw std::runtime_error("Could not make the folder for previews.");
            // The folder is owner-only (0700), set again on every fetch.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            client->downloadFileByID(fileID, std::filesystem::path(destination.toStdString()), false, report, stop);
            QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            // The download dates the copy as the file itself (its "src_last_modified_millis"), which may be years
            // ago or ahead; the trim goes by last use, and this copy is being used now.
            markUsed(destination);
        },
        [this, destination](TaskOutcome<std::monostate>& outcome) {
            if (outcome.ok()) {
                setState(PreviewState::ready(destination));
                // The copy just made is exempt from the trim.
                trimPreviewCache(m_folder, m_cacheLimit, destination);
                return;
            }
            // A cancelled run leaves the state to whatever replaced it.
            if (nuvelo::isCancellation(outcome.error))
                return;
            // A partial copy is removed so that a later start does not take it for a finished one.
            QFile::remove(destination);
            setState(PreviewState::failed(BrowserModel::errorText(outcome.error)));
        });
}

void PreviewModel::close()
{
    m_task.cancel();
    setEntry(std::nullopt);
    m_session.reset();
}

QStringList PreviewModel::trimPreviewCache(const QString& folder, std::int64_t limit, const QString& keep)
{
    struct Item {
        QString path;
        QDateTime modified;
        std::int64_t size = 0;
    };
    QDir dir(folder);
    if (!dir.exists())
        return {};
    std::vector<Item> items;
    std::int64_t sum = 0;
    // Hidden files count toward the sum; subfolders do not.
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        Item item{info.absoluteFilePath(), info.lastModified(), info.size()};
        sum += item.size;
        items.push_back(std::move(item));
    }
    if (sum <= limit)
        return {};
    // Oldest first; equal dates keep the directory's order.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        // A missing date counts as the most distant past.
        if (!a.modified.isValid() || !b.modified.isValid())
            return !a.modified.isValid() && b.modified.isValid();
        return a.modified < b.modified;
    });
    // Made absolute to match the items' paths.
    const QString kept = keep.isEmpty() ? QString() : QFileInfo(keep).absoluteFilePath();
    QStringList removed;
    for (const Item& item : items) {
        // Limit 100, files A 60 (oldest), B 50 and C 30: the sum is 140, removing A leaves 80 and
        // the loop stops; a kept A is skipped and B goes instead.
        if (sum <= limit)
            break;
        if (item.path == kept)
            continue; // the copy on screen stays
        // The result of the removal is not checked: the path is listed and its size subtracted
        // either way.
        QFile::remove(item.path);
        removed << item.path;
        sum -= item.size;
    }
    return removed;
}
