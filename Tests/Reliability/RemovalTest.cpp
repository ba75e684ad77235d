// Readers leaving while they capture, for every brand: all devices unplugged
// at once, so that one watch pass (or one burst of removal notifications)
// stops several capturing readers back to back, while host threads keep
// asking for their images.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostEvents.h"

namespace {

using olm::host::EventKind;
using olmrel::Brand;

std::string readerTexts(const ReaderInfo& info) {
    return std::string(info.name) + "|" + info.description + "|" + info.vendor + "|" + info.model + "|" + info.serial;
}

class CapturingReadersLeave : public ::testing::TestWithParam<size_t> {};

TEST_P(CapturingReadersLeave, AllAtOnceWithHostCallsInFlight) {
    const Brand& brand = olmrel::brands()[GetParam()];
    olm::host::Simulator sim(olmrel::pluginPath(brand.simulatorFile));
    sim.reset();
    olmrel::HostEvents events;
    auto plugin = std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile));
    for (const std::string& device : brand.devices) ASSERT_TRUE(sim.attach(device));
    plugin->start(events.handler());
    // The texts each reader lent, and what they said; read again while the
    // removal of their reader is being handled, when they must still hold.
    std::vector<ReaderInfo> lent(brand.devices.size());
    std::vector<std::string> said(brand.devices.size());
    for (size_t i = 0; i < brand.devices.size(); ++i) {
        ASSERT_TRUE(events.waitFor(EventKind::ReaderAdded, brand.readerName(i))) << brand.readerName(i);
        ASSERT_EQ(plugin->module().startCapture(brand.readerName(i).c_str()), CAPTURE_OK);
        ASSERT_EQ(plugin->module().getReaderInfo(brand.readerName(i).c_str(), &lent[i]), CAPTURE_OK);
        said[i] = readerTexts(lent[i]);
    }
    std::mutex readMutex;  // guards readAtRemoval against the plug-in's threads
    std::vector<std::string> readAtRemoval(brand.devices.size());
    events.onEvent([&](const olmrel::Seen& seen) {
        if (seen.kind != EventKind::ReaderRemoved) return;
        for (size_t i = 0; i < brand.devices.size(); ++i) {
            if (seen.reader != brand.readerName(i)) continue;
            const std::string texts = readerTexts(lent[i]);
            std::lock_guard<std::mutex> lock(readMutex);
            readAtRemoval[i] = texts;
        }
    });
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
                if (result != CAPTURE_TIMEOUT && result != CAPTURE_OK)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (const std::string& device : brand.devices) ASSERT_TRUE(sim.detach(device));
    for (size_t i = 0; i < brand.devices.size(); ++i)
        EXPECT_TRUE(events.waitFor(EventKind::ReaderRemoved, brand.readerName(i))) << brand.readerName(i);
    done.store(true);
    for (std::thread& caller : callers) caller.join();
    plugin->stop();
    events.onEvent(nullptr);
    for (size_t i = 0; i < brand.devices.size(); ++i) {
        EXPECT_EQ(events.count(EventKind::ReaderRemoved, brand.readerName(i)), 1u) << brand.readerName(i);
        std::lock_guard<std::mutex> lock(readMutex);
        EXPECT_EQ(readAtRemoval[i], said[i]) << brand.readerName(i) << ": texts gone before the removal was handled";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBrand, CapturingReadersLeave, ::testing::Range(size_t(0), size_t(4)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(olmrel::brands()[info.param].word);
                         });

// A device unplugged and plugged back in between two looks of a watch loop
// that polls every two seconds: the module sees no change and keeps the old
// reader, whose device handle died with the unplugging. The reader must
// notice its failing grabs, open its device again and capture as before.
class DeviceReplugged : public ::testing::TestWithParam<size_t> {};

TEST_P(DeviceReplugged, BetweenTwoWatchPassesAndTheReaderCapturesAgain) {
    const Brand& brand = olmrel::brands()[GetParam()];
    olm::host::Simulator sim(olmrel::pluginPath(brand.simulatorFile));
    sim.reset();
    olmrel::HostEvents events;
    auto plugin = std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile));
    const std::string& device = brand.devices[0];
    const std::string name = brand.readerName(0);
    ASSERT_TRUE(sim.attach(device));
    plugin->start(events.handler());
    ASSERT_TRUE(events.waitFor(EventKind::ReaderAdded, name));
    ASSERT_EQ(plugin->module().startCapture(name.c_str()), CAPTURE_OK);
    const auto first = olmrel::fingerFrame(brand.defaultWidth, brand.defaultHeight, 1, 1);
    ASSERT_TRUE(sim.place(device, first.data()));
    ASSERT_TRUE(events.waitForImage(name, olmrel::frameHash(first), [] { return false; }));
    ASSERT_TRUE(sim.lift(device));
    ASSERT_TRUE(events.waitFor(EventKind::FingerRemoved, name));

    // Out and in again at once; a watch pass that happens to fall in between
    // replaces the reader instead, which serves the host as well.
    ASSERT_TRUE(sim.detach(device));
    ASSERT_TRUE(sim.attach(device));
    const auto second = olmrel::fingerFrame(brand.defaultWidth, brand.defaultHeight, 2, 2);
    ASSERT_TRUE(sim.place(device, second.data()));
    if (events.count(EventKind::ReaderRemoved, name) != 0) {
        ASSERT_TRUE(events.waitFor(EventKind::ReaderAdded, name, 2));
        ASSERT_EQ(plugin->module().startCapture(name.c_str()), CAPTURE_OK);
    }
    EXPECT_TRUE(events.waitForImage(name, olmrel::frameHash(second), [] { return false; }))
        << "the reader never captured again";
    plugin->stop();
}

// The brands whose modules find removals only by polling, every two seconds.
INSTANTIATE_TEST_SUITE_P(PollingBrands, DeviceReplugged, ::testing::Values(size_t(1), size_t(3)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(olmrel::brands()[info.param].word);
                         });

}  // namespace
