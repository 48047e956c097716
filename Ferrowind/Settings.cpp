/*
 * Wraps a QSettings store, either the native per-user one or an INI file at a given path, adding
 * registered defaults, change signals and immediate syncing. Reads fall back from stored value to
 * registered default to the caller's fallback. Writes and removals sync at once and emit changed
 * only on a real change.
 */
#include "Settings.h"

Settings::Settings(QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("Ferrowind"), QStringLiteral("Ferrowind")))
{
}

Settings::Settings(const QString& filePath, QObject* parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

Settings::~Settings() = default;

QString Settings::fileName() const
{
    return m_settings->fileName();
}

QSettings::Format Settings::format() const
{
    return m_settings->format();
}

// For example, a key not stored but registered as 5, read with fallback 0, gives 5; contains
// ignores defaults.
QVariant Settings::value(const QString& key, const QVariant& fallback) const
{
    if (m_settings->contains(key))
        return m_settings->value(key);
    const auto registered = m_defaults.constFind(key);
    if (registered != m_defaults.constEnd())
        return *registered;
    return fallback;
}

bool Settings::contains(const QString& key) const
{
    return m_settings->contains(key);
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    // An equal stored value writes nothing and emits no signal.
    if (m_settings->contains(key) && m_settings->value(key) == value)
        return;
    m_settings->setValue(key, value);
    m_settings->sync();
    Q_EMIT changed(key);
}

void Settings::remove(const QString& key)
{
    if (!m_settings->contains(key))
        return;
    m_settings->remove(key);
    m_settings->sync();
    Q_EMIT changed(key);
}

QStringList Settings::keys() const
{
    return m_settings->allKeys();
}

// A later registration replaces an earlier one for the same key; defaults are never written to the
// store.
void Settings::registerDefaults(const QVariantMap& defaults)
{
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        m_defaults.insert(it.key(), it.value());
}

// Fails for the whole map if any value is not a string, so {"a": 1} gives nullopt; an empty map
// gives an empty result.
std::optional<QMap<QString, QString>> stringMapValue(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    QMap<QString, QString> map;
    const QVariantMap raw = value.toMap();
    for (auto it = raw.constBegin(); it != raw.constEnd(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

void Settings::sync()
{
    m_settings->sync();
}
