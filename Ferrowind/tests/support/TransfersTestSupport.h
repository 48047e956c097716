#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs the event loop without pauses until `done` holds or `timeout` milliseconds pass: a folder run posts each
// next file, so a wait that sleeps between checks would slow it down file by file.
inline bool transfersRunUntil(const std::function<bool()>& done, int timeout = 20000)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A folder below `parent` named `name` whose own contents cannot be listed by path: it holds a chain of folders
// so deep that the path of the last one is longer than the system takes (which holds for every user, root
// included, unlike a folder's permissions). Made and removed one level at a time through descriptors.
struct TooDeepFolder {
    std::string top;
    static constexpr int kLevels = 20;
    static inline const std::string kPiece = std::string(240, 'd');

    TooDeepFolder(const QString& parent, const QString& name) : top(QFile::encodeName(parent + '/' + name).toStdString())
    {
        ::mkdir(top.c_str(), 0755);
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < kLevels && fd >= 0; ++i) {
            ::mkdirat(fd, kPiece.c_str(), 0755);
            const int next = ::openat(fd, kPiece.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~TooDeepFolder() { removeBelow(::open(top.c_str(), O_RDONLY | O_DIRECTORY), 0); }

    static void removeBelow(int fd, int level)
    {
        if (fd < 0)
            return;
        if (level < kLevels) {
            removeBelow(::openat(fd, kPiece.c_str(), O_RDONLY | O_DIRECTORY), level + 1);
            ::unlinkat(fd, kPiece.c_str(), AT_REMOVEDIR);
        }
        ::close(fd);
    }
};
