#pragma once

#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>

class ActivityLog;
class AppContext;
class CloudKeyValueStore;
class Settings;

// The settings that follow the user from computer to computer while key sync is on, in the order handled.
inline const QStringList syncedSettingKeys{QStringLiteral("storageRatePerTBMonth"),
                                           QStringLiteral("existingFilePolicy"),
                                           QStringLiteral("recordWholeFileChecksum")};

// Mirrors the synced settings between the user's settings and the shared key-value store while key sync is on:
// a change of the store is adopted here, a change here is written there. GUI thread only.
class SettingsSync : public QObject {
    Q_OBJECT

public:
    SettingsSync(Settings& settings, CloudKeyValueStore& cloud, AppContext& context, ActivityLog& log,
                 QObject* parent = nullptr);

    // On: adopt the store's values, write ours that it lacks, then follow changes both ways. Off: stop
    // following; nothing is deleted anywhere.
    void setEnabled(bool enabled);
    // At start-up, while key sync is on: adopt the store's values and follow changes (no push).
    void startIfKeySyncIsOn();

    // Adopts the store's values into the settings (the store wins; of a map only missing entries are added).
    void pull();
    // Writes the settings' values into the store (ours win; settings never stored are not written).
    void push();

    void observeCloudSettingChanges();
    void observeLocalSettingChanges();
    bool isObservingCloud() const { return static_cast<bool>(m_cloudChangeObserver); }
    bool isObservingLocal() const { return static_cast<bool>(m_defaultsChangeObserver); }

    // `local` with every entry of `incoming` whose key it lacks, and how many were added.
    static std::pair<QMap<QString, QString>, int> mergeMissingEntries(const QMap<QString, QString>& incoming,
                                                                      QMap<QString, QString> local);

private:
    Settings& m_settings;
    CloudKeyValueStore& m_cloud;
    AppContext& m_context;
    ActivityLog& m_log;
    QMetaObject::Connection m_cloudChangeObserver;
    QMetaObject::Connection m_defaultsChangeObserver;
};
