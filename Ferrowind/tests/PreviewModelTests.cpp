/*
 * Checks the PreviewModel cache and its preview states. previewFilePath names a cached copy after
 * the file ID plus a restricted extension, and refuses unusable IDs. trimPreviewCache deletes
 * least-recently-used copies beyond a byte bound but spares the copy on screen. start and close
 * move PreviewState through fetching, ready, confirmSize and failed against a shared emulated B2
 * world. The fixture clears injected faults before each test, and the emulator's download count
 * shows whether a preview reused its cached copy.
 */
#include "PreviewModel.h"

#include "support/BrowserTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

using nuvelo::B2FileVersion;
using Kind = PreviewState::Kind;

namespace {

// A fatal assertion here only returns from this helper. resize gives the file its size, and the
// modification time set afterwards is what the trim tests order files by.
void writeFile(const QString& path, std::int64_t size, const QDateTime& modified)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.resize(size);
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

QStringList fileNames(const QStringList& paths)
{
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    return names;
}

} // namespace

TEST(PreviewCache, CopiesAreNamedByFileIDAndAPlainExtensionOnly)
{
    QTemporaryDir dir;
    PreviewModel model(dir.filePath("Previews"), 1000);
    struct Case {
        QString fileID;
        QString fileName;
        std::optional<QString> name;
    };
    // The extension comes only from the last path component, after its last dot. Names with a
    // leading dot, spaces, path parts or an overlong tail give none, while "x.tar.gz" keeps "gz".
    // IDs that are empty, non-ASCII, or contain a slash or a dot produce no path.
    const Case cases[] = {
        {"4_z27c88f1d182b150646ff0b16_f200ec353a2184825_d20160409_m004829_c000_v0001015_t0036", "docs/report.pdf",
         "4_z27c88f1d182b150646ff0b16_f200ec353a2184825_d20160409_m004829_c000_v0001015_t0036.pdf"},
        {"abc-1", "noext", "abc-1"},
        {"abc", "a.b/c", "abc"},        // the dot is in a folder, not the name
        {"abc", ".bashrc", "abc"},      // a leading dot names no extension
        {"abc", "x.tar.gz", "abc.gz"},
        {"abc", "x.p/../../../y", "abc"},
        {"abc", "x.toolongextension123", "abc"},
        {"abc", "x.jp g", "abc"},
        {"../../etc/passwd", "a.txt", std::nullopt},
        {"a/b", "a.txt", std::nullopt},
        {"a.b", "a.txt", std::nullopt},
        {"", "a.txt", std::nullopt},
        {QStringLiteral("caf\u00e9"), "a.txt", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto path = model.previewFilePath(c.fileID, c.fileName);
        ASSERT_EQ(path.has_value(), c.name.has_value()) << c.fileID.toStdString();
        if (path) {
            EXPECT_EQ(QFileInfo(*path).fileName(), *c.name);
            // Every accepted path must sit directly in the Previews folder.
            EXPECT_EQ(QFileInfo(*path).absolutePath(), QDir(dir.filePath("Previews")).absolutePath());
        }
    }
}

TEST(PreviewCache, TrimRemovesTheLeastRecentlyUsedButNeverTheCopyShown)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::int64_t>> files; // oldest first
        QString keep;
        QStringList removed;
    };
    // The bound is 2000 bytes and the oldest file goes first. For "as many as it takes", the total
    // is 3200: removing a leaves 2300, still over, and removing b leaves 1400. For the on-screen
    // case, the total is 2800 and removing a leaves 2500, but big is kept, so trimming stops
    // there.
    const Case cases[] = {
        {"under the bound", {{"a", 500}, {"b", 400}}, {}, {}},
        {"the oldest goes", {{"a", 1500}, {"b", 400}, {"c", 300}}, {}, {"a"}},
        {"as many as it takes", {{"a", 900}, {"b", 900}, {"c", 900}, {"d", 500}}, {}, {"a", "b"}},
        {"a copy over the bound alone, on screen", {{"a", 300}, {"big", 2500}}, "big", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // Ten days back plus one minute per file gives each file a distinct time, in listed order.
        const QDateTime base = QDateTime::currentDateTime().addDays(-10);
        int minute = 0;
        for (const auto& [name, size] : c.files)
            writeFile(dir.filePath(name), size, base.addSecs(60 * ++minute));
        const QStringList removed = PreviewModel::trimPreviewCache(
            dir.path(), 2000, c.keep.isEmpty() ? QString() : dir.filePath(c.keep));
        EXPECT_EQ(fileNames(removed), c.removed);
        for (const QString& name : c.removed)
            EXPECT_FALSE(QFileInfo::exists(dir.filePath(name)));
        if (!c.keep.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(dir.filePath(c.keep)));
        }
    }
}

