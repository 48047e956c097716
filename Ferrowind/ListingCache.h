#pragma once

#include "Ferrowind/BrowserRows.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <tuple>

// Complete folder listings of one window's browser, so that going back to a folder shows it at once without a
// request. Only a listing whose last page has arrived is stored; entries are replaced whole or removed, never
// changed in place, and never expire. GUI thread only.
class ListingCache {
public:
    struct Key {
        QString bucketID;
        QString prefix;
        QString mode; // the listing mode's text, "Current" or "All Versions"

        friend bool operator==(const Key&, const Key&) = default;
        friend bool operator<(const Key& a, const Key& b)
        {
            return std::tie(a.bucketID, a.prefix, a.mode) < std::tie(b.bucketID, b.prefix, b.mode);
        }
    };

    struct Entry {
        // Every page in B2's order, unfiltered. Shared with the browser that listed it: a listing is held once.
        BrowserRows files;
        QDateTime fetchedAt;
    };

    std::optional<Entry> entry(const Key& key) const;
    void store(const Key& key, Entry entry);

    // Drops both modes' listings of exactly this folder; its sub-folders stay.
    void invalidateFolder(const QString& bucketID, const QString& prefix);
    // Drops every listing of the bucket.
    void invalidateBucket(const QString& bucketID);
    // Drops everything (the window's key changed: another key may not read what this one listed).
    void clear();
    // Grows with every clear(): a listing asked for before it is stored only while the epoch is still the one it
    // was asked in.
    quint64 epoch() const { return m_epoch; }

    int size() const { return static_cast<int>(m_entries.size()); }

private:
    std::map<Key, Entry> m_entries;
    quint64 m_epoch = 0;
};
