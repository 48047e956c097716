/*
 * The constructor builds the world in dependency order. It creates a settings file inside the
 * temporary folder, a log on those settings, and services aimed at the binary's shared emulator.
 * It then adds a model on the settings and log, and finally a fresh master account so each test's
 * buckets are its own. Sessions come from services->makeClient. run and load block on a model
 * operation's completion. names and entries read back what the model and log hold.
 */
#pragma once

// The bucket screens' tests: one emulator per test binary (each test makes its own account), settings in a
// temporary folder, an in-memory activity log, and sessions made straight from emulator keys.

#include "ActivityLog.h"
#include "B2Session.h"
#include "BucketsModel.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/EmulatorSession.h"
#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct BucketsWorld {
    // dir is declared first so it is destroyed last, after the settings and log that write into
    // it.
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::shared_ptr<ProcessServices> services;
    // The model is declared after the settings and log, so it is destroyed before them.
    std::unique_ptr<BucketsModel> model;
    b2emu::Credentials master;

    BucketsWorld()
    {
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                     std::make_shared<nuvelo::B2NullLogSink>(),
                                                     emulator().baseURL(),
                                                     std::make_shared<nuvelo::testsupport::FakeSleeper>());
        model = std::make_unique<BucketsModel>(*settings, *log);
        // A new account per world keeps tests apart while they share one emulator.
        master = emulator().createAccount();
    }

    // This is one emulator per test binary, torn down when the tests end.
    static b2emu::Emulator& emulator() { return sharedEmulator(); }

    std::shared_ptr<B2Session> session(const b2emu::Credentials& credentials)
    {
        const QString keyID = QString::fromStdString(credentials.keyID);
        auto client = services->makeClient(keyID, QString::fromStdString(credentials.applicationKey));
        auto authorization = client->authorization();
        return std::make_shared<B2Session>(
            StoredKey{keyID, QStringLiteral("Test key"), QString::fromStdString(credentials.accountID)}, client,
            authorization);
    }

    // A key of this account with these capabilities (every bucket).
    b2emu::Credentials key(std::vector<std::string> capabilities)
    {
        return emulator().createKey(master.accountID, std::move(capabilities));
    }

    std::string bucket(const std::string& name, const std::string& type = "allPrivate")
    {
        // The bucket is created under the master account, so a session from master or one of its
        // keys can list it.
        return emulator().createBucket(master.accountID, name, type);
    }

    // Runs one model operation (given its completion) and waits for it to return.
    bool run(const std::function<void(BucketsModel::Done)>& operation)
    {
        // The completion may run synchronously inside the operation, in which case the wait ends
        // at once. It returns false if the completion has not run within keysWaitUntil's bound.
        bool done = false;
        operation([&done] { done = true; });
        return keysWaitUntil([&] { return done; });
    }

    bool load(const std::shared_ptr<B2Session>& s)
    {
        return run([&](BucketsModel::Done done) { model->load(s, std::move(done)); });
    }

    QStringList names() const
    {
        QStringList out;
        // Bucket names come back in the order the model holds them.
        for (const auto& b : model->buckets())
            out << QString::fromStdString(b.bucketName);
        return out;
    }

    QList<LogEntry> entries(const QString& category) const
    {
        QList<LogEntry> out;
        // Only entries whose category matches exactly are kept, in log order.
        for (const auto& entry : log->entries())
            if (entry.category == category)
                out << entry;
        return out;
    }
};
