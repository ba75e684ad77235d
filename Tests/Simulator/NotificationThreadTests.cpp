// The notification thread: in-order delivery on its own thread, dropping
// while stopped, and stopping from anywhere without deadlock.
#include "SimulatorCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// An upper bound on the waits, not a delay: they return as soon as their condition holds. It turns
// a lost notification into a failed assertion instead of a hang.
constexpr auto DEADLINE = 10s;

// Collects delivered texts and the threads they arrived on.
class Inbox {
public:
    // Runs on the notification thread while the test reads from its own. Both vectors grow under
    // one lock, so index i in one belongs to index i in the other.
    void deliver(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(text);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // Waits for at least count texts and returns false once DEADLINE has passed. The condition is
    // tested before sleeping, so deliveries made before the call are not missed. Surplus texts
    // also satisfy it, which is why the tests compare the contents afterwards.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return texts_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can compare it while deliveries go on.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;  // guards texts_ and threads_
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::vector<std::thread::id> threads_;
};

TEST(NotificationThread, DeliversInOrderOnItsOwnThread) {
    // Declared before the notifier and so destroyed after it. The handler holds a reference to the
    // inbox, and the notifier's destructor stops the thread while that reference is still good.
    Inbox inbox;
    olmsim::NotificationThread notifier;
    EXPECT_FALSE(notifier.running());
    EXPECT_FALSE(notifier.post("before start")) << "nothing is queued while stopped";
    ASSERT_TRUE(notifier.start([&](const std::string& t) { inbox.deliver(t); }));
    EXPECT_TRUE(notifier.running());
    // The refused start must also leave the first handler in place; had the empty one replaced it,
    // waitFor below would time out.
    EXPECT_FALSE(notifier.start([](const std::string&) {})) << "already running";

    std::vector<std::string> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back("device " + std::to_string(i));
        ASSERT_TRUE(notifier.post(sent.back()));
    }
    ASSERT_TRUE(inbox.waitFor(sent.size()));
    EXPECT_EQ(inbox.texts(), sent);
    for (std::thread::id id : inbox.threads()) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, inbox.threads().front()) << "one thread delivers everything";
    }
    EXPECT_FALSE(notifier.onThread());
    notifier.stop();
    EXPECT_FALSE(notifier.running());
    EXPECT_FALSE(notifier.post("after stop"));
    notifier.stop();  // stopping twice is harmless
}

TEST(NotificationThread, StopWaitsForTheDeliveryInProgressAndDropsTheRest) {
    std::mutex mutex;  // guards entered, release and delivered
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    int delivered = 0;
    olmsim::NotificationThread notifier;
    // The handler parks inside the first delivery until release is set, which keeps "second" in
    // the queue when stop is called. Waiting on the condition variable gives up the mutex, so the
    // test can see entered and the releaser can set release.
    ASSERT_TRUE(notifier.start([&](const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, DEADLINE, [&] { return release; });
        ++delivered;
    }));
    ASSERT_TRUE(notifier.post("first"));
    ASSERT_TRUE(notifier.post("second"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Stopping before the first delivery has begun could drop "first" as well, and delivered
        // would be 0.
        ASSERT_TRUE(changed.wait_for(lock, DEADLINE, [&] { return entered; }));
    }
    // The release has to come from another thread, because stop keeps this one blocked until the
    // delivery returns. It also has to wait for running() to turn false: released earlier, the
    // notifier could go on to "second" and delivered would be 2.
    std::thread releaser([&] {
        // stop clears the queue and running() in one step, then joins.
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (notifier.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    notifier.stop();
    // Joined ahead of the check, since destroying a std::thread that is still joinable ends the
    // program.
    releaser.join();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(delivered, 1) << "the delivery in progress finished; the queued one was dropped";
}

TEST(NotificationThread, RestartsAfterStopAndMayBeStoppedFromItsOwnDelivery) {
    Inbox inbox;
    olmsim::NotificationThread notifier;
    ASSERT_TRUE(notifier.start([&](const std::string& t) {
        EXPECT_TRUE(notifier.onThread());
        // Stopping comes before the inbox entry, so once waitFor(1) returns, running() is already
        // false and the checks below do not race with the handler.
        if (t == "stop") notifier.stop();  // returns at once; no self-join
        inbox.deliver(t);
    }));
    ASSERT_TRUE(notifier.post("stop"));
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_FALSE(notifier.running());
    EXPECT_FALSE(notifier.post("dropped"));

    // The earlier handler may still be returning at this moment, so start has to cope with a
    // former thread that has just been told to stop.
    ASSERT_TRUE(notifier.start([&](const std::string& t) {
        inbox.deliver(t);
        // "echoed" reaches this same handler but does not match "echo", so the chain ends after
        // one extra post.
        if (t == "echo") notifier.post("echoed");  // posting from a delivery is fine
    }));
    ASSERT_TRUE(notifier.post("echo"));
    // The inbox is shared by both runs: "stop" from the first plus "echo" and "echoed" from the
    // second make 3.
    ASSERT_TRUE(inbox.waitFor(3));
    EXPECT_EQ(inbox.texts(), (std::vector<std::string>{"stop", "echo", "echoed"}));
}

TEST(NotificationThread, DestructorStopsARunningThread) {
    Inbox inbox;
    {
        // Leaves its scope without a call to stop, so the destructor has to end the thread itself,
        // while the inbox still exists.
        olmsim::NotificationThread notifier;
        ASSERT_TRUE(notifier.start([&](const std::string& t) { inbox.deliver(t); }));
        ASSERT_TRUE(notifier.post("one"));
        ASSERT_TRUE(inbox.waitFor(1));
    }
    EXPECT_EQ(inbox.texts().size(), 1u);
}

TEST(NotificationThread, CarriesRegistryDetachesAsASupremaFaceWould) {
    Inbox inbox;
    olmsim::NotificationThread notifier;
    olmsim::DeviceRegistry registry({olmsim::Brand::Suprema, {320, 480, 500}, {"grabImage"}, 0, {}});
    // The path under test: detach calls this listener, post queues the text, and the handler
    // receives it on the notification thread.
    registry.setDetachListener([&](const olmsim::DeviceInfo& d) { notifier.post(d.identity.text); });
    ASSERT_EQ(registry.attach("early", 0, 0, 0), 0);
    // The detach succeeds although post refuses the text. "early" is missing from the final list,
    // so it was dropped rather than kept for the later start.
    ASSERT_EQ(registry.detach("early"), 0);  // library not initialised: no announcement
    ASSERT_TRUE(notifier.start([&](const std::string& t) {
        // Plug-in code may call back into the library from the handler.
        EXPECT_FALSE(registry.findDevice(t.c_str(), nullptr));
        inbox.deliver(t);
    }));
    for (const char* text : {"a", "b", "c"}) ASSERT_EQ(registry.attach(text, 0, 0, 0), 0);
    for (const char* text : {"b", "a", "c"}) ASSERT_EQ(registry.detach(text), 0);
    ASSERT_TRUE(inbox.waitFor(3));
    EXPECT_EQ(inbox.texts(), (std::vector<std::string>{"b", "a", "c"}));
    // The registry is declared after the notifier and is destroyed first, yet the handler refers
    // to it. Stopping here ends the handler's use of it in time.
    notifier.stop();
    registry.setDetachListener(nullptr);
}

}  // namespace
