/*
 * Checks the file inspector in three ways. FileInspectorModel turns one B2FileVersion, a bucket
 * name, a session's capabilities and the bucket's lock flag into FileInspectorContent: symbol,
 * title, subtitle, identity rows, protection and hold state, retention text, checksum and sorted
 * file info. The FileInspector sheet shows that content as plain text with copy buttons, caps its
 * height and scrolls. The legal-hold toggle is driven against the shared emulator through success,
 * an injected refusal, and closing the sheet or window while a change is in flight. The locale is
 * pinned to US English so grouped numbers and dates compare as literals.
 */
#include "FileInspector.h"
#include "ConfirmedWork.h"
#include "FormattedBytes.h"

#include "support/BrowserTestSupport.h"
#include "support/Shots.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>

#include <fmt/format.h>
#include <gtest/gtest.h>

using nuvelo::B2FileVersion;
using nuvelo::B2LegalHold;
using Hold = FileInspectorContent::Hold;
using Mode = nuvelo::B2DefaultRetention::Mode;

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The writeFileLegalHolds capability is what the content cases switch on to get Hold::editor
// rather than a read-only hold state.
std::shared_ptr<B2Session> offlineSession(bool mayChangeHolds)
{
    nuvelo::B2Authorization authorization;
    authorization.accountID = "acct";
    authorization.storage.allowed.capabilities.insert(nuvelo::B2Capability("listFiles"));
    if (mayChangeHolds)
        authorization.storage.allowed.capabilities.insert(nuvelo::B2Capability("writeFileLegalHolds"));
    return std::make_shared<B2Session>(StoredKey{"k", "k", std::nullopt}, nullptr, authorization);
}

// Folder entries get no file ID. Every other entry gets one built from the name's length, so
// "held.txt" (8 characters) gives "4_z8_f1", and equal-length names share an ID. The fixed upload
// timestamp lets "Uploaded" be compared with inspectorDateText of the same value.
B2FileVersion version(const std::string& name, const std::string& action = "upload")
{
    B2FileVersion v;
    v.fileName = name;
    v.action = nuvelo::B2FileAction{action};
    if (action != "folder")
        v.fileID = "4_z" + std::to_string(name.size()) + "_f1";
    v.uploadTimestamp = 1'700'000'000'000;
    return v;
}

// Wraps a retention as a known, readable value; either the mode or the date may be absent.
nuvelo::B2Readable<nuvelo::B2FileRetention> retention(std::optional<Mode> mode, std::optional<std::int64_t> until)
{
    return nuvelo::B2Readable<nuvelo::B2FileRetention>::known(nuvelo::B2FileRetention{mode, until});
}

// Keeps row order, so comparing the lists also checks the order of the rows.
QStringList labels(const QList<FileInspectorContent::Row>& rows)
{
    QStringList out;
    for (const auto& row : rows)
        out << row.label;
    return out;
}

// Returns the first row with that label, or "<no row>" so a missing row fails its comparison with
// a readable value.
QString value(const FileInspectorContent& content, const QString& label)
{
    for (const auto& row : content.identity)
        if (row.label == label)
            return row.value;
    return QStringLiteral("<no row>");
}

QStringList keys(const QList<FileInspectorContent::InfoItem>& items)
{
    QStringList out;
    for (const auto& item : items)
        out << item.key;
    return out;
}

// Locale-dependent texts in a fixed locale for the whole binary.
const bool englishLocale = [] {
    // The lambda runs while this variable is initialized, before any test, so every test sees
    // "1,234" style grouping.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return true;
}();

} // namespace

