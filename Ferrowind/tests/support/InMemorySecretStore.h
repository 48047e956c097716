#pragma once

#include "Keychain.h"

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// A secret store held in memory, for tests of everything above the Keychain layer. Items keep the order in
// which they were first written. Each operation kind can be made to fail with a status.
class InMemorySecretStore final : public SecretStore {
public:
    struct Entry {
        Item item;
        QByteArray secret;
    };

    std::vector<Entry> entries;

    // When set, every call of that kind throws KeychainFailure with the status.
    std::optional<int> failFind;
    std::optional<int> failRead;
    std::optional<int> failStore;
    std::optional<int> failUpdate;
    std::optional<int> failRemove;
    // The store's own message carried by those failures.
    QString failMessage;
    // Told of every call ("find", "readSecret", "store", "update", "remove") on the calling thread.
    std::function<void(const char* operation, const Query& query)> onCall;

    std::vector<Item> find(const Query& query) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("find", query);
        throwIf(failFind);
        std::vector<Item> found;
        for (const Entry& entry : entries)
            if (matches(entry.item, query))
                found.push_back(entry.item);
        return found;
    }

    std::optional<QByteArray> readSecret(const Query& query) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("readSecret", query);
        throwIf(failRead);
        for (const Entry& entry : entries)
            if (matches(entry.item, query))
                return entry.secret;
        return std::nullopt;
    }

    void store(const Item& item, const QByteArray& secret) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("store", Query{item.service, item.account, Sync::any});
        throwIf(failStore);
        for (Entry& entry : entries) {
            if (entry.item.service == item.service && entry.item.account == item.account
                && entry.item.synchronizable == item.synchronizable) {
                entry = Entry{item, secret};
                return;
            }
        }
        entries.push_back(Entry{item, secret});
    }

    int update(const Query& query, const Changes& changes) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("update", query);
        throwIf(failUpdate);
        int count = 0;
        for (Entry& entry : entries) {
            if (!matches(entry.item, query))
                continue;
            ++count;
            if (changes.label)
                entry.item.label = changes.label->isEmpty() ? std::nullopt : changes.label;
            if (changes.generic)
                entry.item.generic = changes.generic;
            if (changes.synchronizable)
                entry.item.synchronizable = *changes.synchronizable;
        }
        return count;
    }

    int remove(const Query& query) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("remove", query);
        throwIf(failRemove);
        const auto before = entries.size();
        std::erase_if(entries, [&](const Entry& entry) { return matches(entry.item, query); });
        return static_cast<int>(before - entries.size());
    }

    // Test helpers: the secret of a key item, and how many items a key has.
    // Unlock requests; each lifts a simulated lock (failFind of storeLocked) unless failUnlock is set.
    int unlockRequests = 0;
    std::optional<int> failUnlock;
    void unlock() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        told("unlock", Query{});
        ++unlockRequests;
        throwIf(failUnlock);
        if (failFind == KeychainFailure::storeLocked)
            failFind.reset();
    }

    std::optional<QByteArray> secretOf(const QString& service, const QString& account) const
    {
        for (const Entry& entry : entries)
            if (entry.item.service == service && entry.item.account == account)
                return entry.secret;
        return std::nullopt;
    }
    int countOf(const QString& service, const QString& account) const
    {
        int count = 0;
        for (const Entry& entry : entries)
            if (entry.item.service == service && entry.item.account == account)
                ++count;
        return count;
    }

private:
    void told(const char* operation, const Query& query) const
    {
        if (onCall)
            onCall(operation, query);
    }

    mutable std::recursive_mutex m_mutex;

    void throwIf(const std::optional<int>& status) const
    {
        if (status)
            throw KeychainFailure(*status, failMessage);
    }

    static bool matches(const Item& item, const Query& query)
    {
        if (item.service != query.service)
            return false;
        if (query.account && item.account != *query.account)
            return false;
        switch (query.sync) {
        case Sync::any:
            return true;
        case Sync::local:
            return !item.synchronizable;
        case Sync::synced:
            return item.synchronizable;
        }
        return false;
    }
};
