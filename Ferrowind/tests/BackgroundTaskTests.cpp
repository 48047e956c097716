/*
 * Tests BackgroundTask, which runs work on blockingPool() threads and hands the result to a
 * callback on the owner's thread. The work gets a std::stop_token and either returns a value or
 * throws. The callback gets a TaskOutcome whose get() returns that value or rethrows the
 * exception. The tests show that a newer run, a cancel or the owner's destruction requests stop on
 * older work and drops its answer. Semaphores and a latch hold the worker threads so that events
 * happen in a fixed order.
 */
#include "BackgroundTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <stdexcept>

namespace {

// Runs the event loop until `done` holds, for at most five seconds.
template <class Pred>
bool waitFor(Pred done)
{
    // Polls with qWait so that queued deliveries get to run; done() is checked once more on
    // return, so a success on the last pass still counts.
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000)
        QTest::qWait(5);
    return done();
}

} // namespace

TEST(BackgroundTask, DeliversValueOrErrorOnTheOwnersThread)
{
    QObject owner;
    BackgroundTask task(&owner);
    std::optional<int> value;
    Qt::HANDLE deliveredOn = nullptr;
    // The work returns int, so the callback takes TaskOutcome<int>.
    task.run([](std::stop_token) { return 42; },
             [&](TaskOutcome<int>& outcome) {
                 value = outcome.get();
                 deliveredOn = QThread::currentThreadId();
             });
    ASSERT_TRUE(waitFor([&] { return value.has_value(); }));
    EXPECT_EQ(*value, 42);
    // The answer arrives on the test's own thread, which owns the QObject, not on the pool thread.
    EXPECT_EQ(deliveredOn, QThread::currentThreadId());
    EXPECT_FALSE(task.isRunning());

    std::string message;
    // A lambda that only throws has no value type, so its outcome is TaskOutcome<std::monostate>
    // and get() rethrows the exception.
    task.run([](std::stop_token) { throw std::runtime_error("refused"); },
             [&](TaskOutcome<std::monostate>& outcome) {
                 try {
                     outcome.get();
                 } catch (const std::exception& e) {
                     message = e.what();
                 }
             });
    ASSERT_TRUE(waitFor([&] { return !message.empty(); }));
    EXPECT_EQ(message, "refused");
}

TEST(BackgroundTask, ANewerRunStopsAndDropsTheOlderOne)
{
    QObject owner;
    BackgroundTask task(&owner);
    std::binary_semaphore release(0);
    std::atomic<bool> olderSawStop = false;
    std::vector<int> delivered;

    task.run(
        [&](std::stop_token stop) {
            // Keeps the older work blocked until the newer answer has been delivered.
            release.acquire();
            olderSawStop = stop.stop_requested();
            return 1;
        },
        [&](TaskOutcome<int>& outcome) { delivered.push_back(outcome.get()); });
    // run() returns the new generation, which becomes the task's current one and makes the older
    // one stale.
    const quint64 newer = task.run([](std::stop_token) { return 2; },
                                   [&](TaskOutcome<int>& outcome) { delivered.push_back(outcome.get()); });
    EXPECT_EQ(task.generation(), newer);
    ASSERT_TRUE(waitFor([&] { return !delivered.empty(); }));
    release.release(); // the older answer arrives late
    // Waits for the pool to finish and then lets queued events run twice, so a late answer from
    // the older work would have reached delivered had it not been dropped.
    blockingPool().waitForDone(5000);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(olderSawStop);
    EXPECT_EQ(delivered, std::vector<int>{2});
}

TEST(BackgroundTask, CancelAndTheOwnersEndDropEveryAnswer)
{
    std::vector<int> delivered;
    {
        QObject owner;
        BackgroundTask task(&owner);
        std::binary_semaphore release(0);
        std::atomic<bool> sawStop = false;
        task.spawn(
            [&](std::stop_token stop) {
                release.acquire();
                sawStop = stop.stop_requested();
                return 1;
            },
            [&](TaskOutcome<int>&) { delivered.push_back(1); });
        // Cancels while the work is still blocked; once released, the work sees its stop request.
        task.cancel();
        release.release();
        blockingPool().waitForDone(5000);
        QCoreApplication::processEvents();
        EXPECT_TRUE(sawStop);
        EXPECT_FALSE(task.isRunning());

        // After a cancel, new work is delivered again.
        task.spawn([](std::stop_token) { return 3; },
                   [&](TaskOutcome<int>& outcome) { delivered.push_back(outcome.get()); });
        ASSERT_TRUE(waitFor([&] { return !delivered.empty(); }));
        EXPECT_EQ(delivered, std::vector<int>{3});
    }

    delivered.clear();
    auto owner = std::make_unique<QObject>();
    auto task = std::make_unique<BackgroundTask>(owner.get());
    std::latch finished(1);
    task->run(
        [&](std::stop_token) {
            finished.count_down();
            return 7;
        },
        [&](TaskOutcome<int>&) { delivered.push_back(7); });
    // The latch only shows that the work has started returning; waitForDone below makes sure the
    // answer has been queued.
    finished.wait();
    blockingPool().waitForDone(5000); // the answer is queued for the owner...
    owner.reset();                    // ...which goes away before the event loop runs
    QCoreApplication::processEvents();
    EXPECT_TRUE(delivered.empty());
}

TEST(BackgroundTask, BlockingPoolIsNotSizedToTheCores)
{
    // At least 16 threads, however many cores the machine has, and a pool of its own rather than
    // Qt's global one.
    EXPECT_GE(blockingPool().maxThreadCount(), 16);
    EXPECT_NE(&blockingPool(), QThreadPool::globalInstance());
}
