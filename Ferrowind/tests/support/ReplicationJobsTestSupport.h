#pragma once

// Fixtures of the job screens' tests: a walk that only records what it is asked, and small rules and buckets.

#include "B2Session.h"
#include "ReplicationEntry.h"
#include "ReplicationJobActions.h"

#include <QTimeZone>

#include <memory>

// A walk that only records what it is asked to do.
class FakeWalk : public ReplicationWalk {
public:
    bool isRunning() const override { return running; }
    std::optional<ReplicationProgressReport> report() const override { return seeded; }
    int pagesWalked() const override { return pages; }
    std::optional<QString> error() const override { return failure; }
    bool repeatsWhileOpen() const override { return repeats; }
    void setRepeatsWhileOpen(bool on) override { repeats = on; }
    void start(const QString& bucket, std::shared_ptr<B2Session>, const QString& prefix,
               const std::optional<QDateTime>& cut) override
    {
        if (running)
            return;
        running = true;
        ++starts;
        bucketID = bucket;
        startedPrefix = prefix;
        cutOff = cut;
        Q_EMIT changed();
    }
    void stop() override
    {
        if (!running)
            return;
        running = false;
        ++stops;
        Q_EMIT changed();
    }
    // Sets what the walk holds, as a walk in progress or a finished one would.
    void set(std::optional<ReplicationProgressReport> report, bool isRunning = false)
    {
        seeded = std::move(report);
        running = isRunning;
        Q_EMIT changed();
    }

    bool running = false;
    bool repeats = false;
    int pages = 0;
    int starts = 0;
    int stops = 0;
    QString bucketID;
    QString startedPrefix;
    std::optional<QDateTime> cutOff;
    std::optional<ReplicationProgressReport> seeded;
    std::optional<QString> failure;
};

inline QDateTime utcTime(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute), QTimeZone::utc());
}

inline ReplicationProgressReport progressReport(int pending, int notEvaluated, int currentFailed = 0,
                                                bool stopped = false)
{
    ReplicationProgressReport r;
    r.pending = pending;
    r.notEvaluated = notEvaluated;
    r.currentFailedCount = currentFailed;
    r.failed = currentFailed;
    r.wasStopped = stopped;
    return r;
}

// A session that never reaches the network, for screens whose walks are fakes.
inline std::shared_ptr<B2Session> offlineSession(const std::string& accountID = "acct")
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = accountID;
    return std::make_shared<B2Session>(StoredKey{"k", "Test", QString::fromStdString(accountID)}, nullptr,
                                       authorization);
}
