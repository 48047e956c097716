#pragma once

// The browser's models against the in-process emulator: one emulator and account per test binary, a bucket of
// its own for each test, real sessions made the way the key store makes them.

#include "ActivityLog.h"
#include "B2Session.h"
#include "BrowserModel.h"
#include "ProcessServices.h"
#include "Settings.h"

#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

struct BrowserWorld {
    b2emu::Emulator emulator;
    b2emu::Credentials master = emulator.createAccount();
    std::shared_ptr<ProcessServices> services = std::make_shared<ProcessServices>(
        std::make_shared<nuvelo::B2CurlTransport>(), std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
        std::make_shared<nuvelo::testsupport::FakeSleeper>());

    // Shared by every test of the binary: starting an emulator per test would cost more than the tests.
    static BrowserWorld& shared()
    {
        static BrowserWorld world;
        return world;
    }

    std::shared_ptr<B2Session> session(const b2emu::Credentials& credentials)
    {
        auto client = services->makeClient(QString::fromStdString(credentials.keyID),
                                           QString::fromStdString(credentials.applicationKey));
        auto authorization = client->authorizeAccount();
        return std::make_shared<B2Session>(StoredKey{QString::fromStdString(credentials.keyID), QStringLiteral("Key"),
                                                     QString::fromStdString(credentials.accountID)},
                                           client, authorization);
    }
    std::shared_ptr<B2Session> masterSession() { return session(master); }

    // A new bucket with a name no other test uses.
    nuvelo::B2Bucket bucket(const std::string& type = "allPrivate")
    {
        static std::atomic<int> next{0};
        const std::string name = "browser-" + std::to_string(++next) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
        emulator.createBucket(master.accountID, name, type);
        return masterClient()->listBuckets(name).at(0);
    }

    std::shared_ptr<nuvelo::B2Client> masterClient()
    {
        static std::shared_ptr<nuvelo::B2Client> client = masterSession()->client();
        return client;
    }
};

// Runs an operation that takes a completion and waits (bounded) until it has run.
template <class Start>
bool browserAwait(Start start)
{
    bool finished = false;
    start([&finished] { finished = true; });
    return keysWaitUntil([&] { return finished; });
}

// Lets every piece of background work end and its answer be handled (or dropped).
inline void browserSettle()
{
    blockingPool().waitForDone(30000);
    keysDrainEvents();
}

// The normal answer, late.
inline b2emu::Emulator::Fault browserDelay(int ms)
{
    b2emu::Emulator::Fault fault;
    fault.status = 0;
    fault.delayMs = ms;
    return fault;
}

// A refusal that the client does not retry.
inline b2emu::Emulator::Fault browserRefusal()
{
    b2emu::Emulator::Fault fault;
    fault.status = 403;
    fault.code = "access_denied";
    fault.message = "refused";
    return fault;
}