namespace {

class Previewing : public ::testing::Test {
protected:
    BrowserWorld& world = BrowserWorld::shared();
    QTemporaryDir dir;
    // The bound is large enough that trimming never removes anything in these tests.
    PreviewModel model{dir.filePath("Previews"), 2'000'000'000};
    std::shared_ptr<B2Session> session = world.masterSession();
    nuvelo::B2Bucket bucket = world.bucket();

    void SetUp() override { world.emulator.clearFaults(); }

    B2FileVersion put(const std::string& name, const std::string& body)
    {
        world.emulator.putFile(bucket.bucketID, name, body);
        // Returns the listed version, so the entry carries the file ID and content length the
        // emulator assigned.
        return world.masterClient()->listFileNames(bucket.bucketID, name, 1).files.at(0);
    }
    bool settled() { return keysWaitUntil([&] { return model.state().kind != Kind::fetching; }); }
};

} // namespace

TEST_F(Previewing, FetchesOnceThenReusesTheCopy)
{
    const B2FileVersion entry = put("docs/report.txt", "hello preview");
    const int downloads = world.emulator.requestCount("b2_download_file_by_id");
    QSignalSpy entrySpy(&model, &PreviewModel::entryChanged);
    model.start(entry, session);
    // start emits entryChanged and sets fetching(0, length) synchronously, before any event loop
    // runs.
    EXPECT_EQ(entrySpy.count(), 1);
    EXPECT_EQ(model.state(), PreviewState::fetching(0, entry.contentLength));
    ASSERT_TRUE(settled());
    ASSERT_EQ(model.state().kind, Kind::ready);
    QFile copy(model.state().path);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("hello preview"));
    EXPECT_TRUE(model.state().path.endsWith(".txt"));
    // The copy must not be readable by group or others, and the folder must not be readable or
    // enterable by others.
    EXPECT_EQ(QFileInfo(model.state().path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    EXPECT_EQ(QFileInfo(model.previewsFolder()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther), 0);
    EXPECT_EQ(world.emulator.requestCount("b2_download_file_by_id"), downloads + 1);

    model.close();
    EXPECT_FALSE(model.entry());
    // After close, a second start is ready at once from the cached copy, with no new download.
    model.start(entry, session);
    EXPECT_EQ(model.state().kind, Kind::ready);
    EXPECT_EQ(world.emulator.requestCount("b2_download_file_by_id"), downloads + 1);
}

TEST_F(Previewing, AsksAboveTheLimitAndIgnoresWhatIsNoFile)
{
    B2FileVersion large = put("big.bin", "x");
    large.contentLength = 50'000'001;
    model.start(large, session);
    // A size above the limit waits for confirmation instead of fetching, and the entry stays set.
    EXPECT_EQ(model.state(), PreviewState::confirmSize(50'000'001));
    EXPECT_TRUE(model.entry());

    B2FileVersion folder;
    folder.fileName = "d/";
    folder.action = nuvelo::B2FileAction::folder;
    B2FileVersion marker = large;
    marker.action = nuvelo::B2FileAction::hide;
    model.close();
    // Folder entries and hide markers are ignored, so no entry is set.
    for (const auto& ignored : {folder, marker}) {
        model.start(ignored, session);
        EXPECT_FALSE(model.entry());
    }
}

TEST_F(Previewing, AHostileFileIDFailsWithAClearText)
{
    B2FileVersion entry = put("a.txt", "x");
    entry.fileID = "../../outside";
    model.start(entry, session);
    EXPECT_EQ(model.state().kind, Kind::failed);
    EXPECT_TRUE(model.state().message.contains("cannot be previewed"));
    // Fails synchronously and creates nothing under the temporary folder, not even the Previews
    // folder.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(Previewing, AFailedDownloadShowsWhyAndLeavesNoCopy)
{
    const B2FileVersion entry = put("f.txt", "x");
    world.emulator.injectFault("b2_download_file_by_id", browserRefusal());
    model.start(entry, session);
    ASSERT_TRUE(settled());
    EXPECT_EQ(model.state().kind, Kind::failed);
    EXPECT_TRUE(model.state().message.contains("refused"));
    // The path can be dereferenced because this file ID is valid; no partial copy may remain
    // there.
    EXPECT_FALSE(QFileInfo::exists(*model.previewFilePath(QString::fromStdString(*entry.fileID), "f.txt")));
}

TEST_F(Previewing, ClosingMidDownloadLeavesTheStateAndLandsNothing)
{
    const B2FileVersion entry = put("slow.txt", "slow body");
    world.emulator.injectFault("b2_download_file_by_id", browserDelay(300));
    model.start(entry, session);
    model.close();
    EXPECT_FALSE(model.entry());
    EXPECT_FALSE(model.session());
    browserSettle();
    // Once the delayed download completes, the state still holds the snapshot from before close,
    // so a late result is dropped.
    EXPECT_EQ(model.state(), PreviewState::fetching(0, entry.contentLength));
}

TEST_F(Previewing, AFreshCopyOfAnOldFileOutlivesACopyUnusedSinceYesterday)
{
    // B2 dates both files in 2001, and each copy lands with that date; yet the first was used just now.
    PreviewModel bounded(dir.filePath("Bounded"), 100);
    // The folder is created up front so a stale copy can be planted in it before any preview runs.
    ASSERT_TRUE(QDir().mkpath(bounded.previewsFolder()));
    const QString unused = QDir(bounded.previewsFolder()).filePath("unused-copy.txt");
    writeFile(unused, 40, QDateTime::currentDateTime().addDays(-1));

    const std::string body(40, 'x');
    const std::map<std::string, std::string> info{{"src_last_modified_millis", "978307200000"}};
    world.emulator.putFile(bucket.bucketID, "old-first.txt", body, info);
    world.emulator.putFile(bucket.bucketID, "old-second.txt", body, info);
    auto version = [&](const std::string& name) {
        return world.masterClient()->listFileNames(bucket.bucketID, name, 1).files.at(0);
    };
    const B2FileVersion first = version("old-first.txt");
    const B2FileVersion second = version("old-second.txt");

    bounded.start(first, session);
    ASSERT_TRUE(keysWaitUntil([&] { return bounded.state().kind != Kind::fetching; }));
    ASSERT_EQ(bounded.state().kind, Kind::ready);
    const QString firstCopy = bounded.state().path;
    bounded.close();
    // The second preview's trim drops one 40-byte copy of three to stay within 100 bytes.
    bounded.start(second, session);
    ASSERT_TRUE(keysWaitUntil([&] { return bounded.state().kind != Kind::fetching; }));
    ASSERT_EQ(bounded.state().kind, Kind::ready);
    const QString secondCopy = bounded.state().path;
    bounded.close();

    EXPECT_FALSE(QFileInfo::exists(unused));
    EXPECT_TRUE(QFileInfo::exists(firstCopy));
    EXPECT_TRUE(QFileInfo::exists(secondCopy));
    // Previewed again, the first file opens from the cache without a download.
    const int downloads = world.emulator.requestCount("b2_download_file_by_id");
    // Served from the cache: ready immediately with the same path, and the download count is
    // unchanged.
    bounded.start(first, session);
    EXPECT_EQ(bounded.state(), PreviewState::ready(firstCopy));
    EXPECT_EQ(world.emulator.requestCount("b2_download_file_by_id"), downloads);
}
