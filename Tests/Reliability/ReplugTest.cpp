// Devices that come back, for every brand: plugged in again at another image
// size after gaps from none to several watch passes, with a host waiting in
// getImage with a buffer sized as getImageSize said; and plugged in again,
// at the same size or another, after a long unplugging while the device
// listing failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HostEvents.h"

namespace {

using olm::host::EventKind;
using olmrel::Brand;

struct Gap {
    size_t brand;   // index into olmrel::brands()
    double passes;  // the gap in watch passes of the brand
};

int gapMs(const Gap& gap) { return int(gap.passes * olmrel::brands()[gap.brand].watchPassMs); }

void PrintTo(const Gap& gap, std::ostream* out) {
    *out << olmrel::brands()[gap.brand].word << ", gap " << gapMs(gap) << " ms";
}

std::string gapName(const ::testing::TestParamInfo<Gap>& info) {
    return std::string(olmrel::brands()[info.param.brand].word) + "_" + std::to_string(gapMs(info.param)) + "ms";
}

std::vector<Gap> everyBrandAndGap() {
    std::vector<Gap> gaps;
    for (size_t brand = 0; brand < olmrel::brands().size(); ++brand)
        for (double passes : {0.0, 0.5, 1.5, 3.0}) gaps.push_back({brand, passes});
    return gaps;
}

// The geometry a device first has, and the one it comes back with.
struct Size {
    int width, height;
    size_t pixels() const { return size_t(width) * size_t(height); }
};
Size firstSize(const Brand& brand) { return {brand.defaultWidth - 40, brand.defaultHeight - 48}; }
Size laterSize(const Brand& brand) { return {brand.defaultWidth, brand.defaultHeight}; }

// One plug-in of the brand with its first device attached at a size: start
// brings the reader in, capture on and its device open.
struct Rig {
    explicit Rig(const Brand& brand)
        : sim(olmrel::pluginPath(brand.simulatorFile)),
          plugin(std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile))),
          device(brand.devices[0]),
          name(brand.readerName(0)) {
        sim.reset();
    }
    CaptureModule& module() { return plugin->module(); }
    void start(Size size, int32_t& width, int32_t& height) {
        ASSERT_TRUE(sim.attach(device, size.width, size.height, 0));
        plugin->start(events.handler());
        ASSERT_TRUE(events.waitFor(EventKind::ReaderAdded, name));
        ASSERT_EQ(module().startCapture(name.c_str()), CAPTURE_OK);
        ASSERT_TRUE(
            olmrel::eventually([&] { return module().getImageSize(name.c_str(), &width, &height) == CAPTURE_OK; }));
    }

    olm::host::Simulator sim;
    olmrel::HostEvents events;  // outlives the plug-in, whose threads deliver to it
    std::unique_ptr<olm::host::Plugin> plugin;
    const std::string device;
    const std::string name;
};

class ComesBackResized : public ::testing::TestWithParam<Gap> {};

