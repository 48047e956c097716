/*
 * Keeps an in-memory copy of one JSON object mirrored to a file. The constructor loads the file,
 * setObject changes the copy and then replaces the whole file, and a QFileSystemWatcher on both
 * the file and its folder calls onFileSystemChange, which rereads the file and reports the keys
 * that differ. watch() is called again after every write and every change, because replacing the
 * file ends the watch on it.
 */
#include "CloudKeyValueStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>
#include <QStandardPaths>

QString CloudKeyValueStore::defaultFilePath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return QDir(folder).filePath(QStringLiteral("synced-settings.json"));
}

CloudKeyValueStore::CloudKeyValueStore(const QString& filePath, QObject* parent)
    : QObject(parent)
    , m_filePath(filePath)
{
    // The folder must exist before the first write and before watch() adds it to the watcher.
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    m_values = readFile();
    QObject::connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &CloudKeyValueStore::onFileSystemChange);
    QObject::connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this,
                     &CloudKeyValueStore::onFileSystemChange);
    watch();
}

QVariant CloudKeyValueStore::object(const QString& key) const
{
    const auto it = m_values.constFind(key);
    // A stored JSON null counts as absent, so the caller gets an invalid QVariant just as for a
    // missing key.
    if (it == m_values.constEnd() || it->isNull() || it->isUndefined())
        return {};
    return it->toVariant();
}

void CloudKeyValueStore::setObject(const QVariant& value, const QString& key)
{
    if (value.isValid())
        m_values.insert(key, QJsonValue::fromVariant(value));
    else
        m_values.remove(key);
    // The watcher also fires for this write, but the reread then matches m_values, so no signal is
    // sent for the store's own changes.
    writeFile();
}

void CloudKeyValueStore::synchronize()
{
    onFileSystemChange();
}

void CloudKeyValueStore::watch()
{
    // The file is replaced on every write, which ends a watch on it; the folder's watch sees the replacement.
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);
    if (QFileInfo::exists(m_filePath) && !m_watcher.files().contains(m_filePath))
        m_watcher.addPath(m_filePath);
}

void CloudKeyValueStore::onFileSystemChange()
{
    watch();
    const QJsonObject fresh = readFile();
    // Keys added or altered are collected first, then keys that vanished; for example held
    // {a:1,b:2} against file {a:1,c:3} gives [c, b].
    QStringList changed;
    for (auto it = fresh.constBegin(); it != fresh.constEnd(); ++it)
        if (m_values.value(it.key()) != it.value())
            changed << it.key();
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        if (!fresh.contains(it.key()))
            changed << it.key();
    // When nothing differs, m_values is left as it is, so a repeated notification costs only a
    // read.
    if (changed.isEmpty())
        return;
    m_values = fresh;
    Q_EMIT changedExternally(changed);
}

QJsonObject CloudKeyValueStore::readFile() const
{
    QFile file(m_filePath);
    // A missing or unreadable file reads as empty, so onFileSystemChange then reports every held
    // key as removed and drops it.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // A file caught half-written or damaged changes nothing.
    if (!document.isObject())
        return m_values;
    return document.object();
}

void CloudKeyValueStore::writeFile()
{
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Only the owner may read or write the file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(m_values).toJson(QJsonDocument::Indented));
    // QSaveFile writes to a temporary file and renames it over the target on commit, so a reader
    // never sees a partly written file from this store.
    file.commit();
    watch();
}
