#pragma once

#include "ReplicationJob.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

#include <QMap>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

// One replication rule of a source bucket, joined with the job record this application saved for it (none for
// a rule made elsewhere, or whose record is gone). A snapshot of the bucket list it was built from.
struct ReplicationEntry {
    nuvelo::B2Bucket bucket;
    nuvelo::B2ReplicationRule rule;
    std::optional<ReplicationJob> job;
    // A recorded job whose rule B2 no longer holds on its listed source bucket: a removal that stopped half-way,
    // or a set-up that never ended. `rule` is rebuilt from the record; removing it finishes the mapping and keys.
    bool partlyRemoved = false;

    // Source bucket ID, "/", rule name: the same text keys the job record, its saved report and its walk.
    QString id() const;

    // The source rules of every bucket whose replication setting is readable and configured, bucket by bucket
    // and rule by rule, each with the record of its id; then the partly removed jobs, those recorded for a
    // listed bucket whose readable setting has no rule of theirs (a set-up still running in this process
    // aside, and a record this process changed since the listing was asked for, at `listedAt`: that listing
    // cannot tell); then stably sorted newest job first, entries without a job last. Without `listedAt` every
    // record is judged.
    static std::vector<ReplicationEntry>
    entries(const std::vector<nuvelo::B2Bucket>& buckets, const QMap<QString, ReplicationJob>& jobs,
            std::optional<std::chrono::steady_clock::time_point> listedAt = std::nullopt);

    // The saved destination name while the job still sends where its rule does, else the listed bucket's
    // name, else the raw bucket ID.
    QString destinationName(const std::vector<nuvelo::B2Bucket>& buckets) const;

    friend bool operator==(const ReplicationEntry&, const ReplicationEntry&) = default;
};
