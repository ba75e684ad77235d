// What every brand's plug-in does alike, end to end: each test runs once per
// brand of the tests' brand list, with the plug-in loaded as a host loads it
// and its simulated vendor library driven through the control interface.
// What only one brand does is tested in that brand's own folder.
//
// Waiting: everything waits for events or call counts with generous
// deadlines. Where a test shows that something does not happen, it first
// waits for a later sign that the loop concerned moved on: more calls of the
// brand's listing (watch loop) or grab (capture loop) operation.
#include <gtest/gtest.h>

#include <olm/BrandTable.h>

#include <PluginHarness.h>
#include <TestBrands.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace olmtest {
// Names the brand in gtest's messages.
void PrintTo(const Brand& brand, std::ostream* out) { *out << brand.word; }
}  // namespace olmtest

namespace {

using olmtest::Brand;
using olmtest::Event;
using olmtest::EventLog;
using olmtest::eventually;

std::vector<Brand> brandsWhere(bool (*keep)(const Brand&)) {
    std::vector<Brand> kept;
    for (const Brand& brand : olmtest::brands())
        if (keep(brand)) kept.push_back(brand);
    return kept;
}

std::string brandWord(const ::testing::TestParamInfo<Brand>& info) { return info.param.word; }

class EndToEnd : public ::testing::TestWithParam<Brand> {
protected:
    void SetUp() override { sim.reset(); }
    void TearDown() override {
        log.onEvent(nullptr);
        sim.reset();  // heals every failure, so that stop succeeds
        module.stop();
        sim.reset();
    }

    const Brand& brand() const { return GetParam(); }
    const std::string& device(size_t index) const { return brand().devices[index]; }
    std::string reader(size_t index) const { return brand().readerName(index); }
    int width() const { return brand().defaultWidth; }
    int height() const { return brand().defaultHeight; }

    void start() { ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK); }
    void attach(size_t index) { ASSERT_EQ(sim.attach(device(index)), 0) << device(index); }
    bool waitForArrival(size_t index, size_t n = 1) { return log.waitFor(EVENT_READER_ADDED, reader(index), n); }

    // Waits until the operation has been called `more` times beyond now,
    // allowing for the brand's pace.
    bool callsGrow(const char* operation, long more) {
        const long target = sim.calls(operation) + more;
        return eventually([&] { return sim.calls(operation) >= target; },
                          olmtest::kWait + std::chrono::milliseconds(brand().watchPassMs * more));
    }
    bool listingsPass(long n) { return callsGrow(brand().listOperation, n); }
    bool grabsPass(long n) { return callsGrow(brand().grabOperation, n); }

    // The reader has opened its device: it reports the default geometry.
    bool deviceOpen(const std::string& name) {
        return eventually([&] {
            int32_t w = 0, h = 0;
            return module.getImageSize(name.c_str(), &w, &h) == CAPTURE_OK && w == width() && h == height();
        });
    }
    // Capture on, and the device open.
    void startCapture(size_t index) {
        ASSERT_EQ(module.startCapture(reader(index).c_str()), CAPTURE_OK);
        ASSERT_TRUE(deviceOpen(reader(index))) << reader(index);
    }

    // A frame the detector takes for a finger, with a few bytes of its own so
    // that a delivered image can only be this one.
    std::vector<uint8_t> fingerFrame(int seed) const {
        std::vector<uint8_t> pixels = olmtest::stripedFrame(width(), height());
        for (size_t i = 0; i < pixels.size(); i += 997) pixels[i] = uint8_t((i + size_t(seed)) % 251);
        return pixels;
    }

    // The one event of that code and name; a failed expectation otherwise.
    Event only(int32_t code, const std::string& name) {
        std::vector<Event> found;
        for (const Event& event : log.eventsOf(name))
            if (event.code == code) found.push_back(event);
        EXPECT_EQ(found.size(), 1u) << "events " << code << " of " << name;
        return found.empty() ? Event{} : found.front();
    }

    ReaderInfo infoOf(const std::string& name) {
        ReaderInfo info{};
        EXPECT_EQ(module.getReaderInfo(name.c_str(), &info), CAPTURE_OK) << name;
        return info;
    }
    std::string serialOf(const std::string& name) {
        const ReaderInfo info = infoOf(name);
        return info.serial != nullptr ? info.serial : "<null>";
    }

