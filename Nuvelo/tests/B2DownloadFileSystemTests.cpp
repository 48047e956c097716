// Downloads placed on file systems that refuse what the placement would rather use: renames that never replace,
// second links, a folder of its own. This program stands in for such a file system by answering those calls
// itself (the library is a shared library, so its calls reach the definitions below), for the one folder a test
// names, and passes every other call on to the kernel.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Nuvelo/core/B2Client.h"
#include "Nuvelo/core/B2Crypto.h"
#include "Nuvelo/core/B2CurlTransport.h"
#include "Nuvelo/testsupport/FakeSleeper.h"
#include "Nuvelo/testsupport/FakeTransport.h"
#include "Nuvelo/testsupport/TempFolder.h"
#include "b2emu/Emulator.h"

namespace {

// What the stand-in file system refuses, for calls that create a name in one folder only (known by its device and
// inode, whichever descriptor a call comes through).
struct Refusals {
    // Device and inode of the one folder whose name-creating calls may be refused; Refusing sets
    // them and puts them back to 0 when it ends.
    std::atomic<dev_t> device{0};
    std::atomic<ino_t> inode{0};
    std::atomic<int> renameWithoutReplacing{0}; // errno for renameat2 with RENAME_NOREPLACE
    std::atomic<int> link{0};                   // errno for linkat
    std::atomic<int> makeFolder{0};             // errno for mkdirat
    std::atomic<int> plainRename{0};            // errno for a rename that may replace
    std::atomic<int> refused{0};                // how many calls were refused
};

// One global, because the C functions below keep their standard signatures and have no other way
// to learn the test's settings.
Refusals refusals;

// Decides whether a call that creates a name in `folder` fails: never for a negative descriptor
// such as AT_FDCWD or when `error` is 0; otherwise fstat compares the descriptor's device and
// inode with the chosen folder's, so any descriptor opened on that folder matches. On a refusal it
// counts the call and leaves `error` in errno for the caller's -1.
bool refuses(int folder, const std::atomic<int>& error)
{
    if (folder < 0 || error.load() == 0)
        return false;
    struct stat info {};
    if (::fstat(folder, &info) != 0 || info.st_dev != refusals.device.load() || info.st_ino != refusals.inode.load())
        return false;
    ++refusals.refused;
    errno = error.load();
    return true;
}

} // namespace

// Only the destination folder is checked, and RENAME_NOREPLACE picks which refusal applies. Calls
// that pass go straight to the system call, since calling renameat2 by name here would reach this
// same definition.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept
{
    if ((flags & RENAME_NOREPLACE) ? refuses(toFolder, refusals.renameWithoutReplacing)
                                   : refuses(toFolder, refusals.plainRename))
        return -1;
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

// A plain renameat may replace its target, so it shares plainRename with renameat2 without flags
// and is forwarded as renameat2 with flags 0.
extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept
{
    if (refuses(toFolder, refusals.plainRename))
        return -1;
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, 0));
}

// The second link is judged by the folder that would receive it, as with the renames.
extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept
{
    if (refuses(toFolder, refusals.link))
        return -1;
    return static_cast<int>(::syscall(SYS_linkat, fromFolder, from, toFolder, to, flags));
}

extern "C" int mkdirat(int folder, const char* name, mode_t mode) noexcept
{
    if (refuses(folder, refusals.makeFolder))
        return -1;
    return static_cast<int>(::syscall(SYS_mkdirat, folder, name, mode));
}

using namespace nuvelo;
using namespace nuvelo::testsupport;

namespace {

// A temporary folder, open for the downloads placed in it.
struct OpenTempFolder : TempFolder {
    // Opened once the base TempFolder has made `path`; this descriptor is what B2FileDestination
    // takes and what Refusing identifies the folder by.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ~OpenTempFolder() { ::close(fd); }
};

// The stand-in file system's refusals hold for `folder` while this lives.
struct Refusing {
    // Takes the identity from the descriptor, so each fresh temporary folder gets its own; EXPECT
    // rather than ASSERT because a constructor cannot return from the test.
    explicit Refusing(int folder)
    {
        struct stat info {};
        EXPECT_EQ(::fstat(folder, &info), 0);
        refusals.device = info.st_dev;
        refusals.inode = info.st_ino;
    }
    // Resets every error and the counter, so a case's refusals end with its scope and the next
    // case starts counting from 0.
    ~Refusing()
    {
        refusals.device = 0;
        refusals.inode = 0;
        refusals.renameWithoutReplacing = 0;
        refusals.link = 0;
        refusals.makeFolder = 0;
        refusals.plainRename = 0;
        refusals.refused = 0;
    }
};

// Members are set up in declaration order: the emulator first, then the account, the bucket and a
// client using the real curl transport on the emulator's URL; moving emu below the others would
// use it before it exists.
struct EmulatorClient {
    b2emu::Emulator emu;
    b2emu::Credentials account = emu.createAccount();
    std::string bucketID = emu.createBucket(account.accountID, "fs-bucket");
    std::shared_ptr<B2Client> client =
        B2Client::create({account.keyID, account.applicationKey}, std::make_shared<B2CurlTransport>(), {},
                         std::make_shared<FakeSleeper>(), fixedJitter(0.0), std::make_shared<B2NullLogSink>(),
                         emu.baseURL());
};

enum class Route { byID, inMemory };

// Two ways to reach the same placement code: byID fetches the file from the emulator, inMemory
// hands placeNewFile the same bytes without a request. Either returns the name used, or nullopt
// when nothing was placed.
std::optional<std::string> download(EmulatorClient& e, Route route, const std::string& fileID,
                                    const B2FileDestination& destination)
{
    if (route == Route::byID)
        return e.client->downloadFileByID(fileID, destination).name;
    return placeNewFile(destination, "FROM B2", std::nullopt);
}

} // namespace

