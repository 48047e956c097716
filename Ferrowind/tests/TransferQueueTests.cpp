/*
 * Exercises the transfer queue, the resume store and the download destination against real
 * temporary folders and settings files. The fixture enqueues transfers whose operations never
 * finish alone: each one marks its transfer running and parks its Done callback and stop token in
 * maps keyed by remote name. The test later calls end() to finish one, which is the only way a
 * queue slot is released. With a fresh settings file, these tests expect two transfers to run at
 * once. The remaining tests call the queue's static helpers for names, folders and scans, or build
 * a store or destination directly.
 */
#include "ActivityLog.h"
#include "DownloadDestination.h"
#include "ResumeStore.h"
#include "Settings.h"
#include "TransferQueue.h"

#include "support/TransfersTestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using nuvelo::B2LogLevel;

namespace {

// A queue whose operations are stand-ins the test ends by hand.
struct QueueFixture {
    // Members are constructed in declaration order, so the temporary folder must come first
    // because settings takes a path inside it, and the queue needs both settings and log built
    // before it.
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    ActivityLog log{settings, QString()};
    TransferQueue queue{settings, log};
    std::map<QString, TransferQueue::Done> running; // remote name -> how to end its operation
    // Kept after the operation starts so a test can check that cancel requested a stop on the
    // token the queue handed out.
    std::map<QString, std::stop_token> stops;

    // The transfer is 1000 bytes, which the log shows as "1 KB". The operation body runs only once
    // the queue gives the transfer a slot; until end() is called its Done is held in running, so
    // the slot stays taken.
    std::shared_ptr<Transfer> add(const QString& name, Transfer::Kind kind = Transfer::Kind::upload)
    {
        auto transfer = Transfer::make(kind, name, 1000);
        Transfer* raw = transfer.get();
        queue.enqueue(transfer, [this, raw, name](std::stop_token stop, TransferQueue::Done done) {
            raw->setState(Transfer::State::running);
            running[name] = std::move(done);
            stops[name] = stop;
        });
        return transfer;
    }
    // Only transfers that are still active get the new state, so a transfer already cancelled
    // keeps its cancelled state. The state is set before done() runs, so the transfer has already
    // ended by the time its slot is handed back.
    void end(const QString& name, Transfer::State::Case state = Transfer::State::finished)
    {
        // at() throws std::out_of_range if the named operation never started, for example a
        // transfer still waiting or cancelled while waiting.
        auto done = std::move(running.at(name));
        running.erase(name);
        for (const auto& t : queue.transfers())
            if (t->remoteName() == name && t->isActive())
                t->setState(state);
        done();
    }
    // Log messages in the order they were written, without their detail lines.
    QStringList messages() const
    {
        QStringList out;
        for (const LogEntry& entry : log.entries())
            out.append(entry.message);
        return out;
    }
};

} // namespace

// Three uploads with two slots: a and b start in the order they were added and c waits. Ending b
// hands its slot to c, so the active list reads a, c in queue order.
TEST(TransferQueueSlots, StartsTwoInOrderAndTheThirdWhenOneReturns)
{
    QueueFixture f;
    auto a = f.add(QStringLiteral("a"));
    auto b = f.add(QStringLiteral("b"));
    auto c = f.add(QStringLiteral("c"));
    EXPECT_EQ(f.queue.running(), 2);
    EXPECT_EQ(c->state().value, Transfer::State::waiting);
    EXPECT_EQ(f.messages(), (QStringList{"Queued upload of a", "Queued upload of b", "Queued upload of c"}));
    // The first entry's detail joins the size (1000 bytes as "1 KB") and the remote name.
    EXPECT_EQ(f.log.entries().first().detail, QStringLiteral("1 KB - a"));
    f.end(QStringLiteral("b"));
    EXPECT_EQ(c->state().value, Transfer::State::running);
    EXPECT_EQ(f.queue.running(), 2);
    EXPECT_EQ(f.queue.activeTransfers(), (QList<Transfer*>{a.get(), c.get()}));
}

