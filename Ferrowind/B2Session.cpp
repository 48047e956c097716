/*
 * Provides a hash for stored keys, the session's one mutable part (its key, announced on change),
 * and free helpers. The helpers narrow a listing prefix against the key's limit, turn a prefix
 * into a request parameter, word the note on limited counts, and read the region from the
 * authorization's S3 endpoint host.
 */
#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"

#include <QUrl>

size_t qHash(const StoredKey& key, size_t seed) noexcept
{
    // Whether an account ID is present is hashed too, so a missing ID and an empty one hash
    // differently, matching `==`.
    return qHashMulti(seed, key.keyID, key.label, key.accountID.value_or(QString()), key.accountID.has_value());
}

B2Session::B2Session(StoredKey key, std::shared_ptr<nuvelo::B2Client> client, nuvelo::B2Authorization authorization,
                     QObject* parent)
    : QObject(parent)
    , m_key(std::move(key))
    , m_client(std::move(client))
    , m_authorization(std::move(authorization))
{
}

B2Session::~B2Session() = default;

void B2Session::setKey(const StoredKey& key)
{
    // An unchanged key emits nothing.
    if (m_key == key)
        return;
    m_key = key;
    Q_EMIT keyChanged();
}

QString B2Session::namePrefix() const
{
    return QString::fromStdString(m_authorization.storage.namePrefix().value_or(std::string()));
}

std::optional<QString> listablePrefix(const QString& keyPrefix, const QString& within)
{
    // Key prefix "p/" with within "p/a/" gives "p/a/", and "p/a/" with within "p/" gives "p/a/" as
    // well. "p/" with "q/" gives none. An empty `within` returns the key prefix itself.
    if (within.startsWith(keyPrefix))
        return within;
    if (keyPrefix.startsWith(within))
        return keyPrefix;
    return std::nullopt;
}

std::optional<std::string> prefixParameter(const QString& prefix)
{
    // An empty prefix becomes no parameter, so the listing covers the whole bucket.
    return prefix.isEmpty() ? std::nullopt : std::optional<std::string>(prefix.toStdString());
}

QString keyPrefixNote(const QString& keyPrefix, const QString& verb)
{
    if (keyPrefix.isEmpty())
        return {};
    return QStringLiteral("Only names starting with \u201C") + keyPrefix + QStringLiteral("\u201D are ") + verb
        + QLatin1Char('.');
}

std::optional<QString> regionOfAuthorization(const nuvelo::B2Authorization& authorization)
{
    if (!authorization.storage.s3URL)
        return std::nullopt;
    const QUrl url(QString::fromStdString(*authorization.storage.s3URL));
    const QString host = url.host(QUrl::FullyEncoded);
    if (host.isEmpty())
        return std::nullopt;
    // Fewer than two labels, or a first label other than "s3", gives none. Otherwise the second
    // label is returned, whatever follows it.
    const QStringList pieces = host.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() < 2 || pieces.first() != QLatin1String("s3"))
        return std::nullopt;
    return pieces.at(1);
}
