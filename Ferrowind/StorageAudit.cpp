/*
 * Takes a storage census of one bucket. Versions arrive in B2's listing order and pass through a
 * VersionHistoryWalker, which labels each one live or one of the clean-up groups. StorageAudit
 * adds up totals, per-group tallies, a capped list of items and the candidate file IDs from those
 * labels. takeBucketCensus feeds it page by page, then adds unfinished large files as abandoned,
 * reading their stored parts when the key allows. Candidates must be sealed after the last add,
 * and both the constructor and the census do this before returning.
 */
#include "StorageAudit.h"
#include "VersionWalk.h"

#include "FormattedBytes.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Error.h"

#include <QLocale>

#include <atomic>

QString cleanupGroupRawValue(CleanupGroup group)
{
    switch (group) {
    case CleanupGroup::superseded:
        return QStringLiteral("superseded");
    case CleanupGroup::hidden:
        return QStringLiteral("hidden");
    case CleanupGroup::hideMarker:
        return QStringLiteral("hideMarker");
    case CleanupGroup::unfinished:
        return QStringLiteral("unfinished");
    }
    return {};
}

std::optional<CleanupGroup> cleanupGroupFromRawValue(const QString& raw)
{
    for (CleanupGroup group : allCleanupGroups) {
        if (cleanupGroupRawValue(group) == raw)
            return group;
    }
    return std::nullopt;
}

// The first version seen for a name is its newest. Example: "a" listed as upload, upload gives
// live then superseded. "a" listed as hide, upload gives hideMarker then hidden. Skipped rows
// return before the name check, so they never reset the current name.
VersionHistoryWalker::Verdict VersionHistoryWalker::classify(const nuvelo::B2FileVersion& version)
{
    const std::string& action = version.action.rawValue;
    if (action == "folder" || action == "start")
        return Verdict::skip;
    if (!m_hasName || version.fileName != m_name) {
        m_name = version.fileName;
        m_hasName = true;
        m_newestIsHideMarker = version.isHideMarker();
        if (!m_newestIsHideMarker)
            return Verdict::live;
    }
    if (version.isHideMarker())
        return Verdict::hideMarker;
    return m_newestIsHideMarker ? Verdict::hidden : Verdict::superseded;
}

StorageAudit::StorageAudit(const std::vector<nuvelo::B2FileVersion>& versions)
{
    VersionHistoryWalker walker;
    for (const auto& version : versions)
        add(version, walker);
    sealCandidates();
}

void StorageAudit::add(const nuvelo::B2FileVersion& version, VersionHistoryWalker& walker)
{
    using Verdict = VersionHistoryWalker::Verdict;
    // Every verdict that reaches the tally sets it; the start value only keeps GCC's optimiser from warning.
    CleanupGroup group = CleanupGroup::superseded;
    // Skipped and live versions return early, so only the three clean-up verdicts reach the
    // reclaimable figures below.
    switch (walker.classify(version)) {
    case Verdict::skip:
        return;
    case Verdict::live:
        currentBytes += version.contentLength;
        currentCount += 1;
        return;
    case Verdict::superseded:
        group = CleanupGroup::superseded;
        break;
    case Verdict::hidden:
        group = CleanupGroup::hidden;
        break;
    case Verdict::hideMarker:
        group = CleanupGroup::hideMarker;
        break;
    }
    reclaimableBytes += version.contentLength;
    reclaimableCount += 1;
    GroupTally& tally = byGroup[group];
    tally.count += 1;
    tally.bytes += version.contentLength;
    std::optional<QString> fileID;
    if (version.fileID) {
        // Hide markers are tallied and listed, but they are never kept as candidates because a
        // clean-up does not remove them.
        if (group != CleanupGroup::hideMarker)
            m_candidates[std::size_t(group)].add(*version.fileID);
        // The ID string is only built while the item can still fit under the cap; addItem drops
        // anything past it.
        if (int(items.size()) < maxItems)
            fileID = QString::fromStdString(*version.fileID);
    }
    addItem({QString::fromStdString(version.fileName), group, version.contentLength, std::move(fileID)});
}

// Using operator[] creates the unfinished tally even when count and bytes are both 0.
void StorageAudit::addAbandoned(std::int64_t bytes, std::int64_t count)
{
    abandonedBytes += bytes;
    abandonedCount += count;
    GroupTally& tally = byGroup[CleanupGroup::unfinished];
    tally.count += count;
    tally.bytes += bytes;
}

void StorageAudit::addUnfinishedItem(const QString& name, std::int64_t bytes)
{
    addItem({name, CleanupGroup::unfinished, bytes, std::nullopt});
}

void StorageAudit::noteUnfinished(const nuvelo::B2FileVersion& file)
{
    if (file.fileID)
        m_candidates[std::size_t(CleanupGroup::unfinished)].add(*file.fileID);
}

void StorageAudit::sealCandidates()
{
    for (FileIDSet& ids : m_candidates)
        ids.seal();
}

// Once there are 500 items, later ones are dropped and flagged, but their totals were already
// counted by the caller.
void StorageAudit::addItem(CleanupItem item)
{
    if (int(items.size()) < maxItems)
        items.push_back(std::move(item));
    else
        itemsTruncated = true;
}

