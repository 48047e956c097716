/*
 * Implements the digest set. Each ID is hashed by a per-thread BLAKE2b-160 hasher, and the first
 * 16 bytes are kept as two 64-bit words. add appends and tracks whether the vector is still
 * strictly ascending; seal sorts and drops repeats once. contains scans linearly before sealing
 * and uses a binary search after. Copies share one table, and a copy is made before any write to a
 * table that another holder still uses.
 */
#include "FileIDSet.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <algorithm>
#include <cstring>

// Blake2b_160 yields 20 bytes; only the first 16 are copied, high from bytes 0 to 7 and low from 8
// to 15, in the machine's byte order.
FileIDSet::Digest FileIDSet::digestOf(std::string_view id)
{
    // One hasher per thread: counts and runs look IDs up on their own workers.
    thread_local QCryptographicHash hasher(QCryptographicHash::Blake2b_160);
    // The thread_local hasher keeps its state between calls, so it must be reset before each ID.
    hasher.reset();
    hasher.addData(QByteArrayView(id.data(), qsizetype(id.size())));
    const QByteArrayView bytes = hasher.resultView();
    Digest digest;
    std::memcpy(&digest.high, bytes.data(), sizeof digest.high);
    std::memcpy(&digest.low, bytes.data() + sizeof digest.high, sizeof digest.low);
    return digest;
}

// Copy-on-write: a table shared with another set is duplicated before appending, so the other set
// does not change.
void FileIDSet::add(std::string_view id)
{
    if (!m_table)
        m_table = std::make_shared<Table>();
    else if (m_table.use_count() > 1)
        m_table = std::make_shared<Table>(*m_table);
    Table& table = *m_table;
    const Digest digest = digestOf(id);
    // sorted stays true only while each new digest is strictly greater than the last one. For
    // digests added in the order 3, 5, 5, the second 5 clears it, and seal then has work to do.
    table.sorted = table.sorted && (table.digests.empty() || table.digests.back() < digest);
    table.digests.push_back(digest);
}

// Returns at once when the table is still sorted, because strictly ascending order also means
// there are no repeats.
void FileIDSet::seal()
{
    if (!m_table || m_table->sorted)
        return;
    if (m_table.use_count() > 1)
        m_table = std::make_shared<Table>(*m_table);
    std::vector<Digest>& digests = m_table->digests;
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    // The spare capacity stays: a large vector's untouched tail is never resident, and shrinking would copy it.
    m_table->sorted = true;
}

// A default-constructed set has no table and contains nothing.
bool FileIDSet::contains(std::string_view id) const
{
    return m_table && containsDigest(digestOf(id));
}

// Needs a table. contains checks for one first, and operator== calls this only when both sets are
// non-empty.
bool FileIDSet::containsDigest(const Digest& digest) const
{
    const std::vector<Digest>& digests = m_table->digests;
    if (!m_table->sorted)
        return std::find(digests.begin(), digests.end(), digest) != digests.end();
    return std::binary_search(digests.begin(), digests.end(), digest);
}

// Counts capacity and not size, because seal keeps the spare tail allocated.
std::size_t FileIDSet::heldBytes() const
{
    return m_table ? m_table->digests.capacity() * sizeof(Digest) : 0;
}

// Two sets are equal when they share one table or are both empty. Otherwise their sizes must
// match, and two sealed tables are compared element by element.
bool operator==(const FileIDSet& a, const FileIDSet& b)
{
    if (a.m_table == b.m_table || (a.size() == 0 && b.size() == 0))
        return true;
    if (a.size() != b.size())
        return false;
    if (a.m_table->sorted && b.m_table->sorted)
        return a.m_table->digests == b.m_table->digests;
    // Before sealing, the same IDs may stand in another order.
    return std::all_of(a.m_table->digests.begin(), a.m_table->digests.end(),
                       [&](const FileIDSet::Digest& digest) { return b.containsDigest(digest); });
}