// Title is the last path segment: "report.pdf", and "2024" for the folder "photos/2024/". A name
// of only slashes stays whole. Hide markers and unfinished uploads get their own symbol and
// subtitle. A type never recorded shows "not recorded", and zero length shows "Zero bytes".
TEST(FileInspectorContent, WhatEachKindOfEntryShows)
{
    B2FileVersion file = version("docs/2024/report.pdf");
    file.contentType = "application/pdf";
    file.contentSHA1 = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
    file.contentLength = 1234;
    // "large_file_sha1" is present but loses to the real contentSHA1. The keys come back sorted by
    // code unit, so "Zeta" precedes "alpha".
    file.fileInfo = {{"large_file_sha1", "ffff"}, {"alpha", "1"}, {"Zeta", "2"}, {"src_last_modified_millis", "1600000000000"}};

    B2FileVersion held = version("held.txt");
    held.legalHold = B2LegalHold::on;

    B2FileVersion marker = version("gone.txt", "hide");
    // "none" is the no-checksum value, so the caption warns that downloads cannot be verified.
    marker.contentSHA1 = "none";
    marker.fileRetention = retention(Mode::compliance, std::nullopt);

    B2FileVersion unfinished = version("big/movie.mov", "start");
    unfinished.contentSHA1 = "none";
    // With contentSHA1 "none", the unfinished upload takes its checksum from large_file_sha1 and
    // credits the uploader.
    unfinished.fileInfo = {{"large_file_sha1", "0123abcd"}};

    B2FileVersion unreadable = version("secret.bin");
    unreadable.legalHold = B2LegalHold::unknown;
    // An unknown hold with unreadable retention yields Hold::unreadable even with the lock and the
    // right.
    unreadable.fileRetention = nuvelo::B2Readable<nuvelo::B2FileRetention>::notAuthorized();

    B2FileVersion governed = version("kept.txt");
    governed.fileRetention = retention(Mode::governance, 1'900'000'000'000);
    // A non-numeric value adds no "Source modified" row, but the key still lists under file info.
    governed.fileInfo = {{"src_last_modified_millis", "not a number"}};

    B2FileVersion modeless = version("plain.txt");
    modeless.fileRetention = retention(std::nullopt, 1'900'000'000'000);

    struct Case {
        const char* what;
        B2FileVersion entry;
        bool lock;
        bool mayChange;
        QString symbol;
        QString title;
        QString subtitle;
        QString fileID;
        QString type;
        QString size;
        bool sourceModified;
        bool protection;
        Hold hold;
        std::optional<QString> retention;
        bool compliance;
        std::optional<QString> sha1;
        QString integrityCaption;
        QStringList infoKeys;
    };
    const QString inB = QStringLiteral("File in b");
    const QString byB2 = QStringLiteral("Recorded by B2 for the whole file at upload.");
    const QString noSum = QStringLiteral("No checksum, so a download of this file cannot be verified.");
    // Hold::editor needs the lock, the right, an entry with a file ID that is not a hide marker,
    // and a readable hold. Protection shows for an editor, a hold that is on, a retention with a
    // mode, or an unreadable state. A retention without a mode counts as none. The compliance note
    // appears only in compliance mode, and a retention with no date omits "until".
    const Case cases[] = {
        {"file, lock and the right: hold editor; B2's checksum wins", file, true, true, "doc", "report.pdf", inB,
         q(*file.fileID), "application/pdf", formattedBytes(1234) + " (1,234 bytes)", true, true, Hold::editor,
         std::nullopt, false, q(*file.contentSHA1), byB2, {"Zeta", "alpha", "large_file_sha1", "src_last_modified_millis"}},
        {"held, no right to change", held, true, false, "doc", "held.txt", inB, q(*held.fileID), "not recorded",
         "Zero bytes", false, true, Hold::on, std::nullopt, false, std::nullopt, noSum, {}},
        {"hide marker: never an editor; compliance without a date", marker, true, true, "square.dashed", "gone.txt",
         "Hide marker. The file is not in the Current listing, and every version below it is still stored and still billed.",
         q(*marker.fileID), "not recorded", "Zero bytes", false, true, Hold::none, "Retained in compliance mode.", true,
         std::nullopt, noSum, {}},
        {"unfinished upload: editor; the uploader's checksum", unfinished, true, true, "exclamationmark.triangle",
         "movie.mov", "An unfinished large upload. Its completed parts are stored and billed.", q(*unfinished.fileID),
         "not recorded", "Zero bytes", false, true, Hold::editor, std::nullopt, false, "0123abcd",
         "Recorded by the uploader, not by Backblaze.", {"large_file_sha1"}},
        {"folder row: no file ID, no editor", version("photos/2024/", "folder"), true, true, "doc", "2024", inB,
         "none", "not recorded", "Zero bytes", false, false, Hold::none, std::nullopt, false, std::nullopt, noSum, {}},
        {"a name of only slashes", version("///"), false, false, "doc", "///", inB, q(*version("///").fileID),
         "not recorded", "Zero bytes", false, false, Hold::none, std::nullopt, false, std::nullopt, noSum, {}},
        {"unreadable hold beats the editor", unreadable, true, true, "doc", "secret.bin", inB, q(*unreadable.fileID),
         "not recorded", "Zero bytes", false, true, Hold::unreadable, std::nullopt, false, std::nullopt, noSum, {}},
        {"governance with a date, no lock", governed, false, false, "doc", "kept.txt", inB, q(*governed.fileID),
         "not recorded", "Zero bytes", false, true, Hold::none,
         "Retained in governance mode until " + inspectorDateText(1'900'000'000'000, false) + ".", false,
         std::nullopt, noSum, {"src_last_modified_millis"}},
        {"a retention without a mode is none", modeless, false, true, "doc", "plain.txt", inB, q(*modeless.fileID),
         "not recorded", "Zero bytes", false, false, Hold::none, std::nullopt, false, std::nullopt, noSum, {}},
        {"lock but no right: nothing to protect", version("a.txt"), true, false, "doc", "a.txt", inB,
         q(*version("a.txt").fileID), "not recorded", "Zero bytes", false, false, Hold::none, std::nullopt, false,
         std::nullopt, noSum, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own session, so only this case's mayChange flag decides the
        // capability.
        FileInspectorModel model(c.entry, QStringLiteral("b"), offlineSession(c.mayChange), c.lock, nullptr);
        const FileInspectorContent& got = model.content();
        EXPECT_EQ(got.symbol, c.symbol);
        EXPECT_EQ(got.title, c.title);
        EXPECT_EQ(got.subtitle, c.subtitle);
        // These six rows are always present in this order; "Source modified" is appended only when
        // src_last_modified_millis parses.
        QStringList expectedLabels{"Name", "Bucket", "File ID", "Type", "Size", "Uploaded"};
        if (c.sourceModified)
            expectedLabels << "Source modified";
        EXPECT_EQ(labels(got.identity), expectedLabels);
        EXPECT_EQ(value(got, "Name"), q(c.entry.fileName));
        EXPECT_EQ(value(got, "Bucket"), "b");
        EXPECT_EQ(value(got, "File ID"), c.fileID);
        EXPECT_EQ(value(got, "Type"), c.type);
        EXPECT_EQ(value(got, "Size"), c.size);
        EXPECT_EQ(value(got, "Uploaded"), inspectorDateText(1'700'000'000'000, true));
        if (c.sourceModified) {
            EXPECT_EQ(value(got, "Source modified"), inspectorDateText(1'600'000'000'000, true));
        }
        EXPECT_EQ(got.showsProtection, c.protection);
        EXPECT_EQ(got.hold, c.hold);
        EXPECT_EQ(got.retention, c.retention);
        EXPECT_EQ(got.complianceNote, c.compliance);
        EXPECT_EQ(got.sha1, c.sha1);
        EXPECT_EQ(got.integrityCaption, c.integrityCaption);
        EXPECT_EQ(keys(got.fileInfo), c.infoKeys);
        // Which rows carry a copy button.
        for (const auto& row : got.identity)
            EXPECT_EQ(row.copyable, row.label != "Size" && row.label != "Uploaded" && row.label != "Source modified")
                << row.label.toStdString();
    }
}

// The expected year and seconds come from the local-time conversion, so the check holds in any
// time zone; the form without seconds only has to be shorter.
TEST(FileInspectorContent, DatesNameTheirSecondsOnlyWhenAsked)
{
    const QString withSeconds = inspectorDateText(1'700'000'000'000, true);
    const QString without = inspectorDateText(1'700'000'000'000, false);
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toLocalTime();
    EXPECT_TRUE(withSeconds.contains(QString::number(when.date().year()))) << withSeconds.toStdString();
    EXPECT_TRUE(withSeconds.contains(QStringLiteral(":%1").arg(when.time().second(), 2, 10, QLatin1Char('0'))))
        << withSeconds.toStdString();
    EXPECT_LT(without.size(), withSeconds.size());
}

// The name and an info value contain markup, and every non-empty label must use Qt::PlainText, so
// they show literally. Without the right and without a lock, there is no Protection section and no
// hold toggle.
TEST(FileInspectorSheet, ShowsNamesAsPlainTextAndCopiesWholeValues)
{
    B2FileVersion entry = version("deep/folder/<b>bold</b> & an unusually long name that the sheet shortens in its middle.txt");
    entry.contentSHA1 = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
    entry.fileInfo = {{"note", "<i>not italic</i>"}};
    QWidget window;
    FileInspector* sheet = openFileInspector(&window, entry, QStringLiteral("bucket"), offlineSession(false), false,
                                             nullptr);
    ASSERT_NE(sheet, nullptr);
    const QStringList texts = sheet->texts();
    EXPECT_TRUE(texts.contains(q(entry.fileName)));
    EXPECT_TRUE(texts.contains("<i>not italic</i>"));
    EXPECT_FALSE(texts.contains("Protection"));
    EXPECT_EQ(sheet->holdToggle(), nullptr);
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }

    struct Copy {
        QString label;
        QString copied;
    };
    // The copied text is the whole value, including the long name that the sheet shortens for
    // display.
    const Copy copies[] = {{"Name", q(entry.fileName)},
                           {"Bucket", "bucket"},
                           {"File ID", q(*entry.fileID)},
                           {"Type", "not recorded"},
                           {"SHA1", q(*entry.contentSHA1)}};
    for (const Copy& c : copies) {
        QToolButton* button = sheet->copyButton(c.label);
        ASSERT_NE(button, nullptr) << c.label.toStdString();
        EXPECT_EQ(button->toolTip(), "Copy " + c.label);
        // Seeding the clipboard with "before" makes a button that copies nothing fail.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        button->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied);
    }
    // Size, like Uploaded and Source modified, has no copy button.
    EXPECT_EQ(sheet->copyButton("Size"), nullptr);
    EXPECT_LT(sheet->height(), 560); // a short sheet for short content

    // Long content: the sheet stops at its maximum and the sections scroll.
    for (int i = 0; i < 60; ++i)
        entry.fileInfo[fmt::format("key-{:02}", i)] = "value";
    FileInspector* tall = openFileInspector(&window, entry, QStringLiteral("bucket"), offlineSession(false), false,
                                            nullptr);
    EXPECT_EQ(tall->height(), 560);
    EXPECT_GT(tall->findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);
    // Closing the tall sheet first leaves the short one as the sheet Escape acts on; its Done
    // button is the default button.
    tall->accept();
    EXPECT_TRUE(sheet->doneButton()->isDefault());
    QPointer<FileInspector> alive(sheet);
    QTest::keyClick(sheet, Qt::Key_Escape);
    // The QPointer becomes null only when the sheet is deleted, so this checks that Escape closes
    // and destroys it.
    EXPECT_TRUE(keysWaitUntil([&] { return alive.isNull(); }));
}

