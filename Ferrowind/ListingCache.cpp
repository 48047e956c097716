/*
 * Keeps whole folder listings in an ordered map keyed by bucket, prefix and mode. A lookup returns
 * a copy of the entry or nothing, and a store overwrites any entry under the same key. Removal
 * filters either by bucket alone or by bucket and prefix together, whatever the mode.
 */
#include "ListingCache.h"

std::optional<ListingCache::Entry> ListingCache::entry(const Key& key) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void ListingCache::store(const Key& key, Entry entry)
{
    m_entries.insert_or_assign(key, std::move(entry));
}

void ListingCache::invalidateFolder(const QString& bucketID, const QString& prefix)
{
    std::erase_if(m_entries, [&](const auto& item) {
        return item.first.bucketID == bucketID && item.first.prefix == prefix;
    });
}

void ListingCache::invalidateBucket(const QString& bucketID)
{
    std::erase_if(m_entries, [&](const auto& item) { return item.first.bucketID == bucketID; });
}

void ListingCache::clear()
{
    m_entries.clear();
    ++m_epoch;
}
