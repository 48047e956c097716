#pragma once

#include "Nuvelo/core/B2Authorization.h"

#include <QHashFunctions>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace nuvelo {
class B2Client;
}

// One application key the user keeps in the secret store.
struct StoredKey {
    QString keyID;
    QString label;                    // the item's name, or "Unnamed key"
    std::optional<QString> accountID; // none until a connection learns it

    friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

size_t qHash(const StoredKey& key, size_t seed = 0) noexcept;

// What every feature talks to B2 through: one stored key, the client built for it and the authorization that
// made the session valid. Sessions are made only by the key store and are shared by std::shared_ptr; features
// hold one for as long as they work with it. GUI thread only (the client itself is thread-safe).
class B2Session : public QObject {
    Q_OBJECT

public:
    B2Session(StoredKey key, std::shared_ptr<nuvelo::B2Client> client, nuvelo::B2Authorization authorization,
              QObject* parent = nullptr);
    ~B2Session() override;

    const StoredKey& key() const { return m_key; }
    // Replaced by the key store when a reload finds a new label or account ID for the same key.
    void setKey(const StoredKey& key);

    const std::shared_ptr<nuvelo::B2Client>& client() const { return m_client; }
    const nuvelo::B2Authorization& authorization() const { return m_authorization; }
    QString accountID() const { return QString::fromStdString(m_authorization.accountID); }
    // The file-name prefix the key is limited to; empty when it may list every name. B2 refuses a listing that
    // reaches outside it.
    QString namePrefix() const;

Q_SIGNALS:
    void keyChanged();

private:
    StoredKey m_key;
    const std::shared_ptr<nuvelo::B2Client> m_client;
    const nuvelo::B2Authorization m_authorization;
};

// Where a walk of the names under `within` (empty: the whole bucket) may list with a key limited to `keyPrefix`
// (empty: no limit): the narrower of the two, or none when they share no name, so there is nothing to list.
std::optional<QString> listablePrefix(const QString& keyPrefix, const QString& within = {});
// The prefix a listing sends: none for the whole bucket.
std::optional<std::string> prefixParameter(const QString& prefix);
// The sentence that says counts cover only the key's names ("Only names starting with “p/” are counted."), or
// empty when the key sees every name. `verb` is what the count did: "counted", "searched".
QString keyPrefixNote(const QString& keyPrefix, const QString& verb);

// The storage region of an authorization, read from its S3 endpoint ("s3.us-west-004.backblazeb2.com" gives
// "us-west-004"); none when the endpoint is missing or not of that form.
std::optional<QString> regionOfAuthorization(const nuvelo::B2Authorization& authorization);