// ---- against the emulator ----

namespace {

// Shares one emulator through BrowserWorld::shared(), but seeds a fresh account, key and file-lock
// bucket per instance. The static counter numbers these, so each test and each loop iteration sees
// only its own hold on its single file, contracts/signed.pdf.
struct LockWorld {
    BrowserWorld& world = BrowserWorld::shared();
    b2emu::Credentials credentials;
    nuvelo::B2Bucket bucket;

    LockWorld()
    {
        static std::atomic<int> next{0};
        const int n = ++next;
        const std::string account = fmt::format("f11e{:08x}", n);
        const std::string key = "K004inspectorTestKey" + std::to_string(n);
        const std::string bucketName = "held-files-" + std::to_string(n);
        world.emulator.loadSeed(nlohmann::json{
            {"accounts",
             {{{"accountId", account},
               {"applicationKey", key},
               {"buckets",
                {{{"bucketName", bucketName},
                  {"fileLockEnabled", true},
                  {"files", {{{"fileName", "contracts/signed.pdf"}, {"content", "%PDF"}}}}}}}}}}}
                                    .dump());
        credentials = {account, account, key};
        // Fetches the bucket back by name so tests have its ID.
        bucket = world.session(credentials)->client()->listBuckets(bucketName).at(0);
    }
};

// Reads the hold straight from the service listing, not from the model; the bucket holds one file,
// so the first version is the one under test.
B2LegalHold holdAtB2(const std::shared_ptr<B2Session>& session, const nuvelo::B2Bucket& bucket)
{
    return session->client()->listFileVersions(bucket.bucketID, std::nullopt, std::nullopt, 10).files.at(0).legalHold;
}

} // namespace

