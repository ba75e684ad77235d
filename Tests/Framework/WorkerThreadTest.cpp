// WorkerThread, the plug-in thread identity, and the pauses of worker loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PluginHarness.h"
#include "WorkerThread.h"

namespace olm {
namespace {

using std::chrono::milliseconds;

// A run that reports what it sees on its thread, and can be kept running.
class Probe : public Runnable {
public:
    int32_t run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ranOn = std::this_thread::get_id();
        sawTarget = WorkerThread::currentTarget();
        sawPluginThread = onPluginThread();
        if (worker != nullptr) joinFromItself = worker->join() ? 1 : 0;
        ran = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !keepRunning; });
        return 7;
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        keepRunning = false;
        changed_.notify_all();
    }
    bool waitRan() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, olmtest::kWait, [this] { return ran; });
    }

    // Set before launch, read after the join or under mutex_.
    WorkerThread* worker = nullptr;
    bool keepRunning = false;
    bool ran = false;
    std::thread::id ranOn;
    Runnable* sawTarget = nullptr;
    bool sawPluginThread = false;
    int joinFromItself = -1;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

TEST(WorkerThreadTest, RunsItsTargetOnAThreadOfItsOwn) {
    Probe probe;
    WorkerThread worker(&probe);
    ASSERT_TRUE(worker.launch());
    ASSERT_TRUE(worker.join());
    EXPECT_TRUE(probe.ran);
    EXPECT_NE(std::this_thread::get_id(), probe.ranOn);
    EXPECT_EQ(&probe, probe.sawTarget);
    EXPECT_TRUE(probe.sawPluginThread);
    // The joined worker is finished: another join does nothing.
    EXPECT_TRUE(worker.join());
}

TEST(WorkerThreadTest, JoinBeforeLaunchDoesNothing) {
    Probe probe;
    WorkerThread worker(&probe);
    EXPECT_TRUE(worker.join());
    EXPECT_FALSE(probe.ran);
}

TEST(WorkerThreadTest, JoinFromTheWorkerItselfIsRefused) {
    Probe probe;
    probe.keepRunning = true;
    WorkerThread worker(&probe);
    probe.worker = &worker;
    ASSERT_TRUE(worker.launch());
    // The owner joins only after the worker's own attempt: once a join has
    // begun, the worker counts as finished for every later one.
    ASSERT_TRUE(probe.waitRan());
    probe.finish();
    ASSERT_TRUE(worker.join());
    EXPECT_EQ(0, probe.joinFromItself);
}

TEST(WorkerThreadTest, DestructionWaitsForARunThatHasEnded) {
    Probe probe;
    {
        WorkerThread worker(&probe);
        ASSERT_TRUE(worker.launch());
        ASSERT_TRUE(probe.waitRan());
    }
    EXPECT_TRUE(probe.ran);
}

TEST(WorkerThreadTest, HostThreadsAreNoPluginThreadsUnlessTheyDeliverAVendorNotification) {
    EXPECT_FALSE(onPluginThread());
    EXPECT_EQ(nullptr, WorkerThread::currentTarget());
    {
        VendorCallbackScope outer;
        EXPECT_TRUE(onPluginThread());
        {
            VendorCallbackScope inner;
            EXPECT_TRUE(onPluginThread());
        }
        EXPECT_TRUE(onPluginThread()) << "nested scopes count";
        EXPECT_EQ(nullptr, WorkerThread::currentTarget());
    }
    EXPECT_FALSE(onPluginThread());
    // Another thread's scope is not ours.
    std::atomic<bool> elsewhere{false};
    VendorCallbackScope scope;
    std::thread([&] { elsewhere = onPluginThread(); }).join();
    EXPECT_FALSE(elsewhere.load());
}

TEST(PacerTest, APauseLastsItsTimeWhileTheOwnerKeepsGoing) {
    std::atomic<bool> keepGoing{true};
    Pacer pacer(keepGoing);
    const auto start = std::chrono::steady_clock::now();
    pacer.pause(40);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(40));
    pacer.pause(0);
    pacer.pause(-5);
}

TEST(PacerTest, APauseEndsEarlyOnceTheOwnerStops) {
    std::atomic<bool> keepGoing{true};
    Pacer pacer(keepGoing);
    std::atomic<bool> ended{false};
    std::thread sleeper([&] {
        pacer.pause(60 * 60 * 1000);
        ended = true;
    });
    keepGoing = false;
    pacer.wake();
    EXPECT_TRUE(olmtest::eventually([&] { return ended.load(); }));
    if (!ended) std::_Exit(1);  // the hour-long pause would hold the join
    sleeper.join();
    // Once stopped, a pause returns at once.
    const auto start = std::chrono::steady_clock::now();
    pacer.pause(60 * 60 * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, olmtest::kWait);
}

}  // namespace
}  // namespace olm
