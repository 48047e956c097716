/*
 * Turns a progress report into a list of likely causes for failed copies, and words each cause as
 * a sentence. `diagnose` tests the current failures against the documented causes. It adds the
 * causes in the enum's order, each with the number of files it covers. `explanation` then builds
 * the sentence from the kind, the count and the one extra field that only some kinds fill.
 */
#include "ReplicationFailureDiagnosis.h"

#include "ReplicationCopy.h"
#include "ReplicationPreflight.h"

using Kind = ReplicationFailureDiagnosis::Kind;

namespace {

// Each cause starts from a default diagnosis, so since and destinationKnown stay empty unless the
// caller sets them.
ReplicationFailureDiagnosis cause(Kind kind, int count)
{
    ReplicationFailureDiagnosis diagnosis;
    diagnosis.kind = kind;
    diagnosis.count = count;
    return diagnosis;
}

// Only exactly 1 takes the singular text; 0 takes the plural.
QString pick(int n, const char* one, const char* other)
{
    return QLatin1String(n == 1 ? one : other);
}

} // namespace

QList<ReplicationFailureDiagnosis> ReplicationFailureDiagnosis::diagnose(const ReplicationProgressReport& report,
                                                                         std::optional<bool> objectLock)
{
    QList<ReplicationFailureDiagnosis> causes;
    // With no failures at all, no cause is given, whatever the other counts hold.
    if (report.failed < 1)
        return causes;
    // An unreadable setting counts as missing: only a destination read as having Object Lock
    // clears files that are held or retained.
    const bool lockMissing = objectLock != true;
    bool refusing = false;
    // Refusing needs at least 3 current failures and no completed upload after the earliest failed
    // one. Example: 5 current failures with nothing completed since gives destinationRefusing with
    // count 5.
    if (report.earliestFailedUpload && report.currentFailedCount >= 3 && report.completedUploadedAfterEarliestFailed == 0) {
        ReplicationFailureDiagnosis d = cause(Kind::destinationRefusing, report.currentFailedCount);
        d.since = *report.earliestFailedUpload;
        causes << d;
        refusing = true;
    }
    // Only current failures are counted. A file can add to several causes but adds at most 1 to
    // explained.
    int metadata = 0, encrypted = 0, locked = 0, explained = 0;
    for (const auto& file : report.failedFiles) {
        if (!file.currentFailed)
            continue;
        const bool overLimit = file.metadataBytes > replicationMetadataLimit;
        const bool isLocked = file.hasLegalHold || file.hasRetention;
        metadata += overLimit;
        encrypted += file.isSSEC;
        locked += isLocked;
        // Locked files count as explained only when Object Lock is missing or unknown; with it on,
        // they stay unexplained.
        explained += overLimit || file.isSSEC || (isLocked && lockMissing);
    }
    if (metadata > 0)
        causes << cause(Kind::metadataOverLimit, metadata);
    if (encrypted > 0)
        causes << cause(Kind::clientEncrypted, encrypted);
    if (locked > 0 && lockMissing) {
        ReplicationFailureDiagnosis d = cause(Kind::lockWithoutObjectLock, locked);
        // True only when the setting was read as off; an unreadable setting picks the wording that
        // it cannot be read.
        d.destinationKnown = objectLock == false;
        causes << d;
    }
    if (report.supersededFailedCount >= 1)
        causes << cause(Kind::supersededOnly, report.supersededFailedCount);
    if (report.hiddenFailedCount >= 1)
        causes << cause(Kind::hidden, report.hiddenFailedCount);
    // Example: 10 current failures, 3 over the metadata limit and 2 SSE-C, one file being both,
    // gives explained 4 and unexplained 6.
    const int unexplained = report.currentFailedCount - explained;
    // While the destination is refusing, the remaining failures are put down to that, so no
    // unexplained cause is added.
    if (unexplained >= 1 && !refusing)
        causes << cause(Kind::unexplained, unexplained);
    return causes;
}

QString ReplicationFailureDiagnosis::explanation() const
{
    const QString n = QString::number(count);
    switch (kind) {
    case Kind::destinationRefusing:
        return QStringLiteral("Every file uploaded since ") + ReplicationCopy::dateText(since) +
               QStringLiteral(" has failed to copy, ") + ReplicationCopy::counted(count, QStringLiteral("current file")) +
               QStringLiteral(", whatever their size or type, and nothing uploaded since has completed. That is the "
                              "destination account refusing writes, not the files. Backblaze does not say why; its two "
                              "documented causes are a cap reached on that account (Caps & Alerts in the Backblaze "
                              "console) and a key without permission to write there.");
    case Kind::metadataOverLimit:
        // Gives "1 carries" and "2 carry".
        return n + QStringLiteral(" carr") + pick(count, "ies", "y") +
               QStringLiteral(" more than 2,048 bytes of metadata, which Backblaze does not replicate.");
    case Kind::clientEncrypted:
        return n + QLatin1Char(' ') + pick(count, "is", "are") +
               QStringLiteral(" encrypted with a key of yours (SSE-C), which Backblaze does not replicate.");
    case Kind::lockWithoutObjectLock:
        return n + QLatin1Char(' ') + pick(count, "has", "have") +
               QStringLiteral(" a legal hold or a retention date, which needs Object Lock on the destination") +
               (destinationKnown ? QStringLiteral(", and that bucket does not have it.")
                                 : QStringLiteral(". Ferrowind cannot read that destination's setting."));
    case Kind::supersededOnly:
        return ReplicationCopy::counted(count, QStringLiteral("older version")) +
               QStringLiteral(" failed while a newer version of the same name exists. Nothing current is missing.");
    case Kind::hidden:
        // Gives "1 failed version sits" and "2 failed versions sit".
        return n + QStringLiteral(" failed version") + pick(count, " sits", "s sit") +
               QStringLiteral(" under a hide marker. The file is hidden here, so nothing current is missing.");
    case Kind::unexplained:
        return n + QStringLiteral(" current file") + pick(count, " shows", "s show") +
               QStringLiteral(" nothing in the listing that Backblaze documents as a cause.");
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}
