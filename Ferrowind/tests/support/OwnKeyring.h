#pragma once

// A keyring of a test's own: the test program runs one of its cases again inside a D-Bus session of its own,
// with a gnome-keyring started there and HOME and the XDG folders fresh. A keyring without a default
// collection, or a locked one, cannot be had in the session that the other test programs share.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

inline const char* ownKeyringVariable = "FERROWIND_OWN_KEYRING";

// True in the run inside the keyring of its own; the case skips itself in the ordinary run.
inline bool inOwnKeyring()
{
    return !qEnvironmentVariableIsEmpty(ownKeyringVariable);
}

struct OwnKeyringRun {
    int exitCode = -1;
    QString output;
};

// Runs the case `testName` ("Suite.Case") of this program in a new session whose gnome-keyring is started by
// the shell command `startKeyring`.
inline OwnKeyringRun runInOwnKeyring(const QString& testName, const QString& startKeyring)
{
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "config", "data", "cache", "runtime"}) {
        const QString path = dir.filePath(QString::fromLatin1(folder));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    environment.insert(QString::fromLatin1(ownKeyringVariable), QStringLiteral("1"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY")); // a prompt cannot be shown: it is dismissed at once
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("dbus-run-session"),
                  {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                   startKeyring + QStringLiteral(" >/dev/null 2>&1; exec \"$0\" --gtest_filter=\"$1\""),
                   QCoreApplication::applicationFilePath(), testName});
    OwnKeyringRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

// The run passed its one case, which ran rather than skipped.
#define EXPECT_OWN_KEYRING_PASSED(run)                                                                               \
    do {                                                                                                             \
        EXPECT_EQ((run).exitCode, 0) << (run).output.toStdString();                                                  \
        EXPECT_TRUE((run).output.contains(QStringLiteral("[  PASSED  ] 1 test")))                                    \
            << (run).output.toStdString();                                                                           \
        EXPECT_FALSE((run).output.contains(QStringLiteral("SKIPPED"))) << (run).output.toStdString();                 \
    } while (false)
