#include "tthread.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <glob.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A thread whose body is given by the test. Sync() exposes Synchronize().
class BodyThread : public TThread {
public:
    // FinishConstruction comes last, when body_ is set and the object is a complete BodyThread. A
    // start from inside the base constructor could reach Execute before either was true.
    explicit BodyThread(std::function<void(BodyThread&)> body, bool suspended = true)
        : TThread(suspended), body_(std::move(body)) {
        FinishConstruction();
    }
    // The wait has to happen here and not only in the base destructor: by then body_ would be
    // destroyed and Execute would no longer resolve to this class while the body might still be
    // running.
    ~BodyThread() override { WaitForFinish(); }
    void Sync(const std::function<void()>& call) { Synchronize(call); }
    pthread_t bodyThread{};

protected:
    void Execute() override {
        bodyThread = pthread_self();
        body_(*this);
    }

private:
    std::function<void(BodyThread&)> body_;
};

// Counts the wake-up hook's calls, each of which means that a worker has
// queued a synchronous call; a test waits for them rather than for a while.
class WakeUps {
public:
    WakeUps() {
        TThread::SetWakeMainThread([this] {
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            changed_.notify_all();
        });
    }
    ~WakeUps() { TThread::SetWakeMainThread(nullptr); }
    WakeUps(const WakeUps&) = delete;
    WakeUps& operator=(const WakeUps&) = delete;

    bool Await(int count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// The threads of this process, as the kernel lists them.
std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class TThreadTest : public ::testing::Test {
protected:
    void SetUp() override { TThread::SetMainThread(pthread_self()); }
    // The wake-up callback is static state and may refer to locals of the finished test, so it is
    // cleared before the next one.
    void TearDown() override { TThread::SetWakeMainThread(nullptr); }

    // Serves synchronous calls until done() or the deadline.
    static bool ServeUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            // The deadline is looked at only between calls. A served call that blocks holds this
            // loop beyond the limit.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            TThread::CheckSynchronize(10);
        }
        return true;
    }
};

TEST_F(TThreadTest, SuspendedThreadRunsOnlyAfterStartAndNeverWhenDestroyedUnstarted) {
    std::atomic<int> runs{0};
    // A suspended thread is no thread yet: there is nothing that could run the
    // body before Start.
    const std::size_t threadsBefore = ThreadCount();
    {
        BodyThread never([&](BodyThread&) { ++runs; });
        EXPECT_FALSE(never.Started());
        EXPECT_EQ(ThreadCount(), threadsBefore);
    }
    EXPECT_EQ(runs, 0);

    BodyThread thread([&](BodyThread&) { ++runs; });
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(runs, 0);
    thread.Start();
    thread.Start(); // a second start changes nothing
    ASSERT_TRUE(ServeUntil([&] { return thread.Finished(); }));
    EXPECT_EQ(runs, 1);

    // Created to run: the body starts without Start, once.
    BodyThread running([&](BodyThread&) { ++runs; }, false);
    EXPECT_TRUE(running.Started());
    ASSERT_TRUE(ServeUntil([&] { return running.Finished(); }));
    EXPECT_EQ(runs, 2);
}

TEST_F(TThreadTest, SynchronizeRunsOnTheMainThreadAndBlocksTheWorkerUntilDone) {
    const pthread_t mainThread = pthread_self();
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> workerPassed{false};
    std::atomic<bool> releaseCall{false};
    WakeUps wakeUps;

    BodyThread thread([&](BodyThread& self) {
        self.Sync([&] {
            ranOnMain = pthread_equal(pthread_self(), mainThread);
            while (!releaseCall)
                std::this_thread::sleep_for(1ms);
        });
        workerPassed = true;
    });
    thread.Start();

    // The call is queued and the main thread told; nothing runs it until the
    // main thread looks for it.
    ASSERT_TRUE(wakeUps.Await(1)) << "the wake-up hook never fired";
    EXPECT_FALSE(ranOnMain);
    EXPECT_FALSE(workerPassed);

    releaseCall = true;
    ASSERT_TRUE(ServeUntil([&] { return workerPassed.load(); }));
    EXPECT_TRUE(ranOnMain);
}

