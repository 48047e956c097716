#pragma once

#include "FileIDSet.h"
#include "Settings.h"

#include "Nuvelo/files/B2FileVersion.h"

#include <array>
#include <stop_token>
#include <string>

namespace nuvelo {
class B2Client;
}

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

// What a clean-up could remove, in the order the clean-up sheet offers them.
enum class CleanupGroup { superseded, hidden, hideMarker, unfinished };

inline constexpr CleanupGroup allCleanupGroups[] = {CleanupGroup::superseded, CleanupGroup::hidden,
                                                    CleanupGroup::hideMarker, CleanupGroup::unfinished};

QString cleanupGroupRawValue(CleanupGroup group);
// Exactly the four raw values; anything else is no group.
std::optional<CleanupGroup> cleanupGroupFromRawValue(const QString& raw);

// One clean-up candidate. Unfinished uploads carry no file ID.
struct CleanupItem {
    QString name;
    CleanupGroup group = CleanupGroup::superseded;
    std::int64_t bytes = 0;
    std::optional<QString> fileID;

    QString identity() const { return fileID.value_or(QStringLiteral("unfinished")) + QLatin1Char('/') + name; }
    friend bool operator==(const CleanupItem&, const CleanupItem&) = default;
};

// Walks one bucket's version listing in B2's order (names ascending, a name's versions newest first) and says
// what each version is. The versions of a name are adjacent, so only the current name is remembered: a walk
// over millions of versions holds nothing that grows.
//
// Unfinished large files ("start" entries) are skipped: they are neither a live version nor an old one, and a
// file being uploaded again must keep its complete version live. Folder rows are skipped too.
class VersionHistoryWalker {
public:
    enum class Verdict { skip, live, superseded, hidden, hideMarker };

    Verdict classify(const nuvelo::B2FileVersion& version);

private:
    std::string m_name;
    bool m_hasName = false;
    bool m_newestIsHideMarker = false;
};

// A byte total that leaves out sizes that could not be read: the known bytes are only a lower bound while
// unknownCount is not 0. Totals travel as this so that no text can show the bound as exact.
class ByteTotal {
public:
    ByteTotal() = default;
    ByteTotal(std::int64_t knownBytes, std::int64_t unknownCount) : m_known(knownBytes), m_unknown(unknownCount) {}

    std::int64_t knownBytes() const { return m_known; }
    std::int64_t unknownCount() const { return m_unknown; }
    bool isExact() const { return m_unknown == 0; }

    ByteTotal& operator+=(const ByteTotal& other)
    {
        m_known += other.m_known;
        m_unknown += other.m_unknown;
        return *this;
    }
    friend bool operator==(const ByteTotal&, const ByteTotal&) = default;

private:
    std::int64_t m_known = 0;
    std::int64_t m_unknown = 0; // the sizes left out
};

// The census of one bucket: live data, what a clean-up could free, abandoned uploads.
struct StorageAudit {
    struct GroupTally {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
        friend bool operator==(const GroupTally&, const GroupTally&) = default;
    };

    static constexpr int maxItems = 500;

    std::int64_t currentBytes = 0;
    std::int64_t currentCount = 0;
    std::int64_t reclaimableBytes = 0;
    std::int64_t reclaimableCount = 0;
    std::int64_t abandonedBytes = 0;
    std::int64_t abandonedCount = 0;
    // Unfinished uploads whose stored parts could not be read: counted, but their bytes are not in abandonedBytes.
    std::int64_t abandonedUnknownCount = 0;
    std::vector<CleanupItem> items;
    bool itemsTruncated = false;
    std::map<CleanupGroup, GroupTally> byGroup;

    // The file IDs of every candidate counted in a group a clean-up removes: old versions, versions of hidden
    // files and unfinished uploads (hide markers are never removed, so theirs are not kept). A clean-up of this
    // audit removes only these, and each only while it is still in the group it was counted in.
    const FileIDSet& candidates(CleanupGroup group) const { return m_candidates[std::size_t(group)]; }

