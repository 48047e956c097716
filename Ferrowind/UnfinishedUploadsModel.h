#pragma once

#include "BackgroundTask.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/files/B2FileVersion.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class ActivityLog;
class B2Session;
class BucketHealth;

// The unfinished large uploads of one bucket, with what their parts hold, except the ones this application is
// sending right now. Records the abandoned figures in the window's bucket health. GUI thread only.
class UnfinishedUploadsModel : public QObject {
    Q_OBJECT

public:
    struct Item {
        nuvelo::B2FileVersion file;
        std::optional<std::int64_t> storedBytes;
        std::optional<std::int64_t> partCount;
        bool isCancelling = false;

        QString identity() const;
    };

    explicit UnfinishedUploadsModel(ActivityLog& log, QObject* parent = nullptr);
    ~UnfinishedUploadsModel() override;

    const std::vector<Item>& items() const { return m_items; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& error() const { return m_error; }
    bool hasLoaded() const { return m_hasLoaded; }
    const std::shared_ptr<B2Session>& session() const { return m_session; }
    const std::optional<nuvelo::B2Bucket>& bucket() const { return m_bucket; }
    // The sum over the items whose size is known.
    std::int64_t totalStoredBytes() const;
    // The items whose size is not known (not read yet, or unreadable with this key): totalStoredBytes leaves
    // them out, so it is only a lower bound while this is not 0.
    int unknownSizeCount() const;

    void setInFlightFileIDs(std::function<QSet<QString>()> inFlight) { m_inFlight = std::move(inFlight); }
    void setHealth(BucketHealth* health) { m_health = health; }
    void setOnBucketGone(std::function<void(const QString& bucketID)> onGone) { m_onBucketGone = std::move(onGone); }

    // Lists the bucket's unfinished uploads, then reads their sizes; `done` runs when this load has ended (not
    // when a newer one replaced it).
    void load(const nuvelo::B2Bucket& bucket, std::shared_ptr<B2Session> session, std::function<void()> done = {});
    // The last load again; nothing before any load.
    void reload(std::function<void()> done = {});
    // Reads every listed item's parts again. `until`, when stopped, ends the recheck early (a sheet closing);
    // the items it had not read keep their sizes. Each size read updates the bucket health of the bucket the
    // recheck was sent for.
    void recheckSizes(std::function<void()> done = {}, std::stop_token until = {});
    // Cancels the upload at B2 (its parts are deleted) and takes it off the list.
    void cancel(const Item& item, std::function<void()> done = {});

Q_SIGNALS:
    void changed();

private:
    Item* findItem(const QString& identity);
    void finishLoad(int runningHere);
    // The list held for the bucket: the one listed now, or the one listed before it; none for any other.
    std::vector<Item>* listOf(const QString& bucketID);
    // Records the upload half of the bucket's health from the list held for it, unless a load of it is under way
    // (that load records when it ends).
    void recordHealth(const QString& bucketID);
    void sizeRead(const QString& bucketID, const QString& identity, std::int64_t bytes, std::int64_t parts);

    ActivityLog& m_log;
    std::vector<Item> m_items;
    bool m_isLoading = false;
    std::optional<QString> m_error;
    bool m_hasLoaded = false;
    std::shared_ptr<B2Session> m_session;
    std::optional<nuvelo::B2Bucket> m_bucket;
    // The last full list of the bucket shown before this one: a size or cancel answered after the user moved on
    // still counts in that bucket's health.
    QString m_leftBucketID;
    std::vector<Item> m_leftItems;
    std::function<QSet<QString>()> m_inFlight;
    BucketHealth* m_health = nullptr;
    std::function<void(const QString&)> m_onBucketGone;

    BackgroundTask m_loads;   // a newer load replaces an older one
    BackgroundTask m_sizes;   // size readings, dropped with the list they were read for
};