// Cancelling c while it waits ends it at once. When a returns, the freed slot skips c and goes to
// d, and c's operation body never runs, so running has no entry for it.
TEST(TransferQueueSlots, CancelledWaitingTransferNeverStarts)
{
    QueueFixture f;
    f.add(QStringLiteral("a"));
    f.add(QStringLiteral("b"));
    auto c = f.add(QStringLiteral("c"));
    auto d = f.add(QStringLiteral("d"));
    f.queue.cancel(c.get());
    EXPECT_EQ(c->state().value, Transfer::State::cancelled);
    EXPECT_EQ(f.messages().last(), QStringLiteral("Cancelled c"));
    f.end(QStringLiteral("a"));
    EXPECT_EQ(c->state().value, Transfer::State::cancelled);
    EXPECT_EQ(d->state().value, Transfer::State::running);
    EXPECT_FALSE(f.running.contains(QStringLiteral("c")));
}

// Cancelling a running upload marks it cancelled, requests a stop on its token and emits
// uploadEnded once with false. It still counts as running, and c keeps waiting until the operation
// itself calls Done.
TEST(TransferQueueSlots, CancelledRunningUploadKeepsItsSlotUntilItReturns)
{
    QueueFixture f;
    auto a = f.add(QStringLiteral("a"));
    f.add(QStringLiteral("b"));
    auto c = f.add(QStringLiteral("c"));
    QSignalSpy ended(&f.queue, &TransferQueue::uploadEnded);
    f.queue.cancel(a.get());
    EXPECT_EQ(a->state().value, Transfer::State::cancelled);
    EXPECT_TRUE(f.stops.at(QStringLiteral("a")).stop_requested());
    ASSERT_EQ(ended.count(), 1);
    EXPECT_FALSE(ended.first().at(0).toBool());
    EXPECT_EQ(f.queue.running(), 2);
    EXPECT_EQ(c->state().value, Transfer::State::waiting);
    // end() leaves a cancelled because a is no longer active; the Done call alone frees the slot
    // for c.
    f.end(QStringLiteral("a"));
    EXPECT_EQ(c->state().value, Transfer::State::running);

    // Cancelling an ended transfer says and changes nothing.
    const qsizetype lines = f.log.entries().size();
    f.queue.cancel(a.get());
    EXPECT_EQ(f.log.entries().size(), lines);
    EXPECT_EQ(a->state().value, Transfer::State::cancelled);
}

// a finishes and b fails; their slots go to c and d. clearFinished drops both ended transfers,
// emits reset once and keeps the running ones in their original order.
TEST(TransferQueueSlots, ClearFinishedKeepsActiveInOrder)
{
    QueueFixture f;
    auto a = f.add(QStringLiteral("a"));
    auto b = f.add(QStringLiteral("b"));
    auto c = f.add(QStringLiteral("c"));
    auto d = f.add(QStringLiteral("d"));
    f.end(QStringLiteral("a"));
    f.end(QStringLiteral("b"), Transfer::State::failed);
    QSignalSpy reset(&f.queue, &TransferQueue::reset);
    f.queue.clearFinished();
    EXPECT_EQ(reset.count(), 1);
    ASSERT_EQ(f.queue.transfers().size(), 2);
    EXPECT_EQ(f.queue.transfers()[0], c);
    EXPECT_EQ(f.queue.transfers()[1], d);
}

// Only a has an ID of its own; the folder run contributes the ID of its active child. The failed
// transfer's ID is left out even though it was set.
TEST(TransferQueueFileIDs, InProgressIncludesRunningFilesOfFolderRunsAndNotEndedOnes)
{
    QueueFixture f;
    auto a = f.add(QStringLiteral("a"));
    auto run = f.add(QStringLiteral("Photos/"));
    auto ended = f.add(QStringLiteral("c"));
    a->setResumableFileID(QStringLiteral("id-a"));
    auto child = Transfer::make(Transfer::Kind::upload, QStringLiteral("Photos/big"), 10);
    child->setResumableFileID(QStringLiteral("id-child"));
    run->setActiveChild(child);
    ended->setResumableFileID(QStringLiteral("id-c"));
    ended->setState(Transfer::State::failure(QStringLiteral("x")));
    EXPECT_EQ(f.queue.inProgressFileIDs(), (QSet<QString>{"id-a", "id-child"}));
}