TEST_F(TThreadTest, ExceptionFromASynchronousCallReachesTheWorker) {
    std::string caught;
    BodyThread thread([&](BodyThread& self) {
        try {
            self.Sync([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
    });
    thread.Start();
    ASSERT_TRUE(ServeUntil([&] { return thread.Finished(); }));
    EXPECT_EQ(caught, "from main");
}

TEST_F(TThreadTest, OnTerminateRunsOnceOnTheMainThreadHoweverTheBodyEnds) {
    struct Row {
        const char* name;
        bool throws;
    };
    for (const Row row : {Row{"returns", false}, Row{"throws", true}}) {
        SCOPED_TRACE(row.name);
        const pthread_t mainThread = pthread_self();
        // Plain variables are enough, as the handler that writes them runs on this thread, inside
        // ServeUntil.
        int calls = 0;
        bool onMain = false;
        BodyThread thread([&](BodyThread&) {
            if (row.throws)
                throw std::logic_error("body failed");
        });
        thread.OnTerminate = [&] {
            ++calls;
            onMain = pthread_equal(pthread_self(), mainThread);
        };
        thread.Start();
        ASSERT_TRUE(ServeUntil([&] { return thread.Finished(); }));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onMain);
        EXPECT_EQ(static_cast<bool>(thread.FatalException()), row.throws);
    }
}

TEST_F(TThreadTest, FinishedOnlyAfterOnTerminateHasReturned) {
    // Starts as true, so a handler that never ran fails the test as well.
    std::atomic<bool> finishedInsideHandler{true};
    BodyThread* self = nullptr;
    BodyThread thread([](BodyThread&) {});
    self = &thread;
    thread.OnTerminate = [&] { finishedInsideHandler = self->Finished(); };
    thread.Start();
    ASSERT_TRUE(ServeUntil([&] { return thread.Finished(); }));
    EXPECT_FALSE(finishedInsideHandler);
}

TEST_F(TThreadTest, DestructorServesPendingCallsWhileWaitingForTheBody) {
    // The body needs the main thread three times, and the handler once more:
    // a destructor that only joined would deadlock here.
    int served = 0;
    bool terminated = false;
    auto start = std::chrono::steady_clock::now();
    {
        BodyThread thread([&](BodyThread& self) {
            for (int i = 0; i < 3; ++i) {
                // Time is what is tested: the destructor is waiting by then.
                std::this_thread::sleep_for(20ms);
                self.Sync([&] { ++served; });
            }
        });
        thread.OnTerminate = [&] { terminated = true; };
        thread.Start();
    }
    EXPECT_EQ(served, 3);
    EXPECT_TRUE(terminated);
    // The three pauses add up to about 60 ms. The wide bound allows for a busy machine yet catches
    // a destructor that gets on only after a long time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(TThreadTest, DestructorMarksTheThreadTerminated) {
    std::atomic<bool> sawTerminated{false};
    auto thread = std::make_unique<BodyThread>([&](BodyThread& self) {
        // Nothing in the test asks the body to stop, so the destructor has to mark the thread
        // terminated before it waits; in the other order reset() would never return.
        while (!self.Terminated())
            std::this_thread::sleep_for(1ms);
        sawTerminated = true;
    });
    thread->Start();
    thread.reset();
    EXPECT_TRUE(sawTerminated);
}

TEST_F(TThreadTest, BodyRunsWithAFourMebibyteStack) {
    std::size_t stackSize = 0;
    BodyThread thread([&](BodyThread&) {
        pthread_attr_t attributes;
        // A failed ASSERT leaves only this lambda, not the test. stackSize then stays 0 and the
        // comparison below fails.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stackSize);
        pthread_attr_destroy(&attributes);
    });
    thread.Start();
    ASSERT_TRUE(ServeUntil([&] { return thread.Finished(); }));
    EXPECT_GE(stackSize, TThread::DefaultStackSize);
}

TEST_F(TThreadTest, OnlyTheMainThreadServesCalls) {
    std::atomic<bool> served{false};
    std::atomic<bool> otherRan{false};
    WakeUps wakeUps;
    BodyThread thread([&](BodyThread& self) { self.Sync([&] { served = true; }); });
    thread.Start();
    ASSERT_TRUE(wakeUps.Await(1)) << "the call was never queued";
    std::thread other([&] { otherRan = TThread::CheckSynchronize(0); });
    other.join();
    EXPECT_FALSE(otherRan);
    EXPECT_FALSE(served);
    ASSERT_TRUE(ServeUntil([&] { return served.load(); }));
}

TEST_F(TThreadTest, SynchronizeOnTheMainThreadRunsDirectly) {
    bool ran = false;
    BodyThread thread([](BodyThread&) {});
    // The thread is never started and nobody serves calls here, so a Synchronize that queued its
    // call would block for good.
    thread.Sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// With nothing queued the main thread waits its time for a call, and no longer.
TEST_F(TThreadTest, CheckSynchronizeWaitsItsTimeForACallAndNoLonger) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TThread::CheckSynchronize(50));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 5s);
}

