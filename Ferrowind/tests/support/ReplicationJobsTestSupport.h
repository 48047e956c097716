#pragma once

// Fixtures of the job screens' tests: a walk that only records what it is asked, and small rules and buckets.

#include "B2Session.h"
#include "Nuvelo/core/B2Authorization.h"
#include "ReplicationEntry.h"
#include "ReplicationJobActions.h"

#include <QTimeZone>

#include <memory>
#include <string>
#include <vector>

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
               const std::optional<QDateTime>& cut, const std::optional<QDateTime>& cutEnds = std::nullopt) override
    {
        if (running)
            return;
        running = true;
        ++starts;
        bucketID = bucket;
        startedPrefix = prefix;
        cutOff = cut;
        cutOffEnds = cutEnds;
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
    std::optional<QDateTime> cutOffEnds;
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

// Every capability B2 knows, by name: a standard key that may do anything (B2 refuses a master key in a
// replication configuration).
inline std::vector<std::string> allCapabilityNames()
{
    std::vector<std::string> names;
    for (const auto& capability : nuvelo::B2Capability::allOrdered())
        names.push_back(capability.rawValue());
    return names;
}

inline nuvelo::B2ReplicationRule testRule(const std::string& name, const std::string& destination = "dest",
                                          const std::string& prefix = "", std::optional<bool> enabled = std::nullopt,
                                          std::optional<bool> existing = std::nullopt)
{
    nuvelo::B2ReplicationRule r;
    r.replicationRuleName = name;
    r.destinationBucketID = destination;
    r.fileNamePrefix = prefix;
    r.isEnabled = enabled;
    r.includeExistingFiles = existing;
    return r;
}

// A bucket that is the source of `rules`.
inline nuvelo::B2Bucket testBucket(const std::string& id, const std::string& name,
                                   std::vector<nuvelo::B2ReplicationRule> rules)
{
    nuvelo::B2Bucket b;
    b.bucketID = id;
    b.bucketName = name;
    nuvelo::B2ReplicationConfiguration configuration;
    configuration.asReplicationSource = nuvelo::B2ReplicationSource{std::move(rules), "key"};
    b.replication = nuvelo::B2BucketReplication::configured(configuration);
    return b;
}
