#pragma once

#include "Keychain.h"

#include <QUuid>

// Puts every service of the wrapped store under a name of its own ("com.plovan.ferrowind" becomes
// "com.plovan.ferrowind.test-<uuid>"), so a test against a real Secret Service can never see or touch the
// application's own items, even when it runs outside the sandbox the test command makes. Removes what it wrote
// when it goes.
class KeysIsolatedSecretStore final : public SecretStore {
public:
    explicit KeysIsolatedSecretStore(SecretStore& inner)
        : m_inner(inner)
        , m_suffix(QStringLiteral(".test-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }

    ~KeysIsolatedSecretStore() override
    {
        for (const QString& service : {Keychain::keyService, Keychain::accountService}) {
            try {
                m_inner.remove(Query{inside(service), std::nullopt, Sync::any});
            } catch (...) {
            }
        }
    }

    QString inside(const QString& service) const { return service + m_suffix; }

    std::vector<Item> find(const Query& query) override
    {
        std::vector<Item> items = m_inner.find(in(query));
        for (Item& item : items)
            item.service = query.service;
        return items;
    }
    std::optional<QByteArray> readSecret(const Query& query) override { return m_inner.readSecret(in(query)); }
    void store(const Item& item, const QByteArray& secret) override
    {
        Item renamed = item;
        renamed.service = inside(item.service);
        m_inner.store(renamed, secret);
    }
    int update(const Query& query, const Changes& changes) override { return m_inner.update(in(query), changes); }
    int remove(const Query& query) override { return m_inner.remove(in(query)); }

private:
    Query in(Query query) const
    {
        query.service = inside(query.service);
        return query;
    }

    SecretStore& m_inner;
    QString m_suffix;
};