    // Runs getImage on a thread and places frame until that caller receives
    // it. The caller waits only once it holds the image lock, so a placement
    // may come too early and go out as events (then: lift, and place again),
    // or race with the caller and be both announced and served (then: a new
    // caller). Returns the caller's result; *servedAt is the number of events
    // logged before the placement that served it.
    int32_t serveWaitingCaller(size_t index, const std::vector<uint8_t>& frame, ImageRecord* image, size_t* servedAt) {
        const std::string name = reader(index);
        for (int round = 0; round < 20; ++round) {
            std::atomic<int32_t> result{1};  // 1: still waiting
            std::thread caller([&] { result = module.getImage(name.c_str(), 30000, image); });
            for (int attempt = 0; attempt < 20 && result == 1; ++attempt) {
                *servedAt = log.events().size();
                const size_t images = log.count(EVENT_IMAGE, name);
                const size_t removals = log.count(EVENT_FINGER_REMOVED, name);
                if (sim.place(device(index), frame.data()) != 0) break;
                if (!eventually([&] { return result != 1 || log.count(EVENT_IMAGE, name) > images; })) break;
                if (result != 1) break;
                sim.lift(device(index));
                if (!log.waitFor(EVENT_FINGER_REMOVED, name, removals + 1)) break;
            }
            caller.join();
            if (result != CAPTURE_OK || log.events().size() == *servedAt) return result;
            sim.lift(device(index));  // served, but announced as well: try again
            if (!grabsPass(3)) return CAPTURE_ERROR;
        }
        return CAPTURE_ERROR;
    }

    // Loaded before the plug-in and held, so that its state outlives the
    // module's stops (a plug-in may release its library on every stop).
    olmtest::Simulator sim{GetParam().simulatorFile};
    olmtest::Plugin plugin{GetParam().pluginFile};
    CaptureModule& module = plugin.module();
    EventLog log;
};

INSTANTIATE_TEST_SUITE_P(Brands, EndToEnd, ::testing::ValuesIn(olmtest::brands()), brandWord);

// The tests' rows are the brand table's brands with a simulator, in its
// order and with its files: a brand added to the table without its test row
// (or a row left after its brand went) fails here, not silently untested.
TEST(EndToEndBrands, TheTestRowsAreTheTablesSimulatedBrands) {
    std::vector<std::string> table, rows;
    for (const olm::brands::Brand& brand : olm::brands::kBrands)
        if (*brand.simulator != '\0')
            table.push_back(std::string(brand.word) + " lib" + brand.plugin + ".so lib" + brand.simulator + ".so " +
                            brand.name + " ");
    for (const Brand& brand : olmtest::brands())
        rows.push_back(std::string(brand.word) + " " + brand.pluginFile + " " + brand.simulatorFile + " " +
                       brand.moduleName);
    EXPECT_EQ(rows, table);
}

TEST_P(EndToEnd, ModuleInfoListAndModuleTableServeTheBrandsPairsOnly) {
    const std::vector<int32_t>& products = brand().productIds;
    ModuleInfo** list = plugin.moduleInfoList();
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < products.size(); ++i) {
        ASSERT_NE(list[i], nullptr) << i;
        EXPECT_EQ(list[i]->vendorId, brand().vendorId);
        EXPECT_EQ(list[i]->productId, products[i]);
        EXPECT_EQ(list[i]->flag, 0);
    }
    EXPECT_EQ(list[products.size()], nullptr);
    EXPECT_EQ(plugin.moduleInfoList(), list);

    CaptureModule** table = plugin.modules(MODULE_WILDCARD, MODULE_WILDCARD);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table[0], &module);
    EXPECT_EQ(table[1], nullptr);
    EXPECT_STREQ(module.getName(), brand().moduleName);

    struct Pair {
        int32_t vendorId, productId;
        bool served;
    };
    std::vector<Pair> pairs;
    for (int32_t product : products) pairs.push_back({brand().vendorId, product, true});
    pairs.push_back({MODULE_WILDCARD, MODULE_WILDCARD, true});
    pairs.push_back({brand().vendorId, products[0] + 1, false});
    pairs.push_back({brand().vendorId, MODULE_WILDCARD, false});
    pairs.push_back({MODULE_WILDCARD, 0, false});
    pairs.push_back({0, MODULE_WILDCARD, false});
    pairs.push_back({brand().vendorId + 1, products[0], false});
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(::testing::Message() << pair.vendorId << ", " << pair.productId);
        CaptureModule** again = plugin.modules(pair.vendorId, pair.productId);
        EXPECT_EQ(again, table) << "every call returns the one table";
        EXPECT_EQ(again[0], pair.served ? &module : nullptr);
        EXPECT_EQ(again[1], nullptr);
    }

    // An unsupported pair empties the table an earlier call returned.
    plugin.modules(brand().vendorId, products[0]);
    plugin.modules(brand().vendorId, products[0] + 1);
    EXPECT_EQ(table[0], nullptr);
}