QString storageMoneyText(std::int64_t bytes, double ratePerTBMonth)
{
    // Example: 2e12 bytes at 6.95 gives 13.9, shown with two decimals and the "$" symbol.
    const double value = ratePerTBMonth * (double(bytes) / 1e12);
    if (value == 0)
        return QStringLiteral("$0.00");
    if (value < 0.01)
        return QStringLiteral("under $0.01");
    return QLocale().toCurrencyString(value, QStringLiteral("$"), 2);
}

QString couldFreeText(const StorageAudit& audit, double ratePerTBMonth)
{
    const std::int64_t freeable = audit.freeableBytes();
    if (freeable >= 1)
        return boundedBytesText(freeable, audit.hasUnknownSizes()) + QStringLiteral(" \u00B7 ")
            + storageMoneyText(freeable, ratePerTBMonth) + QStringLiteral("/mo");
    // Reached when freeable is 0 but uploads were counted, for instance when all their sizes are
    // unknown. A count of 1 reads "1 unfinished upload to cancel".
    if (audit.abandonedCount >= 1)
        return QString::number(audit.abandonedCount) + QStringLiteral(" unfinished upload")
            + (audit.abandonedCount == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" to cancel");
    return QStringLiteral("nothing");
}

QString boundedBytesText(std::int64_t bytes, bool someUnknown)
{
    if (!someUnknown)
        return formattedBytes(bytes);
    if (bytes < 1)
        return QStringLiteral("size unknown");
    return QStringLiteral("at least ") + formattedBytes(bytes);
}

QString amountText(const ByteTotal& total)
{
    // An inexact total with no known bytes has no lower bound worth showing. An inexact total with
    // known bytes reads "at least …".
    if (!total.isExact() && total.knownBytes() < 1)
        return QStringLiteral("an unknown amount");
    return boundedBytesText(total.knownBytes(), !total.isExact());
}

std::uint64_t nextStorageStamp()
{
    static std::atomic<std::uint64_t> stamp{0};
    // The pre-increment is atomic, so concurrent callers each get a distinct value. The first call
    // returns 1.
    return ++stamp;
}

namespace {

constexpr int pageSize = 1000;

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw nuvelo::B2CancellationError();
}

} // namespace

StorageAudit takeBucketCensus(nuvelo::B2Client& client, const std::string& bucketID, CensusAccess access,
                              std::stop_token stop)
{
    StorageAudit audit;
    // The unfinished uploads are listed while the versions are walked (a stream starts at once), so the census
    // ends about when the walk does.
    std::optional<nuvelo::B2Stream<nuvelo::B2FileVersion>> unfinished;
    const std::optional<std::string>& prefix = access.namePrefix;
    // The unfinished stream is started before the walk so that both listings proceed together.
    if (access.countUnfinished)
        unfinished.emplace(client.unfinishedLargeFiles(bucketID, prefix));
    VersionHistoryWalker walker;
    VersionWalk walk(client, bucketID, prefix, pageSize);
    // nextPage calls the lambda for each version and returns false after the last page. The one
    // walker spans every page, so a name split across pages keeps its classification.
    while (walk.nextPage(stop, [&](const nuvelo::B2FileVersion& version, bool) { audit.add(version, walker); })) {
    }

    if (!unfinished) {
        audit.sealCandidates();
        return audit;
    }
    std::int64_t bytes = 0;
    std::int64_t count = 0;
    while (auto file = unfinished->next(stop)) {
        throwIfStopped(stop);
        // An upload this application is still sending is neither counted nor noted.
        if (file->fileID && access.sending.contains(QString::fromStdString(*file->fileID)))
            continue; // being uploaded right now, not abandoned
        ++count;
        // This is counted and noted before the ID check. An upload without an ID still adds to the
        // count but gets no item and no bytes.
        audit.noteUnfinished(*file);
        if (!file->fileID)
            continue;
        std::int64_t stored = 0;
        // When parts may not be read, the size stays 0 and is counted as unknown.
        bool known = access.readParts;
        if (access.readParts) {
            try {
                stored = readStoredParts(client, *file->fileID, stop).bytes;
            } catch (const nuvelo::B2CancellationError&) {
                throw;
            } catch (...) {
                // The upload may have finished or been cancelled since it was listed: its size is unknown.
                throwIfStopped(stop);
                known = false;
            }
        }
        if (!known)
            audit.abandonedUnknownCount += 1;
        audit.addUnfinishedItem(QString::fromStdString(file->fileName), stored);
        bytes += stored;
    }
    audit.addAbandoned(bytes, count);
    audit.sealCandidates();
    return audit;
}

// Sums contentLength over every part on every page. The stop is checked before the first request
// and again by each next().
StoredParts readStoredParts(nuvelo::B2Client& client, const std::string& largeFileID, std::stop_token stop)
{
    StoredParts stored;
    throwIfStopped(stop);
    auto parts = client.allParts(largeFileID, pageSize);
    while (const std::optional<nuvelo::B2Part> part = parts.next(stop)) {
        stored.bytes += part->contentLength;
        stored.count += 1;
    }
    return stored;
}
