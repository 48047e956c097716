// Downloads by name and by ID, with checksum outcomes, and the safe replacement of a destination file.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "Nuvelo/testsupport/TempFolder.h"
#include "b2emu/Emulator.h"

using namespace nuvelo;
using namespace nuvelo::testsupport;
using nlohmann::json;

namespace {

// Creates or truncates `path` and writes the bytes; a failing write goes unnoticed here.
void writeAll(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

// One default answer serves every request: status 200, body "data" and that body's SHA-1, so the
// by-name download can verify it.
TEST(DownloadRequests, ByNameAndByID)
{
    FakeAuthorizationOptions auth;
    auth.downloadURL = "https://f000.example.test/";
    TestClient t;
    t.authorizes(auth);
    t.transport->setDefault("*", FakeReply::text(200, "data").withHeader("X-Bz-Content-Sha1", hexString(sha1("data"))));

    // The space and the two UTF-8 bytes of é are percent-encoded while the slash stays, and the
    // inclusive range 0..99 becomes "bytes=0-99".
    auto byName = t.client->downloadFileByName("bucket", "dir/a b\xC3\xA9.txt", B2InclusiveRange{0, 99});
    // No range and checking turned off: the outcome names disabledByCaller, and the "&" in the ID
    // is sent as %26 in the query.
    auto byID = t.client->downloadFileDataByID("4_z&id", std::nullopt, false);
    auto requests = t.transport->requests();
    ASSERT_EQ(requests.size(), 3u); // authorize + 2
    EXPECT_EQ(requests[1].request.method, "GET");
    EXPECT_EQ(requests[1].request.url, "https://f000.example.test/file/bucket/dir/a%20b%C3%A9.txt");
    EXPECT_EQ(requests[1].header("Authorization"), "token-1");
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-99");
    EXPECT_EQ(requests[2].request.url, "https://f000.example.test/b2api/v4/b2_download_file_by_id?fileId=4_z%26id");
    EXPECT_FALSE(requests[2].header("Range"));
    EXPECT_EQ(byName.metadata.checksum, B2ChecksumOutcome::verified(hexString(sha1("data"))));
    EXPECT_EQ(byID.metadata.checksum, B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::disabledByCaller));
}

// 204 is a success code, yet the client refuses it as a download answer.
TEST(DownloadRequests, OnlyTwoHundredAndTwoHundredSixAreAccepted)
{
    TestClient t;
    t.authorizes();
    t.transport->enqueue("*", FakeReply::text(204, ""));
    EXPECT_THROW(t.client->downloadFileByName("b", "f"), B2Error);
}

// The published hash is of other bytes, so the download is refused; the error's actual() is the
// hash of what arrived, the old file stays, and every temporary file the fake transport wrote is
// gone.
TEST(DownloadToFile, AMismatchLeavesTheDestinationAndNoTemporaryFiles)
{
    TempFolder folder;
    const auto destination = folder.path / "report.pdf";
    writeAll(destination, "old contents");
    TestClient t;
    t.authorizes();
    t.transport->enqueue("b2_download_file_by_id",
                         FakeReply::text(200, "new contents").withHeader("X-Bz-Content-Sha1", hexString(sha1("other"))));
    try {
        t.client->downloadFileByID("F1", destination);
        FAIL() << "mismatch not reported";
    } catch (const B2Error& e) {
        EXPECT_EQ(e.kind(), B2Error::Kind::checksumMismatch);
        EXPECT_EQ(e.actual(), hexString(sha1("new contents")));
    }
    EXPECT_EQ(readAll(destination), "old contents");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"report.pdf"}));
    for (const auto& temporary : t.transport->downloadedFiles())
        EXPECT_FALSE(std::filesystem::exists(temporary)) << temporary;
}