    StorageAudit() = default;
    // The census of a whole listing, in B2's order.
    explicit StorageAudit(const std::vector<nuvelo::B2FileVersion>& versions);

    // Feeds the next versions of a listing, page by page; `walker` lives for the whole listing.
    void add(const nuvelo::B2FileVersion& version, VersionHistoryWalker& walker);
    // Adds unfinished uploads to the abandoned figures; always leaves an `unfinished` tally behind.
    void addAbandoned(std::int64_t bytes, std::int64_t count);
    // Lists one unfinished upload as a candidate, under the item cap (the figures come from addAbandoned).
    void addUnfinishedItem(const QString& name, std::int64_t bytes);
    // Notes an unfinished upload the census listed, so that a clean-up of this audit may cancel it.
    void noteUnfinished(const nuvelo::B2FileVersion& file);
    // Ends the census: sorts the candidates' IDs for look-ups.
    void sealCandidates();

    std::int64_t freeableBytes() const { return reclaimableBytes + abandonedBytes; }
    ByteTotal freeable() const { return {freeableBytes(), abandonedUnknownCount}; }
    ByteTotal stored() const { return {currentBytes + freeableBytes(), abandonedUnknownCount}; }
    // Some sizes are unknown: a byte figure that includes the abandoned bytes is only a lower bound.
    bool hasUnknownSizes() const { return abandonedUnknownCount > 0; }

    friend bool operator==(const StorageAudit&, const StorageAudit&) = default;

private:
    void addItem(CleanupItem item);

    std::array<FileIDSet, 4> m_candidates; // by group
};

// The user's storage price in US dollars per 10^12 bytes per month (the settings window edits it).
inline const SettingKey<double> kStorageRatePerTBMonth{"storageRatePerTBMonth", 6.95};

// The monthly price of `bytes` at `ratePerTBMonth` US dollars per 10^12 bytes: "$0.00", "under $0.01" or the
// amount in the locale's currency style.
QString storageMoneyText(std::int64_t bytes, double ratePerTBMonth);
// What cleaning the bucket up could free: "1.5 GB · $0.01/mo", "2 unfinished uploads to cancel" or "nothing";
// "at least 1.5 GB · …" when some sizes could not be read.
QString couldFreeText(const StorageAudit& audit, double ratePerTBMonth);
// A byte count that leaves out sizes that could not be read: as formattedBytes when `someUnknown` is false,
// else "at least 2 MB", or "size unknown" when nothing was read.
QString boundedBytesText(std::int64_t bytes, bool someUnknown);
// An amount in a sentence: "2 MB", "at least 2 MB", or "an unknown amount" when no size was read.
QString amountText(const ByteTotal& total);

// A number that grows with every call, process-wide: tells which of two storage events (an audit stored, a
// clean-up ended) came later, whatever the clocks say.
std::uint64_t nextStorageStamp();

// What the connected key lets a census read: unfinished uploads need listFiles, their parts writeFiles; a key
// limited to a name prefix lists only below `namePrefix` (none: the whole bucket). `sending` holds the large
// uploads this application is sending: they are not abandoned and are left out.
struct CensusAccess {
    bool countUnfinished = true;
    bool readParts = true;
    std::optional<std::string> namePrefix;
    QSet<QString> sending;
};

// The census of one bucket, taken on a worker thread: every version, page by page (the listing is never held
// whole), then the unfinished uploads with their stored parts. Throws the client's errors, except that a part
// listing that fails (the upload finished meanwhile), or parts the key may not read, leave that upload's size
// unknown (abandonedUnknownCount); a stop throws the library's cancellation error.
StorageAudit takeBucketCensus(nuvelo::B2Client& client, const std::string& bucketID, CensusAccess access,
                              std::stop_token stop);

// The stored parts of one unfinished large file, every page read.
struct StoredParts {
    std::int64_t bytes = 0;
    std::int64_t count = 0;
};
StoredParts readStoredParts(nuvelo::B2Client& client, const std::string& largeFileID, std::stop_token stop);