// libfaketime's library, where Debian installs it, or "".
std::string FindLibFaketime() {
    for (const char* pattern :
         {"/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"}) {
        glob_t found{};
        const bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
        std::string path = any ? found.gl_pathv[0] : "";
        ::globfree(&found);
        if (!path.empty())
            return path;
    }
    return {};
}

// The same wait, in a copy of this program whose clock libfaketime shifts by a
// year (as reproducibility checks build under it): the shift moves the
// monotonic clock too, and a wait whose deadline the library does not
// translate lasts the year instead of 50 ms. The library is preloaded without
// the faketime wrapper, whose semaphore in /dev/shm is named by its process id
// and is left behind when a wrapper is killed, refusing a later one of that id.
TEST(TThreadShiftedClockTest, CheckSynchronizeTimesOutWhenTheClockIsShifted) {
#ifdef TLV_EMULATOR
    GTEST_SKIP() << "libfaketime cannot be preloaded into a program run by an emulator";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must load before any preloaded library, libfaketime's "
                    "included";
#endif
    const std::string library = FindLibFaketime();
    if (library.empty())
        GTEST_SKIP() << "libfaketime (package faketime) is not installed";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    ChildProcess child(
        {"env", "LD_PRELOAD=" + library, "FAKETIME=+373d", self,
         "--gtest_filter=TThreadTest.CheckSynchronizeWaitsItsTimeForACallAndNoLonger"});
    const int status = child.Wait(20s);
    if (status == -1)
        ::kill(-child.Pid(), SIGKILL);
    ASSERT_NE(status, -1) << "the wait did not end in 20 s under the shifted clock";
    EXPECT_EQ(status, 0) << child.Output() << child.Error();
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
}

// A program that ends while a worker waits for the main thread (exit() from
// Xlib's handler when the display has gone, with a message box of the worker's
// up) ends all the same: nothing that the waiting worker still uses is torn
// down on the way out, which would block the exit for ever.
TEST_F(TThreadTest, ExitWhileAWorkerWaitsForTheMainThreadEndsTheProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20); // a blocked exit ends here, by the signal, and fails the test
        WakeUps wakeUps;
        auto* thread = new BodyThread([](BodyThread& self) { self.Sync([] {}); });
        thread->Start();
        if (!wakeUps.Await(1))
            ::_exit(2);
        std::exit(3); // never served, never destroyed: as an exit from elsewhere
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << WTERMSIG(status) << " (14: the exit blocked)";
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace
