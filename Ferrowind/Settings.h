#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <QMap>

#include <memory>
#include <optional>

// A settings key declared once, with its default: `inline const SettingKey<int> kFoo{"foo", 3};`.
template <typename T>
struct SettingKey {
    const char* name;
    T defaultValue;
};

// A setting whose value is a map with text in every entry, as that map; none for any other value.
std::optional<QMap<QString, QString>> stringMapValue(const QVariant& value);

// The application's user defaults: QSettings behind one facade that announces every change, since
// QSettings itself has no change notification. Registered defaults answer for keys never written, as
// user defaults do, and are never stored.
class Settings : public QObject {
    Q_OBJECT

public:
    // The person's own settings file.
    explicit Settings(QObject* parent = nullptr);
    // A settings file at `filePath` (INI format); tests use a temporary one.
    explicit Settings(const QString& filePath, QObject* parent = nullptr);
    ~Settings() override;

    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    bool contains(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    QStringList keys() const;

    void registerDefaults(const QVariantMap& defaults);
    // Writes what is pending to the file now (for an end of the process that skips destructors).
    void sync();

    // The file behind these settings: a worker that must write a large value without holding up the GUI thread
    // writes it through a QSettings of its own on this file (QSettings objects of one process share a file's
    // contents, so readers here see the value at once), then has `changed` emitted here.
    QString fileName() const;
    QSettings::Format format() const;

    template <typename T>
    T get(const SettingKey<T>& key) const
    {
        const QVariant stored = value(QString::fromUtf8(key.name));
        if (!stored.isValid() || !stored.canConvert<T>())
            return key.defaultValue;
        return stored.value<T>();
    }

    template <typename T>
    void set(const SettingKey<T>& key, const T& newValue)
    {
        setValue(QString::fromUtf8(key.name), QVariant::fromValue(newValue));
    }

Q_SIGNALS:
    void changed(const QString& key);

private:
    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_defaults;
};
