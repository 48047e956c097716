#include "ActivityLog.h"
#include "ActivityLogFiles.h"
#include "AppDelegate.h"
#include "B2Session.h"
#include "BackgroundTask.h"
#include "BulkDelete.h"
#include "Cleanup.h"
#include "ConfirmedWork.h"
#include "CreatedKeyView.h"
#include "KeysModel.h"
#include "ProcessEnd.h"
#include "ResumeStore.h"
#include "ReviewClient.h"
#include "Settings.h"
#include "StorageAudit.h"
#include "TransferQueue.h"
#include "Updater.h"

#include "support/ChildLog.h"
#include "support/EmulatorSession.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

// The end of the process runs in a child (this program again), as it would at the end of main: work is in flight
// at the emulator of this process when the child's window "closes", and what the child left behind is read here.

// In this program a host name ending in ".hold.test" is looked up by a resolver that never answers, as one that
// is unreachable or drops the question does: the look-up makes the file "looking-up-<name>" in the child's work
// folder, then holds for longer than any test waits for its child. Every other name is looked up as usual.
extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result)
{
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (name && std::string_view(name).ends_with(".hold.test")) {
        if (const char* dir = std::getenv("END_DIR")) {
            const std::string path = std::string(dir) + "/looking-up-" + name;
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return EAI_AGAIN;
    }
    return real(name, service, hints, result);
}

namespace {

using namespace std::chrono_literals;

// The child's own deadline for its end.
constexpr auto kChildDeadline = 12s;
// What the child may take beyond it: starting up, sanitizers, a busy machine.
constexpr int kMarginMs = 30000;

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

std::shared_ptr<B2Session> childSession()
{
    auto client = nuvelo::B2Client::create(
        {env("END_KEY_ID").toStdString(), env("END_KEY").toStdString()}, std::make_shared<nuvelo::B2CurlTransport>(),
        nuvelo::B2RetryPolicy::defaults(), std::make_shared<nuvelo::testsupport::FakeSleeper>(), [] { return 0.5; },
        std::make_shared<nuvelo::B2NullLogSink>(), env("END_URL").toStdString());
    auto authorization = client->reauthorize();
    return std::make_shared<B2Session>(StoredKey{env("END_KEY_ID"), QStringLiteral("Test key"), env("END_KEY_ID")},
                                       client, authorization);
}

nuvelo::B2Bucket bucketOf(B2Session& session, const std::string& id)
{
    for (const auto& bucket : session.client()->listBuckets())
        if (bucket.bucketID == id)
            return bucket;
    return {};
}

} // namespace

// The child: starts the work its scenario names, waits for the parent's word that the work is held at the
// emulator, then ends the process the way main does. The "signal" scenario runs as main runs instead: a window
// with a created key's sheet up and the event loop, until a signal ends it.
TEST(ProcessEndChild, EndsWithWorkInFlight)
{
    const QString scenario = env("END_SCENARIO");
    if (scenario.isEmpty())
        GTEST_SKIP() << "run by the ProcessEnd tests as their child";
    const QDir dir(env("END_DIR"));
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ActivityLog log(settings, dir.filePath(QStringLiteral("log")));
    ResumeStore resumes(dir.filePath(QStringLiteral("resume.sqlite")));
    TransferQueue queue(settings, log, 2, 5'000'001);
    queue.setResumeStore(&resumes);
    CleanupStore cleanups;
    cleanups.setLog(&log);
    BulkDeleteRunner deletion(settings, &log);
    deletion.setJobs([] { return std::vector<ReplicationJob>(); });
    KeysModel keys(log);

    const auto session = childSession();
    const nuvelo::B2Bucket bucket = bucketOf(*session, env("END_BUCKET").toStdString());
    std::unique_ptr<ReviewClient> feedback;
    const bool withWork = scenario == QStringLiteral("signal"); // a download and a key deletion
    // Two new keys whose secrets were never saved: one on its sheet, one created from a pane that went before
    // B2 answered, waiting for its turn.
    const bool unsaved = scenario == QStringLiteral("unsaved");
    const bool bySignal = withWork || unsaved;
    if (scenario == QStringLiteral("bucket") || scenario == QStringLiteral("folder")) {
        const BulkDeleteScope scope{bucket, scenario == QStringLiteral("folder") ? QStringLiteral("album/") : QString(),
                                    std::nullopt, std::nullopt, std::nullopt};
        deletion.countScope(scope, session);
        ASSERT_TRUE(eventuallyTrue([&] { return deletion.phase() != BulkDeleteRunner::Phase::counting; }));
        deletion.deleteScope(scope, session);
    } else if (scenario == QStringLiteral("cleanup")) {
        const StorageAudit shown = takeBucketCensus(*session->client(), bucket.bucketID, {}, {});
        cleanups.runner(QString::fromStdString(bucket.bucketID))
            ->start({CleanupGroup::superseded}, shown, bucket, session);
    } else if (scenario == QStringLiteral("upload")) {
        queue.upload(dir.filePath(QStringLiteral("capture.mov")), bucket, QString(), session);
    } else if (scenario == QStringLiteral("update-check")) {
        settings.set(kUpdateFeedURL, QStringLiteral("https://updates.hold.test/feed.json"));
        auto* updater = new Updater(settings, QStringLiteral("1.0"), true, {}, qApp);
        updater->checkForUpdates();
    } else if (scenario == QStringLiteral("feedback")) {
        feedback = std::make_unique<ReviewClient>(std::make_shared<NetworkReviewTransport>(),
                                                  QUrl(QStringLiteral("https://feedback.hold.test/review.php")));
        feedback->submit(ReviewSubmission{QStringLiteral("Ada"), QStringLiteral("Works well."), false, std::nullopt,
                                         QStringLiteral("uid"), QStringLiteral("1.0"), QStringLiteral("Linux")},
                        [](const ReviewClient::Result&) {});
    } else if (scenario == QStringLiteral("stuck")) {
        // A job that never returns, as an unlock prompt nobody answers.
        blockingPool().start([] { std::promise<void>().get_future().wait(); });
        log.record(nuvelo::B2LogLevel::notice, QStringLiteral("test"), QStringLiteral("A job was left running"));
    }
    if (scenario == QStringLiteral("download") || withWork) {
        QDir().mkpath(dir.filePath(QStringLiteral("downloads")));
        queue.download(bucket, QStringLiteral("movie.bin"), env("END_FILE_ID"), 300'000,
                       dir.filePath(QStringLiteral("downloads")), session);
    }
    if (scenario == QStringLiteral("keys") || withWork) {
        std::vector<nuvelo::B2ApplicationKey> chosen;
        for (auto& key : session->client()->listKeys(1000).keys)
            if (key.keyName.starts_with("quitk-"))
                chosen.push_back(key);
        bool loaded = false;
        keys.load(session, [&] { loaded = true; });
        ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
        keys.deleteKeys(chosen);
    }
    if (bySignal) {
        QWidget window;
        window.resize(600, 400);
        window.show();
        nuvelo::B2CreatedApplicationKey created;
        created.key.keyName = "laptop";
        created.key.applicationKeyID = "0045fresh";
        created.applicationKey = "K005secret";
        if (unsaved) {
            bool loaded = false;
            keys.load(session, [&] { loaded = true; });
            ASSERT_TRUE(eventuallyTrue([&] { return loaded; }));
            keys.create(QStringLiteral("lostkey-shown"), {nuvelo::B2Capability::listFiles}, {}, std::nullopt,
                        std::nullopt);
            ASSERT_TRUE(eventuallyTrue([&] { return keys.created().has_value(); }));
            created = *keys.created();
            auto* gone = new KeysModel(log);
            bool goneLoaded = false;
            gone->load(session, [&] { goneLoaded = true; });
            ASSERT_TRUE(eventuallyTrue([&] { return goneLoaded; }));
            gone->create(QStringLiteral("lostkey-gone"), {nuvelo::B2Capability::listFiles}, {}, std::nullopt,
                         std::nullopt);
            delete gone;
            ASSERT_TRUE(eventuallyTrue([] { return ConfirmedWork::shared().running().keyChanges == 0; }));
            ASSERT_EQ(ConfirmedWork::shared().running().unshownKeys, 2);
        }
        auto* sheet = new CreatedKeyView(created, nullptr, {}, &window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        const QPointer<CreatedKeyView> shown(sheet);
        sheet->open();
        AppDelegate delegate;
        // Told from inside the event loop, so the parent's signal finds it running.
        QTimer::singleShot(0, [&dir] { QFile(dir.filePath(QStringLiteral("running"))).open(QIODevice::WriteOnly); });
        // What the user sees as the loop ends: the end itself may close the process without returning here.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] {
            if (!window.isVisible() && !(shown && shown->isVisible()))
                QFile(dir.filePath(QStringLiteral("closed"))).open(QIODevice::WriteOnly);
        });
        runUntilProcessEnd(delegate, {settings, log, &queue}, kChildDeadline);
        return;
    }
    ASSERT_TRUE(eventuallyTrue([&] { return dir.exists(QStringLiteral("go")); }, 120000));
    const bool ended = endProcess({settings, log, &queue}, std::chrono::steady_clock::now() + kChildDeadline, 3);
    if (!ended)
        std::exit(5);
    // As main goes on when nothing is left running: its locals go, then the statics.
}

