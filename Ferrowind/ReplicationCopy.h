#pragma once

#include "ReplicationPlan.h"

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2Replication.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>

#include <optional>
#include <vector>

struct ReplicationJob;
struct ReplicationPreflightReport;
struct ReplicationProgressReport;

// The replication feature's texts, so that every screen words one fact the same way. Pure functions.
struct ReplicationCopy {
    // The name of the bucket the first source rule copies to: the job record's name when it records that
    // bucket, else the listed bucket's; none without a source rule or when neither knows it.
    static std::optional<QString> destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                        const std::vector<nuvelo::B2Bucket>& buckets);
    static std::optional<QString> destinationBucketName(const nuvelo::B2ReplicationConfiguration& configuration,
                                                        const ReplicationJob* job,
                                                        const std::vector<nuvelo::B2Bucket>& buckets);
    // The help of the "Replicate or Migrate" command for a bucket, or for none.
    static QString replicateMenuHelp(const nuvelo::B2Bucket* bucket);
    // B2 allows this many replication rules on one source bucket.
    static constexpr int maxSourceRules = 2;
    // The bucket's configured source rules (none when replication is absent, unreadable or unconfigured).
    static std::size_t sourceRuleCount(const nuvelo::B2Bucket& bucket);

    // Why a set-up failed: the payment text for "no_payment_history", else the error's own description.
    static QString setupFailure(const std::exception_ptr& error);

    // Why the planned rule cannot be added to the source bucket; none when it can. No destination ID: a
    // bucket still to be created.
    static std::optional<QString> ruleConflict(const std::vector<nuvelo::B2ReplicationRule>& sourceRules,
                                               const std::optional<QString>& destinationBucketID,
                                               const QString& ruleName);
    static QString sheetTitle(const std::optional<QString>& sourceBucketName,
                              const std::optional<ReplicationIntent>& fixedIntent);

    // One row of what a rule will not carry across.
    struct Limitation {
        QString id;
        QString text;
        std::optional<QString> count; // the scan's figures for the row, when there is a scan and the row has any

        friend bool operator==(const Limitation&, const Limitation&) = default;
    };
    // Always the eleven rows, in order.
    static QList<Limitation> limitations(const std::optional<ReplicationPreflightReport>& report);
    static QString scanSummary(const ReplicationPreflightReport& report);

    // "<source>-copy", "-copy2", ... the first that no existing bucket has, ignoring case; at most 63 characters.
    static QString suggestedBucketName(const QString& sourceName, const QStringList& existingNames);

    static QString countsPredateJob(const QDateTime& firstSweep);
    static QString predatingStatusNote(qint64 count, const QDateTime& firstSweep);
    // "3 files, 1.2 KB" (no byte part for a total below 1).
    static QString fileCount(qint64 count, qint64 bytes);
    static QString failedSummary(const ReplicationProgressReport& report);
    static QString olderVersionsNote(const ReplicationProgressReport& report);
    static QString supersededFailuresNote(qint64 count);
    static QString newVersionsNote(qint64 count);
    static QString repeatCheckCost(const std::optional<qint64>& fileCount);

    // A point in time as the replication texts write it: day, month name, hour and minutes, in the user's
    // locale and time zone; no year, weekday or seconds.
    static QString dateText(const QDateTime& time);
    // "1 file", "0 files": the count and its noun, plural unless the count is exactly 1.
    static QString counted(qint64 count, const QString& noun);
};
