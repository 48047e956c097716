#pragma once

// Keeping a test cheap here (the whole suite runs with sanitizers, possibly on two cores):
// - put a new test in the existing *Tests.cpp of its area; every new file is another program to build and link;
// - share the expensive things: one emulator per program (sharedEmulator() below), an account or a bucket per test;
// - give the code under test a clock (setClock, a QDateTime function) and a FakeSleeper instead of waiting;
// - wait for a condition (eventuallyTrue, QTRY_VERIFY, QSignalSpy::wait), never for a fixed time; delays the
//   emulator adds (emulatorDelay) stay a few hundred milliseconds at most.

// A connected session on the in-process emulator, as the key store would build it, for model tests.

#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include <QElapsedTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

inline std::shared_ptr<nuvelo::B2Client> emulatorClient(const b2emu::Emulator& emulator,
                                                        const b2emu::Credentials& credentials)
{
    static const auto transport = std::make_shared<nuvelo::B2CurlTransport>();
    return nuvelo::B2Client::create(nuvelo::B2Credentials{credentials.keyID, credentials.applicationKey}, transport,
                                    nuvelo::B2RetryPolicy::defaults(),
                                    std::make_shared<nuvelo::testsupport::FakeSleeper>(), [] { return 0.5; },
                                    std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL());
}

inline std::shared_ptr<B2Session> emulatorSession(const b2emu::Emulator& emulator,
                                                  const b2emu::Credentials& credentials)
{
    auto client = emulatorClient(emulator, credentials);
    auto authorization = client->reauthorize();
    const QString keyID = QString::fromStdString(credentials.keyID);
    return std::make_shared<B2Session>(StoredKey{keyID, QStringLiteral("Test key"),
                                                 QString::fromStdString(credentials.accountID)},
                                       client, authorization);
}

// A fault that only holds the answer back `ms` milliseconds, then answers normally.
inline b2emu::Emulator::Fault emulatorDelay(int ms)
{
    b2emu::Emulator::Fault f;
    f.status = 0;
    f.delayMs = ms;
    return f;
}

// Runs the event loop until `done` holds, for at most `boundMs`.
template <class Pred>
bool eventuallyTrue(Pred done, int boundMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < boundMs)
        QTest::qWait(2);
    return done();
}

// One emulator for the whole test binary, stopped when the tests end (before the process's exit handlers, so no
// request is still being served while the emulator's tables go away).
inline b2emu::Emulator& sharedEmulator()
{
    struct Holder : ::testing::Environment {
        std::unique_ptr<b2emu::Emulator> emulator = std::make_unique<b2emu::Emulator>();
        void TearDown() override { emulator.reset(); }
    };
    static Holder* holder = [] {
        auto* made = new Holder;
        ::testing::AddGlobalTestEnvironment(made);
        return made;
    }();
    return *holder->emulator;
}