// The error is recognised through isCancellation, whatever its type, and the old file and the
// folder listing stay unchanged.
TEST(DownloadToFile, ACancelledHashLeavesNothingBehind)
{
    TempFolder folder;
    const auto destination = folder.path / "keep.txt";
    writeAll(destination, "keep");
    TestClient t;
    t.authorizes();
    std::stop_source stopper;
    t.transport->enqueue("b2_download_file_by_id",
                         FakeReply::text(200, "payload").withHeader("X-Bz-Content-Sha1", hexString(sha1("payload"))));
    // The stop arrives after the bytes are in and before they are checked.
    auto onProgress = [&](std::int64_t, std::int64_t) { stopper.request_stop(); };
    try {
        t.client->downloadFileByID("F1", destination, true, onProgress, stopper.get_token());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_TRUE(isCancellation(e)) << e.what();
    }
    EXPECT_EQ(readAll(destination), "keep");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"keep.txt"}));
    for (const auto& temporary : t.transport->downloadedFiles())
        EXPECT_FALSE(std::filesystem::exists(temporary));
}

namespace {

// A transport that reports a hash of its choosing for the file it wrote, or none at all.
class ReportedHashTransport final : public FakeTransport {
public:
    // Overrides only the hash: the base fake download writes the file, then `reported` replaces
    // whatever sha1 it gave, and hashAsked records whether the client asked the transport to hash.
    std::optional<std::string> reported;
    B2DownloadResult download(const B2HTTPRequest& request, const B2ProgressCallback& onProgress,
                              std::stop_token stop) override
    {
        hashAsked = request.hashDownload;
        B2DownloadResult result = FakeTransport::download(request, onProgress, stop);
        result.sha1 = reported;
        return result;
    }
    bool hashAsked = false;
};

} // namespace

TEST(DownloadToFile, TheHashTakenWhileTheBytesArriveDecides)
{
    const std::string body = "new contents";
    const std::string right = hexString(sha1(body));
    const std::string wrong = hexString(sha1("other"));
    struct Case {
        const char* name;
        std::optional<std::string> reported; // by the transport; none: the client hashes the file itself
        std::string published;
        bool accepted;
    };
    // A streamed hash, when present, is used instead of rereading the file: the third case reports
    // a wrong hash for right bytes and is refused. With none, the client hashes the file; either
    // way the result must equal the published hash.
    const Case cases[] = {
        {"streamed hash matches", right, right, true},
        {"streamed hash differs from the published one", right, wrong, false},
        {"streamed hash differs from the bytes", wrong, right, false},
        {"no streamed hash, file matches", std::nullopt, right, true},
        {"no streamed hash, file differs", std::nullopt, wrong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto destination = folder.path / "report.pdf";
        writeAll(destination, "old contents");
        auto transport = std::make_shared<ReportedHashTransport>();
        transport->reported = c.reported;
        transport->setDefault("b2_authorize_account", FakeReply::json(200, fakeAuthorizationJSON()));
        // Authorization answers by default; the single download answer is queued with the case's
        // published hash.
        transport->enqueue("b2_download_file_by_id", FakeReply::text(200, body).withHeader("X-Bz-Content-Sha1", c.published));
        auto client = B2Client::create({"keyID-test", "appKey-SECRET"}, transport, {}, std::make_shared<FakeSleeper>(),
                                       fixedJitter(0.0), std::make_shared<RecordingLogSink>());
        try {
            const auto metadata = client->downloadFileByID("F1", destination);
            EXPECT_TRUE(c.accepted) << "accepted";
            // An accepted download reports the hash of the real bytes, whichever source supplied
            // it.
            EXPECT_EQ(metadata.checksum, B2ChecksumOutcome::verified(right));
            EXPECT_EQ(readAll(destination), body);
        } catch (const B2Error& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(e.kind(), B2Error::Kind::checksumMismatch);
            EXPECT_EQ(readAll(destination), "old contents");
        }
        // The client asks for a streamed hash on every download to a file, whatever comes of it.
        EXPECT_TRUE(transport->hashAsked);
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"report.pdf"}));
    }
}

// ---- against the emulator

namespace {

// Like the fixture of the file-system tests, but keeps the log sink so tests can check what was
// logged; member order matters because each member uses the ones above it.
struct EmulatorClient {
    b2emu::Emulator emu;
    b2emu::Credentials account = emu.createAccount();
    std::string bucketID = emu.createBucket(account.accountID, "download-bucket");
    std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
    std::shared_ptr<B2Client> client =
        B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                         std::make_shared<FakeSleeper>(), fixedJitter(0.0), log, emu.baseURL());
};

} // namespace

