// What the framework tests share: frames, host calls run on a thread of their
// own with a deadline, and a fixture that resets the fake device and records
// the events of one test.
#ifndef OLM_TESTS_FRAMEWORK_TEST_SUPPORT_H
#define OLM_TESTS_FRAMEWORK_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <olm/CaptureInterface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "PluginHarness.h"
#include "ThreadState.h"

namespace olmtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The default geometry of a fake device.
constexpr int32_t FRAME_WIDTH = 64;
constexpr int32_t FRAME_HEIGHT = 80;
constexpr size_t FRAME_SIZE = size_t(FRAME_WIDTH) * size_t(FRAME_HEIGHT);

// Ridges the detector takes for a finger, and frames it takes for none.
inline std::vector<uint8_t> fingerFrame() { return stripedFrame(FRAME_WIDTH, FRAME_HEIGHT); }
inline std::vector<uint8_t> uniformFrame(uint8_t value) { return std::vector<uint8_t>(FRAME_SIZE, value); }
// A frame that tells placements apart: ridges whose dark value is `mark`.
inline std::vector<uint8_t> markedFrame(uint8_t mark) { return stripedFrame(FRAME_WIDTH, FRAME_HEIGHT, mark, 220); }

inline std::string fakeFullName(int key) { return "Fake FAKE_" + std::to_string(key); }

// Ends the process when a call the test waits for never returns: the thread
// cannot be joined, and a hung test must fail, not stall the suite.
[[noreturn]] inline void abandonHungCall(const char* what) {
    std::fprintf(stderr, "FATAL: %s did not return within the deadline (hang)\n", what);
    std::fflush(stderr);
    _exit(1);
}

// A host call made on a thread of its own, as a second host thread would.
class AsyncCall {
public:
    explicit AsyncCall(std::function<int32_t()> call, const char* what = "host call")
        : what_(what),
          started_(Clock::now()) {
        thread_ = std::thread([this, call = std::move(call)] {
            tid_.store(currentThreadToken());
            const int32_t result = call();
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = result;
            finishedAt_ = Clock::now();
            done_ = true;
            changed_.notify_all();
        });
    }
    ~AsyncCall() {
        if (!finishedWithin(FAKE_WAIT)) abandonHungCall(what_);
        thread_.join();
    }
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    bool finishedWithin(milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    // The call's result; a hang ends the process.
    int32_t result() {
        if (!finishedWithin(FAKE_WAIT)) abandonHungCall(what_);
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    // From construction to the return of the call.
    milliseconds elapsed() {
        result();
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration_cast<milliseconds>(finishedAt_ - started_);
    }
    std::thread::id thread() const { return thread_.get_id(); }

    // Waits until the call sleeps in the kernel (or has returned): a getImage
    // caller is then waiting, or at worst queued for a lock held for a moment.
    bool waitUntilBlocked(milliseconds timeout = FAKE_WAIT) {
        return eventually([this] { return finished() || sleeping(); }, timeout);
    }

private:
    bool sleeping() const {
        const uint64_t tid = tid_.load();
        return tid != 0 && threadIsAsleep(tid);
    }

    const char* what_;
    const Clock::time_point started_;
    std::mutex mutex_;  // guards the results below
    std::condition_variable changed_;
    std::atomic<uint64_t> tid_{0};  // the call's thread, once it runs
    bool done_ = false;
    int32_t result_ = 0;
    Clock::time_point finishedAt_;
    std::thread thread_;
};

// Runs a call that must return within the deadline; a hang ends the process.
inline int32_t withinDeadline(std::function<int32_t()> call, const char* what) {
    AsyncCall async(std::move(call), what);
    return async.result();
}

// An ImageRecord for getImage with a buffer of its own, larger than the frame
// and filled with a sentinel, so that a copy of more than size bytes shows.
struct HostImage {
    static constexpr uint8_t SENTINEL = 0xA5;
    static constexpr size_t SLACK = 64;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(FRAME_SIZE + SLACK, SENTINEL);
    ImageRecord record{};
    HostImage() { record.pixels = buffer.data(); }
    std::vector<uint8_t> pixels() const { return std::vector<uint8_t>(buffer.begin(), buffer.begin() + FRAME_SIZE); }
    bool slackUntouched() const {
        return std::all_of(buffer.begin() + FRAME_SIZE, buffer.end(), [](uint8_t b) { return b == SENTINEL; });
    }
};

// Codes of the events in the order they came, for one reader.
inline std::vector<int32_t> codes(const EventLog& log, const std::string& name) { return log.codesOf(name); }

// Resets the fake device around each test and records its events.
class FakeBrandTest : public ::testing::Test {
protected:
    void SetUp() override { bus.reset(); }
    void TearDown() override { bus.reset(); }

    // Waits until n whole capture passes of key began and ended after the
    // call, so that whatever the test did before has been seen by the reader.
    void waitGrabs(int key, int n) {
        const int target = bus.count(Hook::Grab, key) + n + 1;
        ASSERT_TRUE(bus.waitCount(Hook::Grab, key, target)) << "capture loop of " << key << " stalled";
    }
    // Waits until a getImage call waits on the reader of key, and fails the
    // test when the call returned instead: a test of what releases a waiting
    // caller must not pass on a call that never waited.
    void waitWaiting(AsyncCall& call, int key) {
        ASSERT_TRUE(call.waitUntilBlocked()) << "the call never waited";
        waitGrabs(key, 2);
        ASSERT_FALSE(call.finished()) << "the call returned (" << call.result() << ") instead of waiting";
    }

    FakeBus& bus = FakeBus::instance();
    EventLog log;
};

}  // namespace olmtest

#endif