// The folder run is named with a trailing slash, and the message drops it ("Photos").
TEST(TransferQueueSkip, SkipLinesForSingleAndFolderRunsAndNothingWhenNotHashing)
{
    QueueFixture f;
    auto single = f.add(QStringLiteral("dir/big.iso"));
    auto run = f.add(QStringLiteral("Photos/"));
    const qsizetype before = f.log.entries().size();
    // Nothing is hashing yet, so the request is ignored: no log line and no raised flag.
    f.queue.skipChecksumNow(single.get());
    EXPECT_EQ(f.log.entries().size(), before);
    EXPECT_FALSE(single->skipChecksum()->isRaised());

    single->setHashing(true);
    f.queue.skipChecksumNow(single.get());
    EXPECT_TRUE(single->skipChecksum()->isRaised());
    EXPECT_TRUE(single->showsChecksumSkipped());
    EXPECT_EQ(f.log.entries().last().message, QStringLiteral("Skipped the checksum for big.iso"));
    EXPECT_EQ(f.log.entries().last().level, B2LogLevel::warning);

    // Children of a folder run share the run's skip flag through setFolderSkipChecksum, so raising
    // it once covers the active child and, as later shows, any child created afterwards.
    run->setFileCount(3);
    auto child = Transfer::make(Transfer::Kind::upload, QStringLiteral("Photos/c.mov"), 10);
    child->setFolderSkipChecksum(run->skipChecksum());
    child->setHashing(true);
    run->setActiveChild(child);
    f.queue.skipChecksumNow(run.get());
    EXPECT_TRUE(child->skipChecksum()->isRaised());
    EXPECT_TRUE(child->checksumSkipRequested());
    EXPECT_EQ(f.log.entries().last().message, QStringLiteral("Skipped checksums for Photos and everything left in it"));
    auto later = Transfer::make(Transfer::Kind::upload, QStringLiteral("Photos/d.mov"), 10);
    later->setFolderSkipChecksum(run->skipChecksum());
    EXPECT_TRUE(later->checksumSkipRequested());
}

