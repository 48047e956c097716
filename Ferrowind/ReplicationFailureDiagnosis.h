#pragma once

#include "ReplicationProgress.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// A likely cause of failed replications, read from a progress report. Backblaze gives no reason for a failure,
// so these are the documented causes the listing can show.
struct ReplicationFailureDiagnosis {
    enum class Kind {
        destinationRefusing,
        metadataOverLimit,
        clientEncrypted,
        lockWithoutObjectLock,
        supersededOnly,
        hidden,
        unexplained,
    };
    Kind kind = Kind::unexplained;
    int count = 0;
    QDateTime since;               // destinationRefusing only
    bool destinationKnown = false; // lockWithoutObjectLock only

    // The causes, in declaration order; none when nothing failed. `objectLock` is the destination bucket's
    // Object Lock setting: on, off, or none when it cannot be read.
    static QList<ReplicationFailureDiagnosis> diagnose(const ReplicationProgressReport& report,
                                                       std::optional<bool> objectLock);
    // The sentence shown for the cause.
    QString explanation() const;

    friend bool operator==(const ReplicationFailureDiagnosis&, const ReplicationFailureDiagnosis&) = default;
};
