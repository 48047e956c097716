#pragma once

// A main window's process-wide services for tests: settings in a temporary folder, an in-memory activity log
// and secret store, and clients that talk to the in-process emulator.

#include "ActivityLog.h"
#include "AddKeyView.h"
#include "AppContext.h"
#include "Keychain.h"
#include "MainWindow.h"
#include "ProcessServices.h"
#include "RootView.h"
#include "Settings.h"

#include "support/InMemorySecretStore.h"
#include "support/KeysTestSupport.h"

#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/core/B2Log.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "b2emu/Emulator.h"

#include "support/QtPrinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

struct ShellWorld {
    QTemporaryDir dir;
    b2emu::Emulator emulator;
    InMemorySecretStore secrets;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<ActivityLog> log;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<AppContext> context;
    std::shared_ptr<ProcessServices> services;

    explicit ShellWorld(b2emu::Options options = {}) : emulator(std::move(options))
    {
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        log = std::make_unique<ActivityLog>(*settings, QString());
        keychain = std::make_unique<Keychain>(secrets, *settings, log.get());
        context = std::make_unique<AppContext>(*settings);
        services = std::make_shared<ProcessServices>(std::make_shared<nuvelo::B2CurlTransport>(),
                                                     std::make_shared<nuvelo::B2NullLogSink>(), emulator.baseURL(),
                                                     std::make_shared<nuvelo::testsupport::FakeSleeper>());
    }

    AppServices appServices() { return AppServices{*settings, *context, *log, *keychain, services, nullptr, nullptr, {}, {}, nullptr}; }
    RootView::Services rootServices() { return RootView::Services{*settings, *context, *log, *keychain, services, nullptr}; }

    // Stores a key as a person who added it before would have it: secret, name and account.
    StoredKey store(const b2emu::Credentials& credentials, const QString& label, bool withAccount = true)
    {
        const QString keyID = QString::fromStdString(credentials.keyID);
        const QString accountID = QString::fromStdString(credentials.accountID);
        keychain->saveKey(keyID, QString::fromStdString(credentials.applicationKey), label,
                          withAccount ? std::optional<QString>(accountID) : std::nullopt);
        return StoredKey{keyID, label, withAccount ? std::optional<QString>(accountID) : std::nullopt};
    }
};

// Waits (bounded, never sleeping) for a root view's switch to finish.
inline bool waitForSwitch(RootView& root, const std::function<void()>& start)
{
    bool done = false;
    auto connection = QObject::connect(&root, &RootView::switchFinished, [&] { done = true; });
    start();
    const bool ok = keysWaitUntil([&] { return done; });
    QObject::disconnect(connection);
    return ok;
}

// The add-key sheet the window shows, once it is on screen (bounded wait); none when it does not come.
inline AddKeyView* shownAddKeySheet(RootView& root)
{
    AddKeyView* found = nullptr;
    keysWaitUntil([&] {
        for (AddKeyView* sheet : root.findChildren<AddKeyView*>())
            if (sheet->isVisible())
                found = sheet;
        return found != nullptr;
    }, 5000);
    return found;
}