TEST(DownloadAgainstEmulator, ChecksumOutcomes)
{
    EmulatorClient e;
    const std::string body = "The quick brown fox";
    // The file gets a modification time and a UTF-8 info value so the by-name metadata can be
    // compared below; fileInfo must give the value back byte for byte.
    auto stored = e.client->uploadFile(body, e.bucketID, "notes/fox.txt", "text/plain",
                                       B2Instant(std::chrono::milliseconds(1'600'000'000'123)), {{"who", "caf\xC3\xA9"}});

    auto byName = e.client->downloadFileByName("download-bucket", "notes/fox.txt");
    EXPECT_EQ(byName.data, body);
    EXPECT_EQ(byName.metadata.checksum, B2ChecksumOutcome::verified(hexString(sha1(body))));
    EXPECT_EQ(byName.metadata.fileName, "notes/fox.txt");
    EXPECT_EQ(byName.metadata.fileID, stored.fileID);
    EXPECT_EQ(byName.fileInfo().at("who"), "caf\xC3\xA9");
    EXPECT_EQ(byName.metadata.contentLength, static_cast<std::int64_t>(body.size()));

    // Inclusive range 4..8 of "The quick brown fox" is 5 bytes, "quick"; a partial answer cannot
    // be checked against a whole-file hash.
    auto partial = e.client->downloadFileDataByID(*stored.fileID, B2InclusiveRange{4, 8});
    EXPECT_EQ(partial.data, "quick");
    EXPECT_TRUE(partial.isPartial());
    EXPECT_EQ(partial.metadata.checksum, B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::partialResponse));

    // A large file uploaded without a whole-file checksum has none to check against.
    TempFolder folder;
    const auto source = folder.path / "source.bin";
    writeAll(source, std::string(5'000'001, 'q'));
    B2LargeUploadOptions options;
    options.bucketID = e.bucketID;
    options.fileName = "unchecked.bin";
    // Uploaded with no large_file_sha1 in its info, so the download reports noChecksumPublished
    // and contentSHA1 is empty.
    auto large = e.client->uploadLargeFile(source, options);
    auto unchecked = e.client->downloadFileByName("download-bucket", "unchecked.bin");
    EXPECT_EQ(unchecked.metadata.checksum, B2ChecksumOutcome::notVerified(B2ChecksumSkipReason::noChecksumPublished));
    EXPECT_FALSE(unchecked.contentSHA1());
}

TEST(DownloadAgainstEmulator, ToAFileReplacingTheOldOneInOneStep)
{
    EmulatorClient e;
    const std::string body(3'000'000, 'z');
    // 1,500,000,000,000 ms is set at upload and must come back as the destination's modification
    // time.
    const auto modified = B2Instant(std::chrono::milliseconds(1'500'000'000'000));
    auto stored = e.client->uploadFile(body, e.bucketID, "big.txt", "text/plain", modified, {});

    TempFolder folder;
    const auto destination = folder.path / "big.txt";
    writeAll(destination, "previous version");
    std::int64_t lastProgress = 0;
    // Downloads to a path with checking on; the destination held other contents and must end up
    // with the new bytes.
    auto metadata = e.client->downloadFileByID(*stored.fileID, destination, true,
                                               [&](std::int64_t done, std::int64_t) { lastProgress = done; });
    EXPECT_EQ(metadata.checksum, B2ChecksumOutcome::verified(hexString(sha1(body))));
    EXPECT_EQ(readAll(destination), body);
    // The last progress report counts all 3,000,000 bytes.
    EXPECT_EQ(lastProgress, 3'000'000);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"big.txt"})); // no staging folder left
    auto mtime = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(destination));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(mtime.time_since_epoch()).count(),
              1'500'000'000'000);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set and at once restored.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask); // an ordinary file of the user's once in place

    // A missing file fails without leaving any file or staging folder beside big.txt.
    EXPECT_THROW(e.client->downloadFileByID("4_zmissing", folder.path / "missing.txt"), B2Error);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"big.txt"}));
}

