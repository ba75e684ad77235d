// Many threads using one registry at once, as a host, a plug-in's threads
// and a test driving the control interface do. Meant for ThreadSanitizer
// too: every check here holds whatever the interleaving.
#include "SimulatorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using olmsim::DeviceInfo;
using olmsim::DeviceRegistry;

constexpr int WIDTH = 48;
constexpr int HEIGHT = 40;
constexpr int DEVICES = 8;
constexpr int ITERATIONS = 1500;

// A small deterministic generator per thread.
struct Lcg {
    uint32_t state;
    uint32_t next(uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

std::string deviceName(uint32_t n) { return std::to_string(n); }

TEST(Concurrency, ManyThreadsAttachDetachPlaceCopyAndCount) {
    DeviceRegistry registry(simtest::config());
    olmsim::NotificationThread notifier;
    std::atomic<long> detached{0};
    std::atomic<long> torn{0};
    std::atomic<long> copies{0};

    std::mutex mutex;  // guards delivered
    std::condition_variable changed;
    long delivered = 0;
    ASSERT_TRUE(notifier.start([&](const std::string& text) {
        // Deliveries may call back into the library, as a plug-in's handler does.
        EXPECT_FALSE(text.empty());
        (void)registry.devices();
        std::lock_guard<std::mutex> lock(mutex);
        ++delivered;
        changed.notify_all();
    }));
    registry.setDetachListener([&](const DeviceInfo& d) {
        ++detached;
        EXPECT_TRUE(notifier.post(d.identity.text));
    });

    // One device that nobody unplugs, so that the grabbers have something to
    // copy however the threads happen to be scheduled; the others come and go.
    ASSERT_EQ(registry.attach(deviceName(DEVICES).c_str(), WIDTH, HEIGHT, 0), 0);
    // The plugging and placing threads still running: the grabbers go on at
    // least as long, so that they overlap them on a machine of few cores too.
    std::atomic<int> changing{4};

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {  // plugging and unplugging
            Lcg random{t + 1};
            for (int i = 0; i < ITERATIONS; ++i) {
                const std::string device = deviceName(random.next(DEVICES));
                if (random.next(2) == 0)
                    registry.attach(device.c_str(), WIDTH, HEIGHT, 0);
                else
                    registry.detach(device.c_str());
            }
            --changing;
        });
    }
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {  // placing and lifting fingers
            Lcg random{t + 100};
            std::vector<uint8_t> pixels(WIDTH * HEIGHT);
            for (int i = 0; i < ITERATIONS; ++i) {
                const std::string device = deviceName(random.next(DEVICES));
                switch (random.next(3)) {
                    case 0:
                        std::fill(pixels.begin(), pixels.end(), uint8_t(10 * (1 + random.next(10))));
                        registry.place(device.c_str(), pixels.data());
                        break;
                    case 1: registry.place(device.c_str(), nullptr); break;
                    default: registry.lift(device.c_str());
                }
            }
            --changing;
        });
    }
    for (uint32_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {  // grabbing, as capture threads do
            Lcg random{t + 200};
            std::vector<uint8_t> frame(WIDTH * HEIGHT);
            for (int i = 0; i < ITERATIONS || changing.load() > 0; ++i) {
                DeviceInfo info;
                if (!registry.deviceAt(random.next(DEVICES + 1), &info)) continue;
                (void)registry.fingerOn(info.serial);
                if (!registry.copyFrame(info.serial, frame.data(), frame.size())) continue;
                ++copies;
                // A placed frame is uniform and darker than any background or
                // print corner; it must never show mixed with another frame.
                if (frame[0] < 110 && std::any_of(frame.begin(), frame.end(), [&](uint8_t v) { return v != frame[0]; }))
                    ++torn;
            }
        });
    }
    std::atomic<long> entered{0};
    threads.emplace_back([&] {  // vendor operations and their failure injection
        Lcg random{300};
        const char* names[] = {"openDevice", "grabImage", "closeDevice", "unknown"};
        for (int i = 0; i < ITERATIONS * 4; ++i) {
            const char* name = names[random.next(4)];
            switch (random.next(4)) {
                case 0: registry.fail(name, int(random.next(5)) - 1); break;
                case 1: (void)registry.calls(name); break;
                default:
                    if (registry.operationId(name) >= 0) ++entered;
                    (void)registry.enter(name);
            }
        }
    });
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(registry.calls("openDevice") + registry.calls("grabImage") + registry.calls("closeDevice"),
              entered.load());
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return delivered == detached.load(); }))
            << "every detach is announced once: " << delivered << " of " << detached.load();
    }
    notifier.stop();
    registry.setDetachListener(nullptr);
    registry.reset();
    EXPECT_EQ(registry.deviceCount(), 0u);
}

TEST(Concurrency, ResetRacesEveryOtherOperation) {
    DeviceRegistry registry(simtest::config());
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done.load()) registry.reset();
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Lcg random{t + 7};
            std::vector<uint8_t> frame(WIDTH * HEIGHT, 77);
            for (int i = 0; i < ITERATIONS; ++i) {
                const std::string device = deviceName(random.next(DEVICES));
                switch (random.next(6)) {
                    case 0: registry.attach(device.c_str(), WIDTH, HEIGHT, 0); break;
                    case 1: registry.place(device.c_str(), random.next(2) ? frame.data() : nullptr); break;
                    case 2: registry.lift(device.c_str()); break;
                    case 3:
                        registry.fail("grabImage", -1);
                        (void)registry.enter("grabImage");
                        break;
                    case 4: {
                        DeviceInfo info;
                        if (registry.findDevice(device.c_str(), &info))
                            (void)registry.copyFrame(info.serial, frame.data(), frame.size());
                        break;
                    }
                    default: (void)registry.devices();
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    resetter.join();
    registry.reset();
    EXPECT_EQ(registry.deviceCount(), 0u);
    EXPECT_EQ(registry.calls("grabImage"), 0);
    EXPECT_FALSE(registry.enter("grabImage"));
}

}  // namespace