namespace {

class ProcessEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        account = emulator().createAccount();
    }
    void TearDown() override
    {
        emulator().clearFaults();
        if (m_child.state() != QProcess::NotRunning) {
            m_child.kill();
            m_child.waitForFinished();
        }
    }

    static b2emu::Emulator& emulator() { return sharedEmulator(); }

    std::shared_ptr<nuvelo::B2Client> client() { return emulatorSession(emulator(), account)->client(); }

    std::string newBucket(const std::string& name)
    {
        return emulator().createBucket(account.accountID, name + account.accountID.substr(0, 6));
    }

    // `ignored`: a signal the child starts with ignored, as `nohup` or a shell's background job leave it.
    void startChild(const char* scenario, const std::string& bucketID, const std::string& fileID = {},
                    int ignored = 0)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("END_SCENARIO"), QString::fromUtf8(scenario));
        environment.insert(QStringLiteral("END_DIR"), m_dir.path());
        environment.insert(QStringLiteral("END_URL"), QString::fromStdString(emulator().baseURL()));
        environment.insert(QStringLiteral("END_KEY_ID"), QString::fromStdString(account.keyID));
        environment.insert(QStringLiteral("END_KEY"), QString::fromStdString(account.applicationKey));
        environment.insert(QStringLiteral("END_BUCKET"), QString::fromStdString(bucketID));
        environment.insert(QStringLiteral("END_FILE_ID"), QString::fromStdString(fileID));
        // The child ends with _Exit when work is left: nothing it still holds is a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_child.setProcessEnvironment(environment);
        m_child.setProcessChannelMode(QProcess::ForwardedChannels);
        if (ignored != 0)
            m_child.setChildProcessModifier([ignored] { ::signal(ignored, SIG_IGN); });
        m_child.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=ProcessEndChild.EndsWithWorkInFlight")});
        ASSERT_TRUE(m_child.waitForStarted());
    }

    // The window closes once `held` holds at the emulator; true when the child then ended within its deadline
    // (plus a margin).
    template <class Held>
    bool quitOnce(Held held)
    {
        if (!eventuallyTrue(held, 120000))
            return false;
        QFile go(QDir(m_dir.path()).filePath(QStringLiteral("go")));
        if (!go.open(QIODevice::WriteOnly))
            return false;
        go.close();
        return m_child.waitForFinished(int(std::chrono::milliseconds(kChildDeadline).count()) + kMarginMs);
    }

    // The messages of the child's log files, one a line.
    QString logText() const
    {
        QString text;
        for (const LogEntry& entry : childLogEntries(m_dir.path()))
            text += entry.message + QLatin1Char('\n');
        return text;
    }

    std::vector<std::string> storedNames(const std::string& bucketID)
    {
        std::vector<std::string> names;
        for (const auto& version : client()->listFileVersions(bucketID, std::nullopt, std::nullopt, 10000).files)
            names.push_back(version.fileName);
        return names;
    }

    QTemporaryDir m_dir;
    QProcess m_child;
    b2emu::Credentials account;
};

} // namespace

