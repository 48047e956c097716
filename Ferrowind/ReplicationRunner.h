#pragma once

#include "ReplicationJob.h"

#include "Nuvelo/account/B2Replication.h"

#include <QString>

#include <functional>
#include <optional>
#include <stop_token>

namespace nuvelo {
class B2Client;
}

// The replication steps that taking a bucket apart needs. Blocking (called off the GUI thread); each throws
// the error of the read or update that failed. Log lines go to `report` (level 0-4, message, detail); the
// caller records them on the GUI thread and drops the job's record once a removal has returned.
class ReplicationRemoval {
public:
    using Report = std::function<void(int level, const QString& message, const QString& detail)>;

    virtual ~ReplicationRemoval() = default;

    // The bucket's replication configuration as freshly listed; none when no listed bucket has that ID or it has
    // no configuration. Throws when the key may not read it, so nothing is deleted on a guess.
    virtual std::optional<nuvelo::B2ReplicationConfiguration> freshBucket(nuvelo::B2Client& client,
                                                                          const QString& bucketID,
                                                                          std::stop_token stop) = 0;
    // Takes a job apart: its rule on the source bucket, its mapping on the destination bucket unless another rule
    // still sends there, and the keys it minted that nothing uses any more.
    virtual void removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                           const QString& thisAccountID, bool removing, const Report& report,
                           std::stop_token stop) = 0;
    // Takes apart only this account's end of a job whose other end is in another account.
    virtual void removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client,
                                        const QString& thisAccountID, const Report& report,
                                        std::stop_token stop) = 0;
};

// The removal as the replication engine does it.
class ReplicationRunner : public ReplicationRemoval {
public:
    std::optional<nuvelo::B2ReplicationConfiguration> freshBucket(nuvelo::B2Client& client, const QString& bucketID,
                                                                  std::stop_token stop) override;
    void removeJob(const ReplicationJob& job, nuvelo::B2Client& source, nuvelo::B2Client& destination,
                   const QString& thisAccountID, bool removing, const Report& report, std::stop_token stop) override;
    void removeThisAccountsHalf(const ReplicationJob& job, nuvelo::B2Client& client, const QString& thisAccountID,
                                const Report& report, std::stop_token stop) override;

    // "2d 3h", "45m": days, hours and minutes, at most two units, zero units left out.
    static QString runningTime(qint64 seconds);
};
