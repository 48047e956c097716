#pragma once

#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// A small key-value store shared through a JSON file in the application's data folder, standing where the
// other platform has its cloud key-value store. Values are numbers, texts, booleans and maps of texts. Writes
// go to the file at once; a change of the file made by anyone else is announced with changedExternally().
// GUI thread only.
class CloudKeyValueStore : public QObject {
    Q_OBJECT

public:
    // "synced-settings.json" in the application's data folder.
    static QString defaultFilePath();

    explicit CloudKeyValueStore(const QString& filePath, QObject* parent = nullptr);

    // The value, or an invalid QVariant when the store holds none.
    QVariant object(const QString& key) const;
    // Stores the value and writes the file (an invalid value removes the key).
    void setObject(const QVariant& value, const QString& key);
    // Reads the file afresh; values someone else changed are announced.
    void synchronize();

    const QString& filePath() const { return m_filePath; }

Q_SIGNALS:
    // Keys whose values changed in the file since this store last read or wrote it.
    void changedExternally(const QStringList& keys);

private:
    void onFileSystemChange();
    void watch();
    QJsonObject readFile() const;
    void writeFile();

    QString m_filePath;
    QJsonObject m_values;
    QFileSystemWatcher m_watcher;
};