namespace {

// Points the system's temporary folder somewhere that does not exist while it lives.
struct NoTemporaryFolder {
    // The earlier TMPDIR, if there was one, so the destructor can restore it or unset it again.
    std::optional<std::string> saved;
    NoTemporaryFolder()
    {
        if (const char* value = std::getenv("TMPDIR"))
            saved = value;
        ::setenv("TMPDIR", "/nonexistent/nuvelo-no-temporary-folder", 1);
    }
    ~NoTemporaryFolder()
    {
        if (saved)
            ::setenv("TMPDIR", saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

// Every file of this process may grow to `bytes` at most while it lives; a longer write fails with EFBIG,
// as a full disk fails with ENOSPC.
struct FileSizeLimit {
    rlimit saved {};
    void (*savedHandler)(int);
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // SIGXFSZ is ignored, so a write past the limit returns EFBIG rather than killing the
        // process; only the soft limit changes, and both limits and the handler are put back at
        // the end.
        savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedHandler);
    }
};

} // namespace

TEST(DownloadAgainstEmulator, ToAFileWritesOnlyBesideTheDestination)
{
    EmulatorClient e;
    const std::string body(3'000'000, 'y');
    auto stored = e.client->uploadFile(body, e.bucketID, "beside.bin", "application/octet-stream", std::nullopt, {});
    TempFolder folder;
    const auto destination = folder.path / "beside.bin";
    {
        NoTemporaryFolder noTemporaryFolder;
        // Succeeds although the temporary folder is unusable, so staging happens only in the
        // destination's folder, with a single download request.
        e.client->downloadFileByID(*stored.fileID, destination);
    }
    EXPECT_EQ(readAll(destination), body);
    EXPECT_EQ(e.emu.requestCount("b2_download_file_by_id"), 1);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"beside.bin"}));
}

TEST(DownloadAgainstEmulator, AFullDestinationEndsTheDownloadAtOnce)
{
    EmulatorClient e;
    const std::string body(3'000'000, 'f');
    auto stored = e.client->uploadFile(body, e.bucketID, "full.bin", "application/octet-stream", std::nullopt, {});
    TempFolder folder;
    const auto destination = folder.path / "full.bin";
    writeAll(destination, "previous version");
    try {
        // The limit object is destroyed as the exception leaves the try block, before the handler
        // and the checks below run.
        FileSizeLimit limit(1'000'000);
        e.client->downloadFileByID(*stored.fileID, destination);
        ADD_FAILURE() << "a write beyond the limit went through";
    } catch (const std::filesystem::filesystem_error& error) {
        // The write error keeps its own code and names the destination folder in its message.
        EXPECT_EQ(error.code(), std::error_code(EFBIG, std::generic_category()));
        EXPECT_NE(std::string(error.what()).find("Could not write the download into " + folder.path.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(e.emu.requestCount("b2_download_file_by_id"), 1); // not retried as connection trouble
    EXPECT_TRUE(e.log->events(B2LogLevel::warning).empty());
    EXPECT_EQ(readAll(destination), "previous version");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"full.bin"}));
}

TEST(DownloadAgainstEmulator, TheTransportHashesWhatItWrites)
{
    EmulatorClient e;
    std::string body(3'500'000, '\0');
    // Fills the body with bytes computed from each index, not one repeated byte.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto stored = e.client->uploadFile(body, e.bucketID, "hashed.bin", "application/octet-stream", std::nullopt, {});
    const B2Authorization auth = e.client->authorization();
    TempFolder folder;
    // The transport is used without the client: the request is built by hand with the account's
    // token and a download folder.
    B2CurlTransport transport;
    for (const bool hash : {true, false}) {
        SCOPED_TRACE(hash);
        B2HTTPRequest request;
        request.url = auth.storage.downloadURL + "/b2api/v4/b2_download_file_by_id?fileId=" + *stored.fileID;
        request.setHeader("Authorization", auth.authorizationToken);
        request.downloadFolder = folder.path;
        request.hashDownload = hash;
        // No progress callback and a default stop token.
        const B2DownloadResult result = transport.download(request, {}, {});
        EXPECT_EQ(readAll(result.file), body);
        // With hashDownload the result carries the hex SHA-1 of the written bytes; without it,
        // none.
        EXPECT_EQ(result.sha1, hash ? std::optional<std::string>(hexString(sha1(body))) : std::nullopt);
        // The written file is left to the caller, so the test removes it.
        std::filesystem::remove(result.file);
    }
}

