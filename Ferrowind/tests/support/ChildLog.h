#pragma once

// The activity log a child test process wrote to the "log" folder of its work folder, read back by the parent.

#include "ActivityLogFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <vector>

inline std::vector<LogEntry> childLogEntries(const QString& workFolder)
{
    std::vector<LogEntry> entries;
    const QDir folder(QDir(workFolder).filePath(QStringLiteral("log")));
    for (const QString& name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (auto entry = LogFile::decodeLine(line))
                entries.push_back(std::move(*entry));
    }
    return entries;
}