// The rule: a reader hands out images of the geometry getImageSize gave for
// it and of no other; a device back at another size is a new reader.
TEST_P(ComesBackResized, TheOldReaderGoesAndANewOneServesTheNewSize) {
    const Brand& brand = olmrel::brands()[GetParam().brand];
    Rig rig(brand);
    olm::host::Simulator& sim = rig.sim;
    olmrel::HostEvents& events = rig.events;
    const std::string& device = rig.device;
    const std::string& name = rig.name;
    CaptureModule& module = rig.module();
    const Size first = firstSize(brand), later = laterSize(brand);
    int32_t width = 0, height = 0;
    ASSERT_NO_FATAL_FAILURE(rig.start(first, width, height));
    ASSERT_EQ(width, first.width);
    ASSERT_EQ(height, first.height);

    // A host that asks for the size all along: the new size may only be
    // answered once the old reader has been reported removed.
    std::atomic<bool> polling{true};
    std::atomic<int> staleAnswers{0}, oddAnswers{0};
    std::thread poller([&] {
        while (polling.load()) {
            int32_t w = 0, h = 0;
            if (module.getImageSize(name.c_str(), &w, &h) == CAPTURE_OK) {
                if (w == later.width && h == later.height) {
                    if (events.count(EventKind::ReaderRemoved, name) == 0) staleAnswers.fetch_add(1);
                } else if (w != first.width || h != first.height) {
                    oddAnswers.fetch_add(1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // A host waiting without limit, its buffer exactly the size it was told
    // (AddressSanitizer catches a write past it).
    std::vector<uint8_t> small(first.pixels());
    ImageRecord waited{};
    waited.pixels = small.data();
    auto waiting = std::async(std::launch::async, [&] { return module.getImage(name.c_str(), 0, &waited); });
    const long grabs = sim.calls(brand.grabOperation);
    ASSERT_TRUE(olmrel::eventually([&] { return sim.calls(brand.grabOperation) >= grabs + 3; }));

    ASSERT_TRUE(sim.detach(device));
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(GetParam())));
    ASSERT_TRUE(sim.attach(device, later.width, later.height, 0));
    const auto big = olmrel::fingerFrame(later.width, later.height, 7, 7);
    ASSERT_TRUE(sim.place(device, big.data()));

    if (waiting.wait_for(olmrel::kWait) != std::future_status::ready) {
        ADD_FAILURE() << "the waiting getImage was never released";
        module.stop();
    }
    const int32_t result = waiting.get();
    EXPECT_TRUE(result == CAPTURE_TIMEOUT || result == CAPTURE_NOT_STARTED) << result;
    EXPECT_TRUE(events.waitFor(EventKind::ReaderRemoved, name)) << "the old reader was not reported removed";
    EXPECT_TRUE(events.waitFor(EventKind::ReaderAdded, name, 2)) << "no new reader for the device";

    // The new reader: the new size, and images of it by event and by getImage.
    ASSERT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    EXPECT_TRUE(olmrel::eventually([&] {
        return module.getImageSize(name.c_str(), &width, &height) == CAPTURE_OK && width == later.width &&
               height == later.height;
    }));
    EXPECT_TRUE(events.waitForImage(name, olmrel::frameHash(big), [] { return false; }));
    ASSERT_TRUE(sim.lift(device));
    ASSERT_TRUE(events.waitFor(EventKind::FingerRemoved, name));
    std::vector<uint8_t> large(later.pixels());
    ImageRecord served{};
    served.pixels = large.data();
    auto serving = std::async(std::launch::async, [&] { return module.getImage(name.c_str(), 10000, &served); });
    const long before = sim.calls(brand.grabOperation);
    ASSERT_TRUE(olmrel::eventually([&] { return sim.calls(brand.grabOperation) >= before + 3; }));
    const auto second = olmrel::fingerFrame(later.width, later.height, 8, 8);
    ASSERT_TRUE(sim.place(device, second.data()));
    EXPECT_EQ(serving.get(), CAPTURE_OK);
    EXPECT_EQ(served.width, later.width);
    EXPECT_EQ(served.height, later.height);
    EXPECT_EQ(large, second);

    polling.store(false);
    poller.join();
    rig.plugin->stop();
    EXPECT_EQ(staleAnswers.load(), 0) << "getImageSize gave the new size before the old reader was removed";
    EXPECT_EQ(oddAnswers.load(), 0);
    // No image of the new size went out before the old reader was removed.
    bool removed = false;
    for (const olmrel::Seen& seen : events.events()) {
        if (seen.reader != name) continue;
        if (seen.kind == EventKind::ReaderRemoved) removed = true;
        if (seen.kind == EventKind::Image && !removed) {
            EXPECT_EQ(seen.imageSize, first.pixels()) << "the old reader sent an image of another size";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBrandEveryGap, ComesBackResized, ::testing::ValuesIn(everyBrandAndGap()), gapName);

struct Return {
    size_t brand;
    bool resized;  // back at another size
};

void PrintTo(const Return& back, std::ostream* out) {
    *out << olmrel::brands()[back.brand].word << (back.resized ? ", resized" : ", same size");
}

class ComesBackUnlisted : public ::testing::TestWithParam<Return> {};

// Unplugged for longer than a reader waits before it reopens its device,
// while the listing fails; plugged back in; then the listing heals. A finger
// on the device must reach the host: through the same reader, or through a
// new one announced after the old one's removal.
TEST_P(ComesBackUnlisted, AFingerOnItReachesTheHostAgain) {
    const Brand& brand = olmrel::brands()[GetParam().brand];
    Rig rig(brand);
    olm::host::Simulator& sim = rig.sim;
    olmrel::HostEvents& events = rig.events;
    const std::string& device = rig.device;
    const std::string& name = rig.name;
    CaptureModule& module = rig.module();
    const Size first = firstSize(brand);
    const Size back = GetParam().resized ? laterSize(brand) : first;
    int32_t width = 0, height = 0;
    ASSERT_NO_FATAL_FAILURE(rig.start(first, width, height));

    const long listings = sim.calls(brand.listOperation);
    ASSERT_TRUE(sim.fail(brand.listOperation, -1));
    ASSERT_TRUE(olmrel::eventually([&] { return sim.calls(brand.listOperation) > listings; }));
    ASSERT_TRUE(sim.detach(device));
    // The reader has given its device up and its reopen has failed (Suprema
    // hears of the removal from its library instead).
    long opens = 0;
    ASSERT_TRUE(olmrel::eventually([&] {
        if (events.count(EventKind::ReaderRemoved, name) != 0) return true;
        if (opens == 0 && module.getImageSize(name.c_str(), &width, &height) == CAPTURE_NOT_STARTED)
            opens = sim.calls(brand.openOperation);
        return opens != 0 && sim.calls(brand.openOperation) >= opens + 2;
    }));
    ASSERT_TRUE(sim.attach(device, back.width, back.height, 0));
    ASSERT_TRUE(sim.fail(brand.listOperation, 0));
    const auto frame = olmrel::fingerFrame(back.width, back.height, 9, 9);
    ASSERT_TRUE(sim.place(device, frame.data()));

    // A host switches capture on for every reader announced under the name.
    size_t announced = 1;
    const bool arrived = olmrel::eventually([&] {
        const size_t added = events.count(EventKind::ReaderAdded, name);
        if (added > announced && module.startCapture(name.c_str()) != CAPTURE_READER_NOT_FOUND) announced = added;
        return events.sawImage(name, olmrel::frameHash(frame));
    });
    EXPECT_TRUE(arrived) << "the reader stayed dead";
    if (GetParam().resized) {
        EXPECT_EQ(events.count(EventKind::ReaderRemoved, name), 1u);
        EXPECT_EQ(events.count(EventKind::ReaderAdded, name), 2u);
    }
    EXPECT_EQ(module.getImageSize(name.c_str(), &width, &height), CAPTURE_OK);
    EXPECT_EQ(width, back.width);
    EXPECT_EQ(height, back.height);
    rig.plugin->stop();
}

std::vector<Return> everyBrandBothSizes() {
    std::vector<Return> cases;
    for (size_t brand = 0; brand < olmrel::brands().size(); ++brand)
        for (bool resized : {false, true}) cases.push_back({brand, resized});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryBrand, ComesBackUnlisted, ::testing::ValuesIn(everyBrandBothSizes()),
                         [](const ::testing::TestParamInfo<Return>& info) {
                             return std::string(olmrel::brands()[info.param.brand].word) +
                                    (info.param.resized ? "_resized" : "_sameSize");
                         });

}  // namespace