TEST_P(EndToEnd, NameTakingCallsFindNoReaderBeforeStart) {
    const std::string name = reader(0);
    ImageRecord image{};
    ReaderInfo info{};
    int32_t w = 0, h = 0;
    EXPECT_EQ(module.startCapture(name.c_str()), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.stopCapture(name.c_str()), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getImage(name.c_str(), 1000, &image), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.reservedA(name.c_str(), 0), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.reservedB(name.c_str(), 0), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getReaderInfo(name.c_str(), &info), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getImageSize(name.c_str(), &w, &h), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
}

// What the host sees of one reader's life: arrival, its texts, a placement
// with its image, the lifting, the removal while capture is on; in that
// order, nothing else, and on the plug-in's threads.
TEST_P(EndToEnd, HostSeesArrivalPlacementLiftingAndRemoval) {
    const std::thread::id hostThread = std::this_thread::get_id();
    const std::string name = reader(0);
    start();
    attach(0);
    ASSERT_TRUE(waitForArrival(0));

    const ReaderInfo info = infoOf(name);
    EXPECT_STREQ(info.name, name.c_str());
    EXPECT_STREQ(info.description, brand().description);
    EXPECT_STREQ(info.vendor, brand().vendor);
    EXPECT_STREQ(info.model, brand().model);
    EXPECT_EQ(std::string(info.serial != nullptr ? info.serial : "<null>"), brand().serialOf(0));
    EXPECT_EQ(module.reservedA(name.c_str(), 7), CAPTURE_NOT_SUPPORTED);
    EXPECT_EQ(module.reservedB(name.c_str(), 7), CAPTURE_NOT_SUPPORTED);
    // The reader opens its device on arrival: the geometry is known before
    // capture is switched on.
    EXPECT_TRUE(deviceOpen(name)) << "the device did not open";

    ASSERT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    EXPECT_EQ(module.startCapture(name.c_str()), CAPTURE_ALREADY_STARTED);
    const std::vector<uint8_t> placed = fingerFrame(1);
    ASSERT_EQ(sim.place(device(0), placed.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name));
    ASSERT_EQ(sim.lift(device(0)), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name));
    // Detached while capturing: the removal stops a reader whose capture
    // loop is grabbing.
    ASSERT_EQ(sim.detach(device(0)), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name));
    ReaderInfo gone{};
    int32_t w = 0, h = 0;
    EXPECT_EQ(module.getReaderInfo(name.c_str(), &gone), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getReaderInfo(name.c_str(), nullptr), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getImageSize(name.c_str(), &w, &h), CAPTURE_READER_NOT_FOUND);

    EXPECT_EQ(log.codesOf(name), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE,
                                                       EVENT_FINGER_REMOVED, EVENT_READER_REMOVED}));
    for (const Event& event : log.events()) {
        EXPECT_EQ(event.zero, 0);
        EXPECT_EQ(event.dataNull, event.code != EVENT_IMAGE) << event.code;
        EXPECT_NE(event.thread, hostThread) << event.code;
    }

    const Event image = only(EVENT_IMAGE, name);
    EXPECT_EQ(image.record.width, width());
    EXPECT_EQ(image.record.height, height());
    EXPECT_EQ(image.record.resolution, brand().defaultDpi);
    EXPECT_EQ(image.record.channels, 1);
    EXPECT_EQ(image.record.attributeA, 1);
    EXPECT_EQ(image.record.attributeB, 1);
    EXPECT_EQ(image.record.attributeC, 1);
    EXPECT_EQ(image.record.size, width() * height());
    EXPECT_TRUE(image.pixels == placed) << "EVENT_IMAGE carries the placed frame";

    // The reader's capture thread reports the finger; arrivals and removals
    // come from elsewhere (the watch thread, or the library's own).
    const std::thread::id captureThread = only(EVENT_FINGER_PLACED, name).thread;
    EXPECT_EQ(image.thread, captureThread);
    EXPECT_EQ(only(EVENT_FINGER_REMOVED, name).thread, captureThread);
    EXPECT_NE(only(EVENT_READER_ADDED, name).thread, captureThread);
    EXPECT_NE(only(EVENT_READER_REMOVED, name).thread, captureThread);

    for (const auto& call : brand().lifeCalls) EXPECT_EQ(sim.calls(call.first), call.second) << call.first;
    EXPECT_EQ(module.stop(), CAPTURE_OK);
}

