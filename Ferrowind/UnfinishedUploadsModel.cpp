/*
 * Keeps the unfinished large files of one bucket, with their stored sizes, and updates that
 * bucket's health from them. load cancels older work, lists the files on the m_loads task while
 * leaving out the file IDs this application is sending, and appends them to m_items. It then reads
 * each item's parts on the m_sizes task and calls finishLoad once every size is read; done comes
 * last. Each result posted back is matched by bucket ID and identity, so an answer can land in the
 * current list, in the previous bucket's kept list, or nowhere. cancel hands the deletion to
 * ConfirmedWork, which logs the result even if the model is gone. Every state change emits
 * changed.
 */
#include "UnfinishedUploadsModel.h"

#include "BucketsModel.h"

#include "ActivityLog.h"
#include "B2Session.h"
#include "ConfirmedWork.h"
#include "BucketHealth.h"
#include "Counted.h"
#include "FormattedBytes.h"
#include "KeyStore.h"
#include "StorageAudit.h"

#include "Nuvelo/core/B2Authorization.h"
#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

// The log category for every record this model writes.
const QString category = QStringLiteral("bucket");

// A missing size counts as 0, so the sum is a lower bound: sizes {100, unknown, 50} give 150.
std::int64_t storedBytesOf(const std::vector<UnfinishedUploadsModel::Item>& items)
{
    std::int64_t total = 0;
    for (const UnfinishedUploadsModel::Item& item : items)
        total += item.storedBytes.value_or(0);
    return total;
}

// For the same sizes {100, unknown, 50} this gives 1, the one item storedBytesOf counted as 0.
int unknownSizesOf(const std::vector<UnfinishedUploadsModel::Item>& items)
{
    int unknown = 0;
    for (const UnfinishedUploadsModel::Item& item : items)
        unknown += item.storedBytes ? 0 : 1;
    return unknown;
}

} // namespace

// The file ID when B2 gave one, else the file name, so items without an ID are told apart only by
// name.
QString UnfinishedUploadsModel::Item::identity() const
{
    return QString::fromStdString(file.fileID.value_or(file.fileName));
}

UnfinishedUploadsModel::UnfinishedUploadsModel(ActivityLog& log, QObject* parent)
    : QObject(parent)
    , m_log(log)
    , m_loads(this)
    , m_sizes(this)
{
}

UnfinishedUploadsModel::~UnfinishedUploadsModel() = default;

std::int64_t UnfinishedUploadsModel::totalStoredBytes() const
{
    return storedBytesOf(m_items);
}

int UnfinishedUploadsModel::unknownSizeCount() const
{
    return unknownSizesOf(m_items);
}

// Searches only the current bucket's items, never the kept list of the previous bucket, and
// returns the first match.
UnfinishedUploadsModel::Item* UnfinishedUploadsModel::findItem(const QString& identity)
{
    for (Item& item : m_items) {
        if (item.identity() == identity)
            return &item;
    }
    return nullptr;
}

// The kept list matches only a non-empty m_leftBucketID, so an empty bucket ID never picks it up.
// nullptr tells callers to drop an answer that belongs to neither bucket.
std::vector<UnfinishedUploadsModel::Item>* UnfinishedUploadsModel::listOf(const QString& bucketID)
{
    if (m_bucket && QString::fromStdString(m_bucket->bucketID) == bucketID)
        return &m_items;
    if (!m_leftBucketID.isEmpty() && m_leftBucketID == bucketID)
        return &m_leftItems;
    return nullptr;
}

// Skipped while the current list is loading because finishLoad records once m_isLoading is false.
// The kept list of the previous bucket is recorded whenever asked.
void UnfinishedUploadsModel::recordHealth(const QString& bucketID)
{
    std::vector<Item>* list = listOf(bucketID);
    if (!m_health || !list || (list == &m_items && m_isLoading))
        return;
    m_health->recordAbandoned(int(list->size()), storedBytesOf(*list), bucketID, unknownSizesOf(*list));
}

// Lands one size reading posted by recheckSizes; a reading for a list or item no longer held is
// dropped.
void UnfinishedUploadsModel::sizeRead(const QString& bucketID, const QString& identity, std::int64_t bytes,
                                      std::int64_t parts)
{
    std::vector<Item>* list = listOf(bucketID);
    if (!list)
        return;
    const auto item = std::find_if(list->begin(), list->end(), [&](const Item& i) { return i.identity() == identity; });
    if (item == list->end())
        return;
    item->storedBytes = bytes;
    item->partCount = parts;
    // The health is updated for either list, but changed is emitted only for the current one, the
    // only list the view shows.
    recordHealth(bucketID);
    if (list == &m_items)
        Q_EMIT changed();
}

// Order matters: the old list is kept or dropped, then state is reset, then both tasks are
// cancelled before the new listing starts.
void UnfinishedUploadsModel::load(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session,
                                  std::function<void()> done)
{
    // Answers still to come for another bucket's complete list count there; a list cut short counts nowhere.
    if (m_bucket && m_bucket->bucketID != bucket.bucketID) {
        // Example: leaving bucket A after its 3 items loaded without error keeps those 3 under A's
        // ID; leaving it mid-load or after an error keeps nothing. Loading the same bucket again
        // leaves the kept list as it was.
        const bool complete = m_hasLoaded && !m_isLoading && !m_error;
        m_leftBucketID = complete ? QString::fromStdString(m_bucket->bucketID) : QString();
        // Moved before m_items.clear() below, which then resets the moved-from vector.
        m_leftItems = complete ? std::move(m_items) : std::vector<Item>();
    }
    m_bucket = bucket;
    m_session = std::move(session);
    m_items.clear();
    m_error.reset();
    m_hasLoaded = false;
    m_loads.cancel();
    m_sizes.cancel(); // their answers belong to the list just dropped
    const QString bucketName = QString::fromStdString(bucket.bucketName);
    // Without listFiles nothing is listed: the list stays empty, hasLoaded stays false, and done
    // runs at once.
    if (!m_session || !m_session->authorization().storage.allows(nuvelo::B2Capability::listFiles)) {
        Q_EMIT changed();
        m_log.record(nuvelo::B2LogLevel::warning, category,
                     QStringLiteral("Cannot check ") + bucketName + QStringLiteral(" for abandoned uploads"),
                     QStringLiteral("This key does not permit listFiles, so billed unfinished large files cannot "
                                    "be surfaced."));
        if (done)
            done();
        return;
    }
    m_isLoading = true;
    Q_EMIT changed();
    // Taken on this thread before the worker starts and captured by value.
    const QSet<QString> sending = m_inFlight ? m_inFlight() : QSet<QString>();

    // The files to show, plus how many were left out because this application is sending them now.
    struct Listed {
        std::vector<nuvelo::B2FileVersion> files;
        int runningHere = 0;
    };
    std::shared_ptr<nuvelo::B2Client> client = m_session->client();
    const std::string bucketID = bucket.bucketID;
    // A key limited to a name prefix may list only below it.
    const std::optional<std::string> prefix = prefixParameter(m_session->namePrefix());
    // The worker lambda captures only values, never this, so it reads no model state. The second
    // lambda gets its outcome and fills m_items.
    m_loads.run(
        [client, bucketID, prefix, sending](std::stop_token stop) {
            Listed listed;
            auto stream = client->unfinishedLargeFiles(bucketID, prefix);
            while (auto file = stream.next(stop)) {
                // A file without an ID cannot match the in-flight set, so it is always listed.
                if (file->fileID && sending.contains(QString::fromStdString(*file->fileID)))
                    ++listed.runningHere;
                else
                    listed.files.push_back(std::move(*file));
            }
            return listed;
        },
        [this, bucketName, done](TaskOutcome<Listed>& outcome) {
            if (!outcome.ok()) {
                // A cancelled listing was replaced by a newer load, so it returns without running
                // done and leaves the state to that load.
                if (nuvelo::isCancellation(outcome.error))
                    return;
                // A missing bucket sets the error shown by the view and tells the owner, but
                // writes no log record.
                if (isBucketGoneError(outcome.error)) {
                    m_error = QStringLiteral("This bucket no longer exists");
                    Q_EMIT changed();
                    if (m_onBucketGone && m_bucket)
                        m_onBucketGone(QString::fromStdString(m_bucket->bucketID));
                } else {
                    m_error = KeyStore::errorText(outcome.error);
                    m_log.record(nuvelo::B2LogLevel::error, category,
                                 QStringLiteral("Could not check ") + bucketName
                                     + QStringLiteral(" for abandoned uploads"),
                                 *m_error);
                }
                // A failed load still counts as loaded, so the view shows the error instead of
                // waiting.
                m_isLoading = false;
                m_hasLoaded = true;
                Q_EMIT changed();
                if (done)
                    done();
                return;
            }
            const int runningHere = outcome.value->runningHere;
            for (auto& file : outcome.value->files)
                m_items.push_back(Item{std::move(file), std::nullopt, std::nullopt, false});
            // Emitted now so the names show before any size has been read.
            Q_EMIT changed();
            if (m_items.empty()) {
                finishLoad(runningHere);
                if (done)
                    done();
                return;
            }
            // finishLoad waits for every reading, so the health is recorded once with the sizes
            // read; recordHealth skips while loading.
            recheckSizes([this, runningHere, done] {
                finishLoad(runningHere);
                if (done)
                    done();
            });
        });
}