TEST(DownloadAgainstEmulator, AnAttemptThatStartsAgainHashesOnlyItsOwnBytes)
{
    EmulatorClient e;
    const std::string body(3'000'000, 'r');
    auto stored = e.client->uploadFile(body, e.bucketID, "again.bin", "application/octet-stream", std::nullopt, {});
    TempFolder folder;
    const auto destination = folder.path / "again.bin";
    // The first answer breaks off half-way, after more than a hashing step of bytes has arrived.
    b2emu::Emulator::Fault drop;
    // A 200 answer whose connection drops part-way; the client tries again, and the second full
    // answer alone must hash to the published SHA-1.
    drop.status = 200;
    drop.dropConnection = true;
    e.emu.injectFault("b2_download_file_by_id", drop);
    const auto metadata = e.client->downloadFileByID(*stored.fileID, destination);
    EXPECT_EQ(e.emu.requestCount("b2_download_file_by_id"), 2);
    EXPECT_EQ(metadata.checksum, B2ChecksumOutcome::verified(hexString(sha1(body))));
    EXPECT_EQ(readAll(destination), body);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"again.bin"}));
}

TEST(DownloadAgainstEmulator, BytesThatDoNotMatchThePublishedHashAreRefused)
{
    EmulatorClient e;
    TempFolder folder;
    const auto source = folder.path / "source.bin";
    writeAll(source, std::string(5'000'001, 'c'));
    // An uploader may publish any whole-file SHA-1: here one of other bytes, as if the stored ones were damaged.
    B2LargeUploadOptions options;
    options.bucketID = e.bucketID;
    options.fileName = "damaged.bin";
    // large_file_sha1 holds the hash of "other bytes", so every whole download of these bytes
    // mismatches.
    options.fileInfo = {{"large_file_sha1", hexString(sha1("other bytes"))}};
    const auto stored = e.client->uploadLargeFile(source, options);
    const auto destination = folder.path / "damaged.bin";
    writeAll(destination, "previous version");
    try {
        e.client->downloadFileByID(*stored.fileID, destination);
        ADD_FAILURE() << "damaged bytes accepted";
    } catch (const B2Error& error) {
        EXPECT_EQ(error.kind(), B2Error::Kind::checksumMismatch);
        // actual() is the hash of the bytes that arrived: 5,000,001 copies of "c".
        EXPECT_EQ(error.actual(), hexString(sha1(std::string(5'000'001, 'c'))));
    }
    EXPECT_EQ(readAll(destination), "previous version");
    // source.bin belongs to the test; only the destination is checked for being unchanged.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"damaged.bin", "source.bin"}));
}