// Capture switches: off when already off succeeds, on twice is refused, and
// switching off ends the placement in progress; on again, the finger still
// there is a new placement.
TEST_P(EndToEnd, CaptureSwitchesOnAndOff) {
    const std::string name = reader(0);
    start();
    attach(0);
    ASSERT_TRUE(waitForArrival(0));
    EXPECT_EQ(module.stopCapture(name.c_str()), CAPTURE_OK);
    EXPECT_EQ(module.stopCapture(name.c_str()), CAPTURE_OK);
    startCapture(0);
    EXPECT_EQ(module.startCapture(name.c_str()), CAPTURE_ALREADY_STARTED);

    const std::vector<uint8_t> placed = fingerFrame(2);
    ASSERT_EQ(sim.place(device(0), placed.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name));
    EXPECT_EQ(module.stopCapture(name.c_str()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name)) << "switching capture off did not end the placement";
    EXPECT_EQ(module.stopCapture(name.c_str()), CAPTURE_OK);

    ASSERT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, 2));
    EXPECT_EQ(log.codesOf(name), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE,
                                                       EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED, EVENT_IMAGE}));
    EXPECT_TRUE(log.eventsOf(name).back().pixels == placed);
}

// A caller waiting in getImage takes the next placement: the image is
// copied into the caller's buffer, and that placement sends no finger or
// image events, nor a removal when it is lifted.
TEST_P(EndToEnd, GetImageServesAWaitingCallerWithoutEvents) {
    const std::string name = reader(0);
    start();
    attach(0);
    ASSERT_TRUE(waitForArrival(0));
    ImageRecord image{};
    std::vector<uint8_t> buffer(size_t(width()) * size_t(height()), 0xEE);
    image.pixels = buffer.data();
    EXPECT_EQ(module.getImage(name.c_str(), 1000, &image), CAPTURE_NOT_STARTED) << "capture is off";
    startCapture(0);

    image.reserved = 77;
    const std::vector<uint8_t> frame = fingerFrame(3);
    size_t servedAt = 0;
    ASSERT_EQ(serveWaitingCaller(0, frame, &image, &servedAt), CAPTURE_OK);
    EXPECT_TRUE(buffer == frame) << "getImage copies the placed frame";
    EXPECT_EQ(image.pixels, buffer.data()) << "the caller's buffer stays the caller's";
    EXPECT_EQ(image.width, width());
    EXPECT_EQ(image.height, height());
    EXPECT_EQ(image.resolution, brand().defaultDpi);
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.attributeA, 1);
    EXPECT_EQ(image.attributeB, 1);
    EXPECT_EQ(image.attributeC, 1);
    EXPECT_EQ(image.size, width() * height());
    EXPECT_EQ(image.reserved, 0);

    // Lifting the served finger is silent; the next placement is announced.
    ASSERT_EQ(sim.lift(device(0)), 0);
    ASSERT_TRUE(grabsPass(3));
    ASSERT_EQ(sim.place(device(0), frame.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, log.count(EVENT_IMAGE, name) + 1));
    std::vector<int32_t> after;
    const std::vector<Event> events = log.events();
    for (size_t i = servedAt; i < events.size(); ++i) after.push_back(events[i].code);
    EXPECT_EQ(after, (std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE}));
}

// getImage without a finger: a null record or buffer is an error, the
// time-out passes, and a waiting caller is released when its reader goes or
// the module stops.
TEST_P(EndToEnd, GetImageWithoutAFinger) {
    const std::string name = reader(0);
    start();
    attach(0);
    ASSERT_TRUE(waitForArrival(0));
    startCapture(0);
    std::vector<uint8_t> buffer(size_t(width()) * size_t(height()));
    ImageRecord image{};
    EXPECT_EQ(module.getImage(name.c_str(), 1000, nullptr), CAPTURE_ERROR);
    EXPECT_EQ(module.getImage(name.c_str(), 1000, &image), CAPTURE_ERROR) << "null pixels";
    image.pixels = buffer.data();
    EXPECT_EQ(module.getImage(name.c_str(), 200, &image), CAPTURE_TIMEOUT);

    for (const char* release : {"removal", "stop"}) {
        SCOPED_TRACE(release);
        auto waiting = std::async(std::launch::async, [&] { return module.getImage(name.c_str(), 0, &image); });
        ASSERT_TRUE(grabsPass(3));
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "no finger was placed";
        if (std::string(release) == "removal")
            ASSERT_EQ(sim.detach(device(0)), 0);
        else
            ASSERT_EQ(module.stop(), CAPTURE_OK);
        ASSERT_EQ(waiting.wait_for(olmtest::kWait), std::future_status::ready) << "the caller was not released";
        EXPECT_EQ(waiting.get(), CAPTURE_TIMEOUT);
        if (std::string(release) == "removal") {
            ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name));
            attach(0);
            ASSERT_TRUE(waitForArrival(0, 2));
            startCapture(0);
        }
    }
}