TEST_F(ProcessEnd, ABucketDeletionStopsBetweenBatchesAndRemovesTheKeyItMade)
{
    const std::string id = newBucket("quitb");
    const int versions = int(nuvelo::B2Client::deleteObjectsLimit) + 200;
    for (int i = 0; i < versions; ++i)
        emulator().putFile(id, "v" + std::to_string(10000 + i), "x");
    emulator().injectFault("DeleteObjects", emulatorDelay(3000), 3);
    startChild("bucket", id);
    ASSERT_TRUE(quitOnce([&] { return emulator().servingNow("DeleteObjects") == 1; }));
    EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
    // The batch in flight went; the next one never started.
    EXPECT_EQ(int(storedNames(id).size()), versions - int(nuvelo::B2Client::deleteObjectsLimit));
    bool keyLeft = false;
    for (const auto& key : client()->listKeys(1000).keys)
        keyLeft = keyLeft || key.keyName.starts_with("delete-");
    EXPECT_FALSE(keyLeft) << "the delete-only key is still valid at Backblaze";
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped deleting bucket quitb"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Removed key delete-quitb"))) << log.toStdString();
}

TEST_F(ProcessEnd, AFolderDeletionIsWaitedForAndStopsBetweenRequests)
{
    const std::string id = newBucket("quitf");
    emulator().setBucketS3(id, false); // one version at a time
    for (int i = 0; i < 48; ++i)
        emulator().putFile(id, "album/p" + std::to_string(100 + i), "x");
    emulator().putFile(id, "kept.txt", "x");
    emulator().injectFault("b2_delete_file_version", emulatorDelay(1500), 48);
    startChild("folder", id);
    ASSERT_TRUE(quitOnce([&] { return emulator().servingNow("b2_delete_file_version") >= 1; }));
    const auto left = storedNames(id);
    EXPECT_GE(left.size(), 2u) << "stopped before the last deletion";
    EXPECT_LT(left.size(), 49u);
    EXPECT_EQ(emulator().servingNow("b2_delete_file_version"), 0) << "the child ended before B2 answered";
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped deleting folder album/ in quitf"))) << log.toStdString();
}