// Must clear m_isLoading before recordHealth, which skips a list that is still loading.
void UnfinishedUploadsModel::finishLoad(int runningHere)
{
    if (!m_bucket)
        return;
    const QString bucketName = QString::fromStdString(m_bucket->bucketName);
    const QString bucketID = QString::fromStdString(m_bucket->bucketID);
    const std::int64_t count = std::int64_t(m_items.size());
    const int unknown = unknownSizeCount();
    m_isLoading = false;
    recordHealth(bucketID);
    if (count == 0) {
        std::optional<QString> detail;
        // Example: runningHere 2 gives "2 unfinished large files are being uploaded right now and
        // were not counted."
        if (runningHere > 0)
            detail = QString::number(runningHere) + QStringLiteral(" unfinished large file")
                + (runningHere == 1 ? QStringLiteral(" is") : QStringLiteral("s are"))
                + QStringLiteral(" being uploaded right now and were not counted.");
        m_log.record(nuvelo::B2LogLevel::info, category, QStringLiteral("No abandoned uploads in ") + bucketName,
                     detail);
    } else {
        const std::int64_t total = totalStoredBytes();
        QStringList ids;
        // An item without an ID adds an empty entry to the list of IDs.
        for (const Item& item : m_items)
            ids.append(QString::fromStdString(item.file.fileID.value_or(std::string())));
        // A size that could not be read is not "no parts": the parts may hold anything.
        const QString held = total != 0 ? boundedBytesText(total, unknown > 0) + QStringLiteral(" billed")
            : unknown > 0              ? boundedBytesText(0, true)
                                       : QStringLiteral("no parts stored yet");
        m_log.record(nuvelo::B2LogLevel::warning, category,
                     counted(count, "abandoned upload") + QStringLiteral(" in ") + bucketName + QStringLiteral(", ")
                         + held,
                     ids.join(QStringLiteral(", ")));
    }
    m_hasLoaded = true;
    Q_EMIT changed();
}

// Runs load again with the stored bucket and session. With neither stored, only done runs.
void UnfinishedUploadsModel::reload(std::function<void()> done)
{
    if (!m_bucket || !m_session) {
        if (done)
            done();
        return;
    }
    load(*m_bucket, m_session, std::move(done));
}

void UnfinishedUploadsModel::recheckSizes(std::function<void()> done, std::stop_token until)
{
    if (!m_session || m_items.empty()) {
        if (done)
            done();
        return;
    }
    // b2_list_parts needs writeFiles: without it every size stays unknown rather than failing item by item.
    const bool canReadParts = m_session->authorization().storage.allows(nuvelo::B2Capability::writeFiles);
    // A copy, so the worker never touches m_items, which may change while it runs.
    std::vector<std::pair<QString, std::string>> targets; // identity, file ID
    for (const Item& item : m_items) {
        if (item.file.fileID && canReadParts)
            targets.emplace_back(item.identity(), *item.file.fileID);
    }
    std::shared_ptr<nuvelo::B2Client> client = m_session->client();
    QPointer<UnfinishedUploadsModel> self(this);
    // What is read belongs to this bucket even if another is listed by the time it lands.
    const QString bucketID = m_bucket ? QString::fromStdString(m_bucket->bucketID) : QString();
    m_sizes.spawn(
        [client, targets, self, until, bucketID](std::stop_token stop) {
            // Either stop ends the walk, the request in flight included.
            std::stop_source either;
            // A default `until` has no stop state, so this callback never fires and only the
            // task's own token stops the walk.
            std::stop_callback byTask(stop, [&] { either.request_stop(); });
            std::stop_callback byCaller(until, [&] { either.request_stop(); });
            // One request at a time; each result lands on its item as soon as it is read.
            for (const auto& [identity, fileID] : targets) {
                if (either.stop_requested())
                    break;
                StoredParts parts;
                try {
                    // The combined token lets either stop interrupt the request in flight.
                    parts = readStoredParts(*client, fileID, either.get_token());
                } catch (...) {
                    // An interrupted read also throws; the next check of stop_requested then ends
                    // the loop.
                    continue; // that item's size stays unknown
                }
                // Each reading is posted back as soon as it is read, so the view fills in item by
                // item.
                postToOwner(self, [self, bucketID, identity = identity, parts] {
                    self->sizeRead(bucketID, identity, parts.bytes, parts.count);
                });
            }
        },
        [done](TaskOutcome<std::monostate>&) {
            if (done)
                done();
        });
}