// Two readers capture independently; stopping the module while both capture
// ends them without removal events, and the next start announces the
// attached devices again.
TEST_P(EndToEnd, StopWhileCapturingThenStartAgain) {
    attach(0);
    attach(1);
    start();
    ASSERT_TRUE(waitForArrival(0));
    ASSERT_TRUE(waitForArrival(1));
    startCapture(0);
    startCapture(1);

    const std::vector<uint8_t> placed = fingerFrame(4);
    ASSERT_EQ(sim.place(device(1), placed.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, reader(1)));
    EXPECT_TRUE(only(EVENT_IMAGE, reader(1)).pixels == placed);
    ASSERT_TRUE(grabsPass(5));
    EXPECT_EQ(log.codesOf(reader(0)), std::vector<int32_t>{EVENT_READER_ADDED});

    EXPECT_EQ(module.stop(), CAPTURE_OK);
    for (size_t index : {0u, 1u}) {
        ReaderInfo info{};
        EXPECT_EQ(module.getReaderInfo(reader(index).c_str(), &info), CAPTURE_READER_NOT_FOUND) << reader(index);
    }
    EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
    EXPECT_EQ(log.total(EVENT_READER_REMOVED), 0u);

    start();
    ASSERT_TRUE(waitForArrival(0, 2));
    ASSERT_TRUE(waitForArrival(1, 2));
    EXPECT_EQ(serialOf(reader(0)), brand().serialOf(0));
    EXPECT_EQ(serialOf(reader(1)), brand().serialOf(1));
}

// The brands whose start begins with a vendor call that can fail.
class EndToEndFailedStart : public EndToEnd {};
INSTANTIATE_TEST_SUITE_P(Brands, EndToEndFailedStart,
                         ::testing::ValuesIn(brandsWhere([](const Brand& b) { return b.initOperation != nullptr; })),
                         brandWord);

// A start whose first vendor call fails leaves the module stopped, with no
// watch loop; the next start works.
TEST_P(EndToEndFailedStart, LeavesTheModuleStopped) {
    attach(0);
    ASSERT_EQ(sim.fail(brand().initOperation, 1), 0);
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ERROR);
    EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
    EXPECT_EQ(sim.calls(brand().listOperation), 0) << "no watch loop ran";
    start();
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
    ASSERT_TRUE(waitForArrival(0));
}

// The brands that learn of removals from the device list only.
class EndToEndListing : public EndToEnd {};
INSTANTIATE_TEST_SUITE_P(Brands, EndToEndListing,
                         ::testing::ValuesIn(brandsWhere([](const Brand& b) { return !b.removalsByNotification; })),
                         brandWord);

// While the devices cannot be listed, no reader comes or goes and the
// readers there go on capturing; once the listing works again, the watch
// loop catches up without a restart.
TEST_P(EndToEndListing, FailedListingPausesDiscoveryButNotCapture) {
    start();
    attach(0);
    attach(2);
    ASSERT_TRUE(waitForArrival(0));
    ASSERT_TRUE(waitForArrival(2));
    startCapture(0);
    ASSERT_EQ(sim.fail(brand().listOperation, -1), 0);
    ASSERT_TRUE(listingsPass(1));
    attach(1);
    ASSERT_EQ(sim.detach(device(2)), 0);

    ASSERT_EQ(sim.place(device(0), fingerFrame(5).data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, reader(0)));
    ASSERT_EQ(sim.lift(device(0)), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, reader(0)));
    ASSERT_TRUE(listingsPass(2)) << "the watch loop ended";
    EXPECT_EQ(log.count(EVENT_READER_ADDED, reader(1)), 0u);
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, reader(2)), 0u);

    ASSERT_EQ(sim.fail(brand().listOperation, 0), 0);
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, reader(1)));
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, reader(2)));
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, reader(0)), 0u);
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
    EXPECT_EQ(module.stop(), CAPTURE_OK);
}

}  // namespace
