#pragma once

#include "B2Session.h"

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"

#include "b2emu/Emulator.h"

#include <gtest/gtest.h>

#include <memory>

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

// A connected session for a key of the emulator: a real client over libcurl whose retries do not sleep.
inline std::shared_ptr<B2Session> emulatorSession(const b2emu::Emulator& emulator, const b2emu::Credentials& key,
                                                  const QString& label = QStringLiteral("test key"))
{
    static const auto transport = std::make_shared<nuvelo::B2CurlTransport>();
    auto client = nuvelo::B2Client::create({key.keyID, key.applicationKey}, transport, nuvelo::B2RetryPolicy{},
                                           std::make_shared<nuvelo::testsupport::FakeSleeper>(),
                                           nuvelo::testsupport::fixedJitter(0.0),
                                           std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL());
    nuvelo::B2Authorization authorization = client->authorization();
    return std::make_shared<B2Session>(
        StoredKey{QString::fromStdString(key.keyID), label, QString::fromStdString(key.accountID)}, client,
        std::move(authorization));
}