void UnfinishedUploadsModel::cancel(const Item& given, std::function<void()> done)
{
    // The given item may be a copy, so it is looked up again by identity in the current list.
    // Items without an ID cannot be cancelled, and done runs at once.
    Item* item = m_session && !m_items.empty() ? findItem(given.identity()) : nullptr;
    if (!item || !item->file.fileID) {
        if (done)
            done();
        return;
    }
    // The view hides the row's buttons and shows a busy indicator while this flag is set.
    item->isCancelling = true;
    Q_EMIT changed();
    const QString identity = given.identity();
    const QString bucketID = m_bucket ? QString::fromStdString(m_bucket->bucketID) : QString();
    // Captured for recordCancelled in case the bucket's list is no longer held when the answer
    // lands.
    const std::optional<std::int64_t> storedBytes = item->storedBytes;
    const std::string fileID = *item->file.fileID;
    const QString fileName = QString::fromStdString(given.file.fileName);
    // Example: 3 known parts and a known size give the counted parts text, a comma, then the
    // formatted size.
    QString discarded = given.partCount ? counted(*given.partCount, "part") : QStringLiteral("the stored parts");
    if (given.storedBytes)
        discarded += QStringLiteral(", ") + formattedBytes(*given.storedBytes);
    std::shared_ptr<nuvelo::B2Client> client = m_session->client();
    // A cancel sent belongs to the process: it is always logged, whatever was loaded since and whether or not this
    // model still exists; the model learns the outcome while it does.
    QPointer<UnfinishedUploadsModel> self(this);
    QPointer<ActivityLog> log(&m_log);
    // The completion captures QPointers, not this, so it can run after the model or the log is
    // destroyed.
    ConfirmedWork::shared().start(
        ConfirmedWork::Kind::fileDeletion, [client, fileID] { client->cancelLargeFile(fileID, std::stop_token()); },
        [self, log, identity, bucketID, storedBytes, fileID, fileName, discarded, done](std::exception_ptr error) {
            if (log && !error)
                log->record(nuvelo::B2LogLevel::warning, category,
                            QStringLiteral("Cancelled the unfinished upload of ") + fileName,
                            QStringLiteral("Discarded ") + discarded + QStringLiteral(". Large file ")
                                + QString::fromStdString(fileID) + QStringLiteral(". The upload can no longer be resumed."));
            else if (log)
                log->record(nuvelo::B2LogLevel::error, category,
                            QStringLiteral("Failed to cancel the unfinished upload of ") + fileName,
                            KeyStore::errorText(error));
            // The log record above is written first, so it does not depend on the model still
            // existing.
            if (!self)
                return;
            // The answer belongs to the bucket the cancel was sent for, which may no longer be the one listed.
            const bool listed = self->m_bucket && QString::fromStdString(self->m_bucket->bucketID) == bucketID;
            if (!error) {
                // On success the item leaves whichever list is held for that bucket. If neither
                // list is held, the health is told the cancelled size directly.
                if (std::vector<Item>* list = self->listOf(bucketID)) {
                    std::erase_if(*list, [&](const Item& i) { return i.identity() == identity; });
                    self->recordHealth(bucketID);
                } else if (self->m_health) {
                    self->m_health->recordCancelled(bucketID, storedBytes);
                }
            } else if (listed) {
                if (Item* still = self->findItem(identity))
                    still->isCancelling = false;
                self->m_error = KeyStore::errorText(error);
            }
            // Reached on every path where the model still exists, so the view redraws and done
            // runs once.
            Q_EMIT self->changed();
            if (done)
                done();
        });
}