TEST_F(ProcessEnd, ACleanUpStopsBetweenRequestsAndLogsWhatItRemoved)
{
    const std::string id = newBucket("quitc");
    for (int i = 0; i < 20; ++i)
        emulator().putFile(id, "report.pdf", std::to_string(i));
    emulator().injectFault("b2_delete_file_version", emulatorDelay(2500), 20);
    startChild("cleanup", id);
    ASSERT_TRUE(quitOnce([&] { return emulator().servingNow("b2_delete_file_version") == 1; }));
    EXPECT_EQ(storedNames(id).size(), 19u) << "the removal in flight went, nothing after it";
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral(": the clean-up was stopped after removing 1 item"))) << log.toStdString();
}

TEST_F(ProcessEnd, ADownloadStopsAndLeavesNothingInTheFolder)
{
    const std::string id = newBucket("quitd");
    const std::string fileID = emulator().putFile(id, "movie.bin", std::string(300'000, 'm'));
    emulator().injectFault("b2_download_file_by_id", emulatorDelay(4000));
    startChild("download", id, fileID);
    const QDir downloads(QDir(m_dir.path()).filePath(QStringLiteral("downloads")));
    // The answer is held while its staging folder waits in the user's folder.
    ASSERT_TRUE(quitOnce([&] {
        return emulator().servingNow("b2_download_file_by_id") == 1
            && !downloads.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }));
    EXPECT_EQ(downloads.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped movie.bin as Ferrowind quit"))) << log.toStdString();
}

TEST_F(ProcessEnd, ALargeUploadStopsAndKeepsWhatResumesIt)
{
    const std::string id = newBucket("quitu");
    {
        QFile source(QDir(m_dir.path()).filePath(QStringLiteral("capture.mov")));
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(QByteArray(12'000'000, 'c'));
    }
    emulator().injectFault("b2_upload_part", emulatorDelay(4000), 10);
    startChild("upload", id);
    ASSERT_TRUE(quitOnce([&] { return emulator().servingNow("b2_upload_part") >= 1; }));
    const auto unfinished = client()->listUnfinishedLargeFiles(id, std::nullopt, std::nullopt, 10).files;
    ASSERT_EQ(unfinished.size(), 1u);
    ResumeStore store(QDir(m_dir.path()).filePath(QStringLiteral("resume.sqlite")));
    EXPECT_TRUE(store.upload(QString::fromStdString(*unfinished.front().fileID)));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped capture.mov as Ferrowind quit"))) << log.toStdString();
}

TEST_F(ProcessEnd, AKeyDeletionStopsAfterTheKeyInHand)
{
    for (const char* name : {"quitk-1", "quitk-2", "quitk-3"})
        client()->createKey(name, {nuvelo::B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    emulator().injectFault("b2_delete_key", emulatorDelay(2500), 3);
    startChild("keys", newBucket("quitk"));
    ASSERT_TRUE(quitOnce([&] { return emulator().servingNow("b2_delete_key") == 1; }));
    int left = 0;
    for (const auto& key : client()->listKeys(1000).keys)
        left += key.keyName.starts_with("quitk-") ? 1 : 0;
    EXPECT_EQ(left, 2);
    EXPECT_EQ(logText().count(QStringLiteral("Deleted Application Key quitk-")), 1) << logText().toStdString();
}

namespace {

class ProcessEndBySignal : public ProcessEnd, public ::testing::WithParamInterface<int> {
protected:
    int keysLeft()
    {
        int left = 0;
        for (const auto& key : client()->listKeys(1000).keys)
            left += key.keyName.starts_with("quitk-") ? 1 : 0;
        return left;
    }
};

} // namespace

// A session's end, systemd, `kill`, Ctrl+C and a closed terminal end the process the way Quit Anyway does: the
// download stops and leaves nothing in the user's folder, the key deletion in hand is answered and logged, and
// the window with its sheet closes.
TEST_P(ProcessEndBySignal, EndsTheProcessAsTheSessionsEndDoes)
{
    const std::string id = newBucket("quitsig");
    const std::string fileID = emulator().putFile(id, "movie.bin", std::string(300'000, 'm'));
    for (const char* name : {"quitk-1", "quitk-2", "quitk-3"})
        client()->createKey(name, {nuvelo::B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    emulator().injectFault("b2_download_file_by_id", emulatorDelay(4000));
    emulator().injectFault("b2_delete_key", emulatorDelay(2500), 3);
    startChild("signal", id, fileID);
    const QDir folder(m_dir.path());
    const QDir downloads(folder.filePath(QStringLiteral("downloads")));
    const auto downloaded = [&] {
        return downloads.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            return emulator().servingNow("b2_download_file_by_id") == 1 && emulator().servingNow("b2_delete_key") == 1
                && !downloaded().isEmpty() && folder.exists(QStringLiteral("running"));
        },
        120000));
    EXPECT_EQ(keysLeft(), 3) << "the deletion in hand is still held at B2";

    ASSERT_EQ(::kill(pid_t(m_child.processId()), GetParam()), 0);
    // The windows have closed and the end waits for B2's answer to the deletion in hand; the same signal again
    // (a second Ctrl+C, a repeated `kill`) changes nothing of it.
    ASSERT_TRUE(eventuallyTrue([&] { return folder.exists(QStringLiteral("closed")); }, 30000))
        << "the window or the created key's sheet stayed up";
    ASSERT_EQ(emulator().servingNow("b2_delete_key"), 1);
    ASSERT_EQ(::kill(pid_t(m_child.processId()), GetParam()), 0);
    ASSERT_TRUE(m_child.waitForFinished(int(std::chrono::milliseconds(kChildDeadline).count()) + kMarginMs));
    EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit) << "the signal ended the process where it stood";
    EXPECT_EQ(m_child.exitCode(), 0);
    EXPECT_EQ(downloaded(), QStringList()) << "the staging folder stayed in the user's folder";
    EXPECT_EQ(keysLeft(), 2) << "the key in hand is deleted, the others are not reached";
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped movie.bin as Ferrowind quit"))) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Deleted Application Key quitk-")), 1) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, ProcessEndBySignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

namespace {

class ProcessEndIgnoredSignal : public ProcessEndBySignal {};

} // namespace

// A signal ignored when the process started (`nohup`, a background job of a shell script) stays ignored: the
// process goes on with its work, and another signal still ends it as the session's end does.
TEST_P(ProcessEndIgnoredSignal, StaysIgnoredAndTheWorkGoesOn)
{
    const int ignored = GetParam();
    const int ending = ignored == SIGTERM ? SIGINT : SIGTERM;
    const std::string id = newBucket("quitign");
    const std::string fileID = emulator().putFile(id, "movie.bin", std::string(300'000, 'm'));
    for (const char* name : {"quitk-1", "quitk-2", "quitk-3"})
        client()->createKey(name, {nuvelo::B2Capability::listFiles}, {}, std::nullopt, std::nullopt);
    emulator().injectFault("b2_delete_key", emulatorDelay(2500), 3);
    const int deletionsBefore = emulator().requestCount("b2_delete_key");
    startChild("signal", id, fileID, ignored);
    const QDir folder(m_dir.path());
    ASSERT_TRUE(eventuallyTrue(
        [&] { return emulator().servingNow("b2_delete_key") == 1 && folder.exists(QStringLiteral("running")); },
        120000));

    ASSERT_EQ(::kill(pid_t(m_child.processId()), ignored), 0);
    // Had the signal begun the end, the deletion in hand would have been the last one.
    ASSERT_TRUE(eventuallyTrue(
        [&] {
            return emulator().requestCount("b2_delete_key") >= deletionsBefore + 2
                || m_child.state() == QProcess::NotRunning;
        },
        60000));
    EXPECT_GE(emulator().requestCount("b2_delete_key"), deletionsBefore + 2) << "the next deletion never started";
    // A pid of 0 would signal this whole process group.
    ASSERT_EQ(m_child.state(), QProcess::Running) << "the ignored signal ended the process";

    ASSERT_EQ(::kill(pid_t(m_child.processId()), ending), 0);
    ASSERT_TRUE(m_child.waitForFinished(int(std::chrono::milliseconds(kChildDeadline).count()) + kMarginMs));
    EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_child.exitCode(), 0);
    EXPECT_LE(keysLeft(), 1) << "the second deletion was not waited for";
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, ProcessEndIgnoredSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// A signal ends the process without a question: each new key whose secret was never saved (its sheet still up,
// or still waiting for a pane) leaves a warning in the activity log that names it and says what to do.
TEST_F(ProcessEnd, ASignalWarnsOfEveryNewKeyWhoseSecretWasNeverSaved)
{
    startChild("unsaved", newBucket("quitn"));
    const QDir folder(m_dir.path());
    ASSERT_TRUE(eventuallyTrue([&] { return folder.exists(QStringLiteral("running")); }, 120000));
    ASSERT_EQ(::kill(pid_t(m_child.processId()), SIGTERM), 0);
    ASSERT_TRUE(m_child.waitForFinished(int(std::chrono::milliseconds(kChildDeadline).count()) + kMarginMs));
    EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_child.exitCode(), 0);

    std::map<std::string, std::string> atB2; // name -> key ID
    for (const auto& key : client()->listKeys(1000).keys)
        if (key.keyName.starts_with("lostkey-"))
            atB2[key.keyName] = key.applicationKeyID;
    ASSERT_EQ(atB2.size(), 2u) << "the keys stay at Backblaze";
    const std::vector<LogEntry> entries = childLogEntries(m_dir.path());
    for (const auto& [name, keyID] : atB2) {
        SCOPED_TRACE(name);
        const QString message = QStringLiteral("The secret of Application Key ") + QString::fromStdString(name)
            + QStringLiteral(" was not saved");
        const auto warned = std::find_if(entries.begin(), entries.end(),
                                         [&](const LogEntry& entry) { return entry.message == message; });
        ASSERT_NE(warned, entries.end()) << logText().toStdString();
        EXPECT_EQ(warned->level, nuvelo::B2LogLevel::warning);
        EXPECT_EQ(warned->category, QStringLiteral("keys"));
        EXPECT_EQ(warned->detail,
                  QString::fromStdString(keyID)
                      + QStringLiteral(". Backblaze shows a new key's secret only once. Ferrowind ended before it "
                                       "was saved, so the key stays at Backblaze but its secret is lost; delete the "
                                       "key and create it again."));
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const LogEntry& entry) { return entry.message == message; }),
                  1);
    }
}

namespace {

struct LookUpCase {
    const char* scenario;
    const char* host;
    const char* name;
    friend void PrintTo(const LookUpCase& c, std::ostream* out) { *out << c.name; }
};

class ProcessEndDuringLookUp : public ProcessEnd, public ::testing::WithParamInterface<LookUpCase> {};

} // namespace

// A request of the application's own (the update check, a feedback send) whose host-name look-up never answers
// does not hold the end of the process: it ends with its status, at once, and not when the resolver gives up.
TEST_P(ProcessEndDuringLookUp, EndsWithoutWaitingForTheLookUp)
{
    const auto [scenario, host, name] = GetParam();
    startChild(scenario, newBucket("quitl"));
    const QDir folder(m_dir.path());
    const QString lookingUp = QStringLiteral("looking-up-") + QString::fromLatin1(host);
    ASSERT_TRUE(quitOnce([&] { return folder.exists(lookingUp); })) << "the child did not end";
    EXPECT_EQ(m_child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_child.exitCode(), 3) << "ended with its status, leaving the look-up behind";
}

INSTANTIATE_TEST_SUITE_P(Requests, ProcessEndDuringLookUp,
                         ::testing::Values(LookUpCase{"update-check", "updates.hold.test", "UpdateCheck"},
                                           LookUpCase{"feedback", "feedback.hold.test", "FeedbackSend"}),
                         [](const ::testing::TestParamInfo<LookUpCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessEnd, AJobThatNeverEndsDoesNotHoldTheProcess)
{
    startChild("stuck", newBucket("quits"));
    ASSERT_TRUE(quitOnce([] { return true; }));
    EXPECT_EQ(m_child.exitCode(), 3) << "ended with its status once the deadline came";
    EXPECT_TRUE(logText().contains(QStringLiteral("A job was left running")));
}