// A click checks the toggle at once and disables it until B2 answers. Success sets the hold, logs
// a warning and reloads the browser. After an injected refusal, the toggle springs back, shows the
// error, logs nothing and does not reload. The next click hides the error before anything else and
// lifts the hold.
TEST(FileInspectorHold, SetsTheHoldAndSpringsBackOnAFailure)
{
    LockWorld lock;
    auto session = lock.world.session(lock.credentials);
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ActivityLog log{settings, QString()};
    BrowserModel browser(&log);
    ASSERT_TRUE(browserAwait([&](auto done) { browser.open(lock.bucket, session, QStringLiteral("contracts/"), done); }));
    ASSERT_EQ(browser.entries().size(), 1);
    ASSERT_EQ(browser.entries().at(0).legalHold, B2LegalHold::unset);

    QWidget window;
    window.resize(700, 600);
    window.show();
    FileInspector* sheet = openFileInspector(&window, browser, browser.entries().at(0), &log);
    QCheckBox* toggle = sheet->holdToggle();
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());

    const qsizetype logged = log.entries().size();
    toggle->click();
    EXPECT_TRUE(toggle->isChecked()); // at once
    EXPECT_FALSE(toggle->isEnabled());
    ASSERT_TRUE(keysWaitUntil([&] { return toggle->isEnabled(); }));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(sheet->holdErrorLabel()->isHidden());
    EXPECT_EQ(holdAtB2(session, lock.bucket), B2LegalHold::on);
    const auto held = keysEntries(log, QStringLiteral("Held contracts/signed.pdf against deletion"));
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(held[0].level, nuvelo::B2LogLevel::warning);
    EXPECT_EQ(held[0].category, "file");
    EXPECT_EQ(held[0].detail, "It cannot be deleted until the hold is lifted.");
    // onChange is the browser's reload: the listing now knows of the hold.
    ASSERT_TRUE(keysWaitUntil([&] {
        return !browser.isLoading() && browser.entries().size() == 1 && browser.entries().at(0).legalHold == B2LegalHold::on;
    }));
    saveShot(sheet, QStringLiteral("file-inspector-held.png"));

    // The fault applies to one call only, so the later lift succeeds.
    lock.world.emulator.injectFault("b2_update_file_legal_hold", browserRefusal(), 1);
    const qsizetype afterHold = log.entries().size();
    // The listing version taken here proves below that a failure triggers no reload.
    const quint64 listing = browser.listingVersion();
    toggle->click();
    EXPECT_FALSE(toggle->isChecked());
    ASSERT_TRUE(keysWaitUntil([&] { return toggle->isEnabled(); }));
    EXPECT_TRUE(toggle->isChecked()); // sprang back
    EXPECT_FALSE(sheet->holdErrorLabel()->isHidden());
    EXPECT_TRUE(sheet->holdErrorLabel()->text().contains("refused")) << sheet->holdErrorLabel()->text().toStdString();
    EXPECT_EQ(log.entries().size(), afterHold);
    EXPECT_EQ(holdAtB2(session, lock.bucket), B2LegalHold::on);
    // Lets pending work finish before comparing, so a late reload would be caught.
    browserSettle();
    EXPECT_EQ(browser.listingVersion(), listing); // no reload after a failure
    EXPECT_GT(afterHold, logged);

    // Lifting it: the other log text; the error goes when the next change starts.
    toggle->click();
    EXPECT_TRUE(sheet->holdErrorLabel()->isHidden());
    ASSERT_TRUE(keysWaitUntil([&] { return toggle->isEnabled(); }));
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(holdAtB2(session, lock.bucket), B2LegalHold::off);
    const auto lifted = keysEntries(log, QStringLiteral("Lifted the legal hold on contracts/signed.pdf"));
    ASSERT_EQ(lifted.size(), 1);
    EXPECT_EQ(lifted[0].detail, "It can be deleted again.");
    sheet->accept();
    browserSettle();
}