TEST(DownloadOnALimitedFileSystem, KeepBothAndSkipPlaceWithoutRenamesThatNeverReplaceOrSecondLinks)
{
    EmulatorClient e;
    const std::string fileID = *e.client->uploadFile("FROM B2", e.bucketID, "b.txt", "text/plain", std::nullopt, {}).fileID;
    struct Case {
        B2Placement placement;
        bool taken; // the user's b.txt is there
        std::optional<std::string> placed;
        std::vector<std::pair<std::string, std::string>> onDisk;
    };
    // With the name taken, keepBoth puts the download at "b 2.txt" and skip places nothing; with
    // the name free, both use "b.txt".
    const Case cases[] = {
        {B2Placement::keepBoth, true, "b 2.txt", {{"b 2.txt", "FROM B2"}, {"b.txt", "USER DATA"}}},
        {B2Placement::keepBoth, false, "b.txt", {{"b.txt", "FROM B2"}}},
        {B2Placement::skip, true, std::nullopt, {{"b.txt", "USER DATA"}}},
        {B2Placement::skip, false, "b.txt", {{"b.txt", "FROM B2"}}},
    };
    for (const Route route : {Route::byID, Route::inMemory}) {
        for (const int linkError : {EPERM, EINVAL}) {
            for (const Case& c : cases) {
                SCOPED_TRACE("route " + std::to_string(int(route)) + ", link refused with " + std::strerror(linkError) +
                             ", placement " + std::to_string(int(c.placement)) + (c.taken ? ", taken" : ", free"));
                OpenTempFolder folder;
                if (c.taken)
                    std::ofstream(folder.path / "b.txt", std::ios::binary) << "USER DATA";
                Refusing refusing(folder.fd);
                // Set after Refusing is built, because its destructor clears every field when the
                // iteration ends.
                refusals.renameWithoutReplacing = EINVAL;
                refusals.link = linkError;
                std::optional<std::string> placed;
                ASSERT_NO_THROW(placed = download(e, route, fileID, B2FileDestination{folder.fd, "b.txt", c.placement, {}}));
                EXPECT_GE(refusals.refused.load(), 2); // both ways were tried and refused
                EXPECT_EQ(placed, c.placed);
                std::vector<std::string> names;
                for (const auto& [name, bytes] : c.onDisk) {
                    names.push_back(name);
                    EXPECT_EQ(readAll(folder.path / name), bytes) << name;
                }
                EXPECT_EQ(folder.entries(), names); // no staging folder, no empty file holding a name
            }
        }
    }
}

// With links and non-replacing renames refused and the plain rename failing with EIO, keepBoth
// must fail with that code, name the numbered candidate "b 2.txt" and leave only the user's file.
TEST(DownloadOnALimitedFileSystem, AFileThatCannotTakeItsPlaceLeavesNoEmptyFileUnderItsName)
{
    EmulatorClient e;
    const std::string fileID = *e.client->uploadFile("FROM B2", e.bucketID, "b.txt", "text/plain", std::nullopt, {}).fileID;
    for (const Route route : {Route::byID, Route::inMemory}) {
        SCOPED_TRACE(int(route));
        OpenTempFolder folder;
        std::ofstream(folder.path / "b.txt", std::ios::binary) << "USER DATA";
        Refusing refusing(folder.fd);
        refusals.renameWithoutReplacing = EINVAL;
        refusals.link = EPERM;
        refusals.plainRename = EIO;
        try {
            download(e, route, fileID, B2FileDestination{folder.fd, "b.txt", B2Placement::keepBoth, {}});
            ADD_FAILURE() << "placed although every rename was refused";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code().value(), EIO);
            EXPECT_EQ(error.path1().string(), "b 2.txt");
        }
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"b.txt"});
        EXPECT_EQ(readAll(folder.path / "b.txt"), "USER DATA");
    }
}

// Every form, a destination given as a path included, creates its staging folder with mkdirat
// inside the destination folder: the refusal is counted, and the error names "b.txt", not a
// staging name.
TEST(DownloadOnALimitedFileSystem, AFolderThatTakesNoNewNamesIsNamedAsTheUsersOwn)
{
    EmulatorClient e;
    const std::string fileID = *e.client->uploadFile("FROM B2", e.bucketID, "b.txt", "text/plain", std::nullopt, {}).fileID;
    enum class Form { byPath, byID, inMemory };
    for (const int refusal : {EACCES, EROFS}) {
        for (const Form form : {Form::byPath, Form::byID, Form::inMemory}) {
            SCOPED_TRACE(std::string(std::strerror(refusal)) + ", form " + std::to_string(int(form)));
            OpenTempFolder folder;
            Refusing refusing(folder.fd);
            refusals.makeFolder = refusal;
            try {
                switch (form) {
                case Form::byPath:
                    e.client->downloadFileByID(fileID, folder.path / "b.txt");
                    break;
                case Form::byID:
                    download(e, Route::byID, fileID, B2FileDestination{folder.fd, "b.txt", B2Placement::replace, {}});
                    break;
                case Form::inMemory:
                    download(e, Route::inMemory, fileID, B2FileDestination{folder.fd, "b.txt", B2Placement::replace, {}});
                    break;
                }
                ADD_FAILURE() << "placed in a folder that takes no new names";
            } catch (const std::filesystem::filesystem_error& error) {
                EXPECT_EQ(error.code().value(), refusal);
                EXPECT_EQ(error.path1().filename().string(), "b.txt") << error.what();
            }
            // Exactly one mkdirat is refused; nothing is tried elsewhere and no file is left.
            EXPECT_EQ(refusals.refused.load(), 1);
            EXPECT_TRUE(folder.entries().empty());
        }
    }
}
