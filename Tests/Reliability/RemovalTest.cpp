// Readers leaving while they capture, for every brand: all devices unplugged
// at once, so that one watch pass (or one burst of removal notifications)
// stops several capturing readers back to back, while host threads keep
// asking for their images.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "HostEvents.h"

namespace {

using olm::host::EventKind;
using olmrel::Brand;

class CapturingReadersLeave : public ::testing::TestWithParam<size_t> {};

TEST_P(CapturingReadersLeave, AllAtOnceWithHostCallsInFlight) {
    const Brand& brand = olmrel::brands()[GetParam()];
    olm::host::Simulator sim(olmrel::pluginPath(brand.simulatorFile));
    sim.reset();
    olmrel::HostEvents events;
    auto plugin = std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile));
    for (const std::string& device : brand.devices) ASSERT_TRUE(sim.attach(device));
    plugin->start(events.handler());
    for (size_t i = 0; i < brand.devices.size(); ++i) {
        ASSERT_TRUE(events.waitFor(EventKind::ReaderAdded, brand.readerName(i))) << brand.readerName(i);
        ASSERT_EQ(plugin->module().startCapture(brand.readerName(i).c_str()), CAPTURE_OK);
    }
    // A finger on every reader, so that each capture loop is busy with
    // placements when its reader goes.
    for (const std::string& device : brand.devices) ASSERT_TRUE(sim.place(device));
    for (size_t i = 0; i < brand.devices.size(); ++i)
        ASSERT_TRUE(events.waitFor(EventKind::FingerPlaced, brand.readerName(i))) << brand.readerName(i);

    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (size_t i = 0; i < brand.devices.size(); ++i) {
        callers.emplace_back([&, i] {
            std::vector<uint8_t> buffer(size_t(brand.defaultWidth) * size_t(brand.defaultHeight));
            while (!done.load()) {
                ImageRecord record{};
                record.pixels = buffer.data();
                const int32_t result = plugin->module().getImage(brand.readerName(i).c_str(), 0, &record);
                // A leaving reader first stops capturing, then releases its
                // waiting callers, then its name is no longer found.
                EXPECT_TRUE(result == CAPTURE_TIMEOUT || result == CAPTURE_NOT_STARTED ||
                            result == CAPTURE_READER_NOT_FOUND || result == CAPTURE_OK)
                    << result;
                if (result != CAPTURE_TIMEOUT && result != CAPTURE_OK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (const std::string& device : brand.devices) ASSERT_TRUE(sim.detach(device));
    for (size_t i = 0; i < brand.devices.size(); ++i)
        EXPECT_TRUE(events.waitFor(EventKind::ReaderRemoved, brand.readerName(i))) << brand.readerName(i);
    done.store(true);
    for (std::thread& caller : callers) caller.join();
    plugin->stop();
    for (size_t i = 0; i < brand.devices.size(); ++i)
        EXPECT_EQ(events.count(EventKind::ReaderRemoved, brand.readerName(i)), 1u) << brand.readerName(i);
}

INSTANTIATE_TEST_SUITE_P(EveryBrand, CapturingReadersLeave, ::testing::Range(size_t(0), size_t(4)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(olmrel::brands()[info.param].word);
                         });

}  // namespace