// The sheet closing leaves the model to finish, log and tell the browser; the window closing takes the model
// along, but the change at B2 and its log line stay.
TEST(FileInspectorHold, AChangeOutWhenTheSheetOrTheWindowClosesStillLogs)
{
    // The entry is listed straight from the session, not through a browser. The onChange callback
    // only counts calls, so its single call is observable after the sheet closes.
    enum class Closing { sheet, window };
    for (const Closing closing : {Closing::sheet, Closing::window}) {
        SCOPED_TRACE(closing == Closing::sheet ? "sheet" : "window");
        LockWorld lock;
        auto session = lock.world.session(lock.credentials);
        QTemporaryDir dir;
        Settings settings{dir.filePath(QStringLiteral("s.ini"))};
        ActivityLog log{settings, QString()};
        const B2FileVersion entry =
            session->client()->listFileVersions(lock.bucket.bucketID, std::nullopt, std::nullopt, 10).files.at(0);

        auto window = std::make_unique<QWidget>();
        window->show();
        int changes = 0;
        FileInspector* sheet = openFileInspector(window.get(), entry, q(lock.bucket.bucketName), session, true, &log,
                                                 [&changes] { ++changes; });
        // Guarded pointers show when the model and the sheet are deleted, without touching freed
        // objects.
        QPointer<FileInspectorModel> model(sheet->model());
        QPointer<FileInspector> alive(sheet);
        // A 300 ms delay keeps the change in flight while the sheet or window closes.
        lock.world.emulator.injectFault("b2_update_file_legal_hold", browserDelay(300), 1);
        sheet->holdToggle()->click();
        // A running file change is counted in ConfirmedWork as soon as the click starts it.
        EXPECT_EQ(ConfirmedWork::shared().running().fileChanges, 1); // the quit question counts it
        if (closing == Closing::sheet) {
            // Rejecting the sheet deletes it, while the model stays to finish and call onChange
            // once.
            sheet->reject();
            ASSERT_TRUE(keysWaitUntil([&] { return alive.isNull(); }));
            EXPECT_FALSE(model.isNull()); // still waiting for B2
            ASSERT_TRUE(keysWaitUntil([&] { return changes == 1; }));
        } else {
            window.reset();
        }
        const auto held = [&] {
            return keysEntries(log, QStringLiteral("Held contracts/signed.pdf against deletion")).size() == 1;
        };
        // Either way, the hold line reaches the log, waited for up to 10 s.
        ASSERT_TRUE(keysWaitUntil(held, 10000));
        // The model deletes itself once its change is done, in both closings.
        EXPECT_TRUE(keysWaitUntil([&] { return model.isNull(); })); // gone once its change is done
        EXPECT_EQ(holdAtB2(session, lock.bucket), B2LegalHold::on);
    }
}
