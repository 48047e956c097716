#pragma once

// What the key management tests share: one emulator per test binary (each test makes its own account), settings
// in a temporary folder, an in-memory log and sessions made straight from emulator credentials.

#include "ActivityLog.h"
#include "B2Session.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

// An answer refused with this status, code and message.
inline b2emu::Emulator::Fault keysFault(int status, const std::string& code, const std::string& message)
{
    b2emu::Emulator::Fault fault;
    fault.status = status;
    fault.code = code;
    fault.message = message;
    return fault;
}

// The normal answer, so that the fault queued behind it hits the next request.
inline b2emu::Emulator::Fault keysPassOne()
{
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = 1;
    return fault;
}

inline b2emu::Emulator& keysEmulator()
{
    static b2emu::Emulator emulator;
    return emulator;
}

struct KeysEmulatorWorld {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
    std::unique_ptr<ActivityLog> log = std::make_unique<ActivityLog>(*settings, QString());
    std::shared_ptr<ProcessServices> services = std::make_shared<ProcessServices>(
        std::make_shared<nuvelo::B2CurlTransport>(), std::make_shared<nuvelo::B2NullLogSink>(),
        keysEmulator().baseURL(), std::make_shared<nuvelo::testsupport::FakeSleeper>());

    ~KeysEmulatorWorld() { keysEmulator().clearFaults(); }

    b2emu::Emulator& emulator() { return keysEmulator(); }

    // A connected session for the credentials, authorized at once.
    std::shared_ptr<B2Session> session(const b2emu::Credentials& credentials, const QString& label = QStringLiteral("Key"))
    {
        auto client = services->makeClient(QString::fromStdString(credentials.keyID),
                                           QString::fromStdString(credentials.applicationKey));
        const nuvelo::B2Authorization authorization = client->authorization();
        return std::make_shared<B2Session>(
            StoredKey{QString::fromStdString(credentials.keyID), label, QString::fromStdString(credentials.accountID)},
            client, authorization);
    }

    // A new account whose listed keys carry these names, created in this order.
    b2emu::Credentials accountWithKeys(const std::vector<std::string>& names,
                                       std::vector<std::string> capabilities = {"listBuckets", "listFiles"})
    {
        const b2emu::Credentials master = emulator().createAccount();
        auto client = services->makeClient(QString::fromStdString(master.keyID),
                                           QString::fromStdString(master.applicationKey));
        std::unordered_set<nuvelo::B2Capability> set;
        for (const auto& c : capabilities)
            set.insert(nuvelo::B2Capability(c));
        for (const std::string& name : names)
            client->createKey(name, set, {});
        return master;
    }

    // The key names B2 holds for the account, read afresh with its master key, sorted.
    QStringList keyNamesAtEmulator(const b2emu::Credentials& master)
    {
        auto client = services->makeClient(QString::fromStdString(master.keyID),
                                           QString::fromStdString(master.applicationKey));
        QStringList out;
        for (const auto& key : client->allKeys(100).collect({}))
            out << QString::fromStdString(key.keyName);
        out.sort();
        return out;
    }

    QList<LogEntry> entries(const QString& message) const { return keysEntries(*log, message); }
};
