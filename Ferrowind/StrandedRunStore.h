#pragma once

#include "StrandedFiles.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>

// The one table of repair runners by job id (source bucket ID, "/", rule name), made once at start-up: a repair
// keeps running, and stays visible, while its sheet is closed. Held in memory only. GUI thread only.
class StrandedRunStore : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The job's runner, made idle on first use.
    StrandedFilesRunner& runner(const QString& jobID);
    // The job's runner when there is one.
    StrandedFilesRunner* existingRunner(const QString& jobID) const;
    bool isWorking(const QString& jobID) const;
    // Stops the job's runner, if any, and forgets it.
    void discard(const QString& jobID);
    QStringList jobIDs() const;

Q_SIGNALS:
    void runsChanged();

private:
    std::map<QString, std::unique_ptr<StrandedFilesRunner>> m_runs;
};