namespace {

// The next download's answer waits this long at the emulator, while the test plays another program.
void holdNextDownload(b2emu::Emulator& emu)
{
    b2emu::Emulator::Fault hold;
    hold.status = 0;
    hold.delayMs = 2000;
    emu.injectFault("b2_download_file_by_id", hold);
}

// Polls every 2 ms until the emulator is serving a by-ID download; after 20 s it gives up and
// returns false, so the caller's ASSERT fails instead of the test hanging.
bool waitUntilServing(b2emu::Emulator& emu)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (emu.servingNow("b2_download_file_by_id") < 1) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Owns a descriptor on a folder for B2FileDestination and closes it at the end of its scope.
struct OpenFolder {
    int fd;
    explicit OpenFolder(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~OpenFolder() { ::close(fd); }
};

} // namespace

TEST(DownloadPlacement, ANameTakenWhileTheAnswerIsOnItsWayIsReplacedOnlyWhenAskedTo)
{
    EmulatorClient e;
    auto stored = e.client->uploadFile("FROM B2", e.bucketID, "docs/b.txt", "text/plain", std::nullopt, {});
    struct Case {
        B2Placement placement;
        std::string chosen;                       // the name the download was given
        std::vector<std::string> takenMeanwhile; // what another program writes while the answer is held
        std::optional<std::string> placed;
        std::vector<std::pair<std::string, std::string>> onDisk;
    };
    // replace overwrites the name taken meanwhile, keepBoth moves to the next free numbered name,
    // and skip leaves a taken name alone; numberedFrom is "b.txt" in every case, which is why "b
    // 2.txt" taken along with "b 3.txt" leads to "b 4.txt".
    const Case cases[] = {
        {B2Placement::replace, "b.txt", {"b.txt"}, "b.txt", {{"b.txt", "FROM B2"}}},
        {B2Placement::keepBoth, "b.txt", {"b.txt"}, "b 2.txt", {{"b 2.txt", "FROM B2"}, {"b.txt", "USER DATA"}}},
        // A numbered name that is taken in turn gives way to the next one, counted from the plain name.
        {B2Placement::keepBoth,
         "b 2.txt",
         {"b 2.txt", "b 3.txt"},
         "b 4.txt",
         {{"b 2.txt", "USER DATA"}, {"b 3.txt", "USER DATA"}, {"b 4.txt", "FROM B2"}}},
        {B2Placement::skip, "b.txt", {"b.txt"}, std::nullopt, {{"b.txt", "USER DATA"}}},
        {B2Placement::skip, "b.txt", {}, "b.txt", {{"b.txt", "FROM B2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen + " placement " + std::to_string(int(c.placement)));
        TempFolder folder;
        OpenFolder open(folder.path);
        holdNextDownload(e.emu);
        std::optional<B2PlacedDownload> placed;
        // The download runs on its own thread and blocks on the held answer; `placed` is written
        // there and read only after join.
        std::thread download([&] {
            placed = e.client->downloadFileByID(*stored.fileID, B2FileDestination{open.fd, c.chosen, c.placement, "b.txt"});
        });
        ASSERT_TRUE(waitUntilServing(e.emu));
        // These names appear after the request went out, so only the placement step can notice
        // them.
        for (const std::string& name : c.takenMeanwhile)
            writeAll(folder.path / name, "USER DATA");
        download.join();
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->name, c.placed);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : c.onDisk) {
            names.push_back(name);
            EXPECT_EQ(readAll(folder.path / name), bytes) << name;
        }
        EXPECT_EQ(folder.entries(), names); // nothing else, no staging folder
    }
}

TEST(DownloadPlacement, AFolderSwappedForALinkMeanwhileIsNotWrittenThrough)
{
    EmulatorClient e;
    auto stored = e.client->uploadFile("FROM B2", e.bucketID, "b.txt", "text/plain", std::nullopt, {});
    TempFolder folder;
    TempFolder outside;
    std::filesystem::create_directory(folder.path / "sub");
    OpenFolder open(folder.path / "sub");
    holdNextDownload(e.emu);
    // While the answer is held, the folder is renamed and a link to `outside` takes its old path;
    // the file must land in the moved folder, reached through the open descriptor, not through the
    // path.
    std::thread download([&] { e.client->downloadFileByID(*stored.fileID, B2FileDestination{open.fd, "b.txt", B2Placement::replace, {}}); });
    ASSERT_TRUE(waitUntilServing(e.emu));
    std::filesystem::rename(folder.path / "sub", folder.path / "moved");
    std::filesystem::create_directory_symlink(outside.path, folder.path / "sub");
    download.join();
    EXPECT_TRUE(outside.entries().empty());
    EXPECT_EQ(readAll(folder.path / "moved" / "b.txt"), "FROM B2");
}

TEST(DownloadPlacement, ANewFileHasTheModeTheUmaskOfItsMomentGives)
{
    EmulatorClient e;
    auto stored = e.client->uploadFile("mode", e.bucketID, "m.txt", "text/plain", std::nullopt, {});
    // Sets 022 to read the test's starting umask, which is restored after the loop.
    const mode_t saved = ::umask(022);
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        TempFolder folder;
        OpenFolder open(folder.path);
        ::umask(mask);
        e.client->downloadFileByID(*stored.fileID, folder.path / "by-path.txt");
        e.client->downloadFileByID(*stored.fileID, B2FileDestination{open.fd, "by-id.txt", B2Placement::replace, {}});
        // placeNewFile writes bytes already in memory through the same placement as the downloads.
        placeNewFile(B2FileDestination{open.fd, "written.txt", B2Placement::replace, {}}, "mode", std::nullopt);
        for (const char* name : {"by-path.txt", "by-id.txt", "written.txt"}) {
            struct stat st {};
            ASSERT_EQ(::stat((folder.path / name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name << " under umask " << std::oct << mask;
        }
    }
    ::umask(saved);
}

TEST(DownloadPlacement, NumberedNames)
{
    // The number goes before the last extension; a name with no extension, only a leading dot or a
    // trailing dot gets it at the end, as in "archive.tar 2.gz" and ".profile 2".
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report 2.pdf"}, {"README", "README 2"}, {"archive.tar.gz", "archive.tar 2.gz"},
        {".profile", ".profile 2"},     {"dots.", "dots. 2"}};
    for (const auto& [name, second] : cases)
        EXPECT_EQ(numberedFileName(name, 2), second) << name;
    // Copy number 1 is the plain name itself.
    EXPECT_EQ(numberedFileName("report.pdf", 1), "report.pdf");
    EXPECT_EQ(numberedFileName("report.pdf", 999), "report 999.pdf");
}

TEST(DownloadPlacement, NumberedCopiesOfALongNameAreCutToFitAtACharacterBoundary)
{
    // A file name holds at most 255 bytes; "é" is two of them, so a cut in its middle would leave a broken name.
    std::string accents;
    for (int i = 0; i < 125; ++i)
        accents += "\xC3\xA9";
    struct Case {
        std::string name;
        int number;
        std::string expected;
    };
    // The stem is cut to the longest whole-character length that fits: 125 é make 250 bytes, and
    // 250 plus " 2.txt" is 256; 249 would split a character, so 248 + 6 = 254. With a leading "a"
    // and " 999.txt", 1 + 246 + 8 = 255.
    const Case cases[] = {
        {accents + ".txt", 2, accents.substr(0, 248) + " 2.txt"},           // 254 bytes
        {"a" + accents + ".txt", 2, "a" + accents.substr(0, 248) + " 2.txt"}, // 255 bytes
        {"a" + accents + ".txt", 999, "a" + accents.substr(0, 246) + " 999.txt"},
        {"abc" + accents, 10, "abc" + accents.substr(0, 248) + " 10"},
        {std::string(240, 'x') + ".txt", 2, std::string(240, 'x') + " 2.txt"}, // fits as it is
    };
    for (const Case& c : cases) {
        const std::string numbered = numberedFileName(c.name, c.number);
        EXPECT_EQ(numbered, c.expected) << c.name.size() << " bytes, copy " << c.number;
        EXPECT_LE(numbered.size(), 255u);
    }
}

TEST(DownloadPlacement, ANameThatIsNotOneFileNameIsRefusedBeforeAnythingIsFetchedOrWritten)
{
    EmulatorClient e;
    auto stored = e.client->uploadFile("FROM B2", e.bucketID, "x.txt", "text/plain", std::nullopt, {});
    TempFolder folder;
    TempFolder outside;
    std::filesystem::create_directory_symlink(outside.path, folder.path / "ln");
    writeAll(folder.path / "x.txt", "USER DATA");
    OpenFolder open(folder.path);
    // Each name would leave the folder or name nothing: a path through the link, an empty name,
    // ".", "..", a name cut by a NUL (the 9-byte constructor keeps the NUL and what follows), and
    // a numberedFrom with a slash.
    const B2FileDestination destinations[] = {
        {open.fd, "ln/x.txt", B2Placement::replace, {}},
        {open.fd, "ln/x.txt", B2Placement::keepBoth, {}},
        {open.fd, "", B2Placement::replace, {}},
        {open.fd, ".", B2Placement::replace, {}},
        {open.fd, "..", B2Placement::replace, {}},
        {open.fd, std::string("x.txt\0/ln", 9), B2Placement::replace, {}},
        // The numbered copies of a taken name come from `numberedFrom`: it is held to the same rule.
        {open.fd, "x.txt", B2Placement::keepBoth, "ln/x.txt"},
    };
    for (const B2FileDestination& destination : destinations) {
        SCOPED_TRACE("“" + destination.name + "” numbered from “" + destination.numberedFrom + "”");
        const int asked = e.emu.requestCount("b2_download_file_by_id");
        // Both routes refuse with invalid_argument, and the unchanged request count shows the
        // refusal comes before any fetch.
        EXPECT_THROW(e.client->downloadFileByID(*stored.fileID, destination), std::invalid_argument);
        EXPECT_THROW(placeNewFile(destination, "FROM B2", std::nullopt), std::invalid_argument);
        EXPECT_EQ(e.emu.requestCount("b2_download_file_by_id"), asked);
        EXPECT_TRUE(outside.entries().empty());
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"ln", "x.txt"}));
        EXPECT_EQ(readAll(folder.path / "x.txt"), "USER DATA");
    }
}