// keepBothURL puts " N" before the last extension only, counting from 2, so "archive.tar.gz"
// becomes "archive.tar 2.gz" and "README" becomes "README 2".
TEST(TransferQueueNames, KeepBothNumbersAndRunningDestinationsCountAsTaken)
{
    QueueFixture f;
    const QString folder = f.dir.filePath(QStringLiteral("dl"));
    QDir().mkpath(folder);
    auto touch = [&](const QString& name) {
        QFile file(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    struct Case {
        QStringList present;
        QString name;
        QString expected;
    };
    const Case cases[] = {{{}, "report.pdf", "report.pdf"},
                          {{"report.pdf"}, "report.pdf", "report 2.pdf"},
                          {{"report.pdf", "report 2.pdf"}, "report.pdf", "report 3.pdf"},
                          {{"README"}, "README", "README 2"},
                          {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar 2.gz"}};
    // Each case's files are removed afterwards so later cases start from an empty folder.
    for (const Case& c : cases) {
        for (const QString& name : c.present)
            touch(name);
        EXPECT_EQ(f.queue.keepBothURL(folder, c.name), folder + QLatin1Char('/') + c.expected) << c.name.toStdString();
        for (const QString& name : c.present)
            QFile::remove(folder + QLatin1Char('/') + name);
    }
    // A dangling link takes its name too.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(folder + "/link.txt").constData()), 0);
    EXPECT_EQ(f.queue.keepBothURL(folder, QStringLiteral("link.txt")), folder + QStringLiteral("/link 2.txt"));

    // With "n" and "n 2" through "n 999" all present, no free name is found and the result is
    // nullopt.
    touch(QStringLiteral("n"));
    for (int i = 2; i <= 999; ++i)
        touch(QStringLiteral("n %1").arg(i));
    EXPECT_EQ(f.queue.keepBothURL(folder, QStringLiteral("n")), std::nullopt);
}

// The "existingFilePolicy" setting decides what happens only when the name is taken. "keepBoth"
// and an unknown value both number the name, "replace" reuses the same path, and "skip" returns
// skip along with the existing path. A free name is used as is under every policy.
TEST(TransferQueueNames, PolicyDecidesWhereATakenNameGoes)
{
    QueueFixture f;
    const QString folder = f.dir.path();
    QFile existing(folder + QStringLiteral("/a.txt"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    using Choice = TransferQueue::DestinationChoice;
    const std::pair<const char*, Choice> cases[] = {{"keepBoth", {Choice::use, folder + "/a 2.txt"}},
                                                    {"unknown", {Choice::use, folder + "/a 2.txt"}},
                                                    {"replace", {Choice::use, folder + "/a.txt"}},
                                                    {"skip", {Choice::skip, folder + "/a.txt"}}};
    for (const auto& [policy, expected] : cases) {
        f.settings.setValue(QStringLiteral("existingFilePolicy"), QString::fromUtf8(policy));
        EXPECT_EQ(f.queue.destinationChoice(folder, QStringLiteral("a.txt")), expected) << policy;
        EXPECT_EQ(f.queue.destinationChoice(folder, QStringLiteral("free.txt")),
                  (Choice{Choice::use, folder + "/free.txt"}));
    }
}

// makeFolders creates each level under base in turn and returns the full path. It returns nullopt
// when a level is a symbolic link or a regular file.
TEST(TransferQueueNames, FoldersAreMadeOneAtATimeRefusingLinks)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString base = dir.path();
    EXPECT_EQ(TransferQueue::makeFolders(base, QStringLiteral("2024/trip")), base + QStringLiteral("/2024/trip"));
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/2024/trip")).isDir());
    // 2024/link points at a folder outside base; the check that x was not created there shows that
    // the link was not followed.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path()).constData(), QFile::encodeName(base + "/2024/link").constData()), 0);
    EXPECT_EQ(TransferQueue::makeFolders(base, QStringLiteral("2024/link/x")), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(outside.path() + QStringLiteral("/x")));
    QFile file(base + QStringLiteral("/plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(TransferQueue::makeFolders(base, QStringLiteral("plain/x")), std::nullopt);
}

// Only regular files are listed, each with a path relative to the root, its size and its full
// path. Dot files are included. Links to a file (link.jpg) or a folder (2024/etc) are left out,
// the empty folder adds nothing, and a missing root gives an empty list.
TEST(TransferQueueScan, FindsRegularFilesHiddenIncludedLinksAndEmptyFoldersLeftOut)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Photos"));
    QDir().mkpath(root + QStringLiteral("/2024/deep"));
    QDir().mkpath(root + QStringLiteral("/empty"));
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(root + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write(QStringLiteral("a.jpg"), "aaa");
    write(QStringLiteral(".hidden"), "h");
    write(QStringLiteral("2024/deep/b.txt"), "bb");
    ASSERT_EQ(::symlink(QFile::encodeName(root + "/a.jpg").constData(), QFile::encodeName(root + "/link.jpg").constData()), 0);
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(root + "/2024/etc").constData()), 0);

    std::map<QString, qint64> found;
    for (const auto& file : TransferQueue::scanFolder(root).files) {
        found[file.relativePath] = file.size;
        EXPECT_EQ(file.url, root + QLatin1Char('/') + file.relativePath);
    }
    EXPECT_EQ(found, (std::map<QString, qint64>{{"a.jpg", 3}, {".hidden", 1}, {"2024/deep/b.txt", 2}}));
    EXPECT_TRUE(TransferQueue::scanFolder(dir.filePath(QStringLiteral("missing"))).files.empty());
}

// A named pipe and a folder that cannot be read are each reported by relative path, while the
// regular files around them are still found.
TEST(TransferQueueScan, PipesAndFoldersThatCannotBeReadAreNamedAndTheScanGoesOn)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Photos"));
    QDir().mkpath(root + QStringLiteral("/b"));
    for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("b/c.txt"), QStringLiteral("z.txt")}) {
        QFile file(root + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/b/pipe")).constData(), 0600), 0);
    const TooDeepFolder deep(root, QStringLiteral("deep"));

    const TransferQueue::FolderScan scan = TransferQueue::scanFolder(root);
    QStringList names;
    for (const auto& file : scan.files)
        names << file.relativePath;
    // Sorted because the test does not rely on the scan's order.
    names.sort();
    EXPECT_EQ(names, (QStringList{"a.txt", "b/c.txt", "z.txt"}));
    EXPECT_EQ(scan.special, QStringList{QStringLiteral("b/pipe")});
    ASSERT_EQ(scan.unreadable.size(), 1);
    EXPECT_TRUE(scan.unreadable.front().startsWith(QStringLiteral("deep/ddd"))) << scan.unreadable.front().toStdString();

    // The text names only the last path component. A regular file or a missing path gives nullopt.
    EXPECT_EQ(TransferQueue::notUploadableText(root + QStringLiteral("/b/pipe")),
              QStringLiteral("“pipe” is a named pipe, not a regular file: there is nothing to upload"));
    EXPECT_EQ(TransferQueue::notUploadableText(root + QStringLiteral("/a.txt")), std::nullopt);
    EXPECT_EQ(TransferQueue::notUploadableText(root + QStringLiteral("/missing")), std::nullopt);
}

// A record with an empty source is not kept. The first record with a source wins, so the later
// record for id1 with other values leaves bucket "b" and 7 bytes. Lookup by ID is case-sensitive,
// and forgetting an unknown ID is harmless.
TEST(ResumeStoreTest, RecordsOnceLooksUpExactlyAndForgets)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.sqlite"));
    const QString source = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    {
        ResumeStore store(path);
        ASSERT_TRUE(store.isOpen());
        store.record(QStringLiteral("id1"), QStringLiteral("b"), QStringLiteral("x/big.bin"), 7, QString());
        EXPECT_EQ(store.upload(QStringLiteral("id1")), std::nullopt); // no bookmark, no record
        store.record(QStringLiteral("id1"), QStringLiteral("b"), QStringLiteral("x/big.bin"), 7, source);
        store.record(QStringLiteral("id1"), QStringLiteral("other"), QStringLiteral("y"), 9, source);
        store.forget(QStringLiteral("unknown"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ResumeStore store(path);
    const auto row = store.upload(QStringLiteral("id1"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->bucketID, QStringLiteral("b"));
    EXPECT_EQ(row->remoteName, QStringLiteral("x/big.bin"));
    EXPECT_EQ(row->byteCount, 7);
    EXPECT_EQ(row->sourceURL(), source);
    EXPECT_EQ(store.upload(QStringLiteral("ID1")), std::nullopt);
    // sourceURL is checked again after deletion and gives nullopt once the source file is gone,
    // even though the row itself is unchanged.
    QFile::remove(source);
    EXPECT_EQ(row->sourceURL(), std::nullopt);
    store.forget(QStringLiteral("id1"));
    EXPECT_EQ(store.upload(QStringLiteral("id1")), std::nullopt);
}

// A folder in place of the database file makes opening fail. Records are then dropped, lookups
// find nothing, and the log gets exactly one warning.
TEST(ResumeStoreTest, AnUnopenableStoreWarnsOnceAndKeepsNothing)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    ActivityLog log(settings, QString());
    QDir().mkpath(dir.filePath(QStringLiteral("store.sqlite"))); // a folder where the file should be
    ResumeStore store(dir.filePath(QStringLiteral("store.sqlite")), &log);
    EXPECT_FALSE(store.isOpen());
    store.record(QStringLiteral("id"), QStringLiteral("b"), QStringLiteral("n"), 1, QStringLiteral("/x"));
    EXPECT_EQ(store.upload(QStringLiteral("id")), std::nullopt);
    ASSERT_EQ(log.entries().size(), 1);
    EXPECT_EQ(log.entries().first().level, B2LogLevel::warning);
}

// The chosen folder is saved under "downloadFolderBookmark" only when a panel returns a path.
// Having no panel or a cancelled panel saves nothing. Choosing the same folder twice emits
// folderChanged only once.
TEST(DownloadDestinationTest, RestoresChoosesAndForgetsAMissingFolder)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("s.ini")));
    {
        DownloadDestination first(settings);
        EXPECT_EQ(first.folder(), std::nullopt);
        EXPECT_FALSE(settings.contains(QStringLiteral("downloadFolderBookmark")));
        EXPECT_EQ(first.choose(), std::nullopt); // no panel: nothing chosen
        first.setFolderPanel([](QWidget*) { return std::optional<QString>(); });
        EXPECT_EQ(first.choose(), std::nullopt);
        EXPECT_FALSE(settings.contains(QStringLiteral("downloadFolderBookmark")));
        first.setFolderPanel([&](QWidget*) { return std::optional<QString>(dir.path()); });
        QSignalSpy changed(&first, &DownloadDestination::folderChanged);
        EXPECT_EQ(first.choose(), dir.path());
        EXPECT_EQ(first.choose(), dir.path());
        EXPECT_EQ(changed.count(), 1);
    }
    // A new instance reads the saved folder back from settings.
    DownloadDestination restored(settings);
    EXPECT_EQ(restored.folder(), dir.path());

    // When the saved folder no longer exists, the folder is nullopt and the key is removed from
    // settings.
    settings.setValue(QStringLiteral("downloadFolderBookmark"), dir.filePath(QStringLiteral("gone")));
    DownloadDestination missing(settings);
    EXPECT_EQ(missing.folder(), std::nullopt);
    EXPECT_FALSE(settings.contains(QStringLiteral("downloadFolderBookmark")));
}
