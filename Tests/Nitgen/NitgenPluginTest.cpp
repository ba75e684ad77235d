// The Nitgen plug-in end to end, as a host sees it: loaded with dlopen from
// the plug-in folder next to its simulated vendor library, which the tests
// drive through the control interface.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using olmtest::Event;
using olmtest::EventLog;
using olmtest::Plugin;
using olmtest::Simulator;
using olmtest::eventually;

constexpr const char* kPlugin = "libOlmModuleNitgen.so";
constexpr const char* kSimulator = "libOlmSimNitgen.so";
constexpr int kWidth = 248;  // the simulator's default geometry
constexpr int kHeight = 292;

const std::string kOne = "Nitgen NTG_1";

// A frame the detector takes for a finger, different for each seed.
std::vector<uint8_t> fingerFrame(int seed, int width = kWidth, int height = kHeight) {
    std::vector<uint8_t> pixels = olmtest::stripedFrame(width, height);
    for (size_t i = 0; i < pixels.size(); i += 97) pixels[i] = uint8_t(pixels[i] + seed);
    return pixels;
}

// The names a shared library lets dlsym find, from nm; empty if nm fails.
std::set<std::string> definedExports(const std::string& path, bool* ok) {
    std::set<std::string> names;
    *ok = false;
    FILE* pipe = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return names;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
    }
    *ok = pclose(pipe) == 0 && !names.empty();
    return names;
}

class NitgenPlugin : public ::testing::Test {
protected:
    // Loaded once: the simulator first, so that its state outlives nothing
    // but the suite; the plug-in finds the same library through its folder.
    static void SetUpTestSuite() {
        simulator_ = new Simulator(kSimulator);
        plugin_ = new Plugin(kPlugin);
    }
    static void TearDownTestSuite() {
        delete plugin_;
        delete simulator_;
    }

    void SetUp() override { sim().reset(); }
    void TearDown() override {
        module().stop();
        sim().reset();
    }

    static const Simulator& sim() { return *simulator_; }
    static CaptureModule& module() { return plugin_->module(); }

    void startModule() { ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK); }

    void attachAndWait(const std::string& device, const std::string& fullName, int dpi = 0) {
        ASSERT_EQ(sim().attach(device, 0, 0, dpi), 0);
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, fullName)) << fullName;
    }

    // Capture on, and the device open.
    void startCapture(const std::string& fullName) {
        ASSERT_EQ(module().startCapture(fullName.c_str()), CAPTURE_OK);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(eventually([&] { return module().getImageSize(fullName.c_str(), &width, &height) == CAPTURE_OK; }));
    }

    // Waits until the operation has been called n more times: the clock of
    // tests that show that something does not happen.
    static bool waitForCalls(const char* operation, long n) {
        const long target = sim().calls(operation) + n;
        return eventually([&] { return sim().calls(operation) >= target; });
    }

    // Runs getImage on a thread and places frame until that caller receives
    // it. The caller waits only once it holds the image lock, so a placement
    // may come too early and go out as events (then: lift, and place again),
    // or race with the caller and be both announced and served (then: a new
    // caller). Returns the caller's result; *servedAt is the number of events
    // logged before the placement that served it.
    int32_t serveWaitingCaller(const char* device, const std::string& fullName, const std::vector<uint8_t>& frame,
                               ImageRecord* image, size_t* servedAt) {
        for (int round = 0; round < 20; ++round) {
            std::atomic<int32_t> result{1};
            std::thread caller([&] { result = module().getImage(fullName.c_str(), 30000, image); });
            for (int attempt = 0; attempt < 20 && result == 1; ++attempt) {
                *servedAt = log.events().size();
                const size_t images = log.count(EVENT_IMAGE, fullName);
                const size_t removals = log.count(EVENT_FINGER_REMOVED, fullName);
                if (sim().place(device, frame.data()) != 0) break;
                if (!eventually([&] { return result != 1 || log.count(EVENT_IMAGE, fullName) > images; })) break;
                if (result != 1) break;
                sim().lift(device);
                if (!log.waitFor(EVENT_FINGER_REMOVED, fullName, removals + 1)) break;
            }
            caller.join();
            if (result != CAPTURE_OK || log.events().size() == *servedAt) return result;
            sim().lift(device);  // served, but announced as well: try again
            if (!waitForCalls("NBioAPI_CheckFinger", 3)) return CAPTURE_ERROR;
        }
        return CAPTURE_ERROR;
    }

    ReaderInfo info(const std::string& fullName) {
        ReaderInfo result{};
        EXPECT_EQ(module().getReaderInfo(fullName.c_str(), &result), CAPTURE_OK) << fullName;
        return result;
    }

    EventLog log;

    static Simulator* simulator_;
    static Plugin* plugin_;
};

Simulator* NitgenPlugin::simulator_ = nullptr;
Plugin* NitgenPlugin::plugin_ = nullptr;

TEST(NitgenLibraries, ExportExactlyTheirInterfaces) {
    bool ok = false;
    const std::set<std::string> plugin = definedExports(olmtest::pluginPath(kPlugin), &ok);
    if (!ok) GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(plugin, (std::set<std::string>{"getModuleInfoList", "getModules"}));

    const std::set<std::string> simulator = definedExports(olmtest::pluginPath(kSimulator), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(simulator,
              (std::set<std::string>{"NBioAPI_Init", "NBioAPI_Terminate", "NBioAPI_EnumerateDeviceEx",
                                     "NBioAPI_OpenDevice", "NBioAPI_CloseDevice", "NBioAPI_GetDeviceInfo",
                                     "NBioAPI_CheckFinger", "NBioAPI_Capture", "olmsimAttach", "olmsimDetach",
                                     "olmsimPlace", "olmsimLift", "olmsimFail", "olmsimCalls", "olmsimReset",
                                     "olmsimSet"}));
}

TEST_F(NitgenPlugin, ServesItsTwoUsbPairs) {
    ModuleInfo** list = plugin_->moduleInfoList();
    ASSERT_NE(list[0], nullptr);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[0]->vendorId, 0x0A86);
    EXPECT_EQ(list[0]->productId, 0x0100);
    EXPECT_EQ(list[1]->vendorId, 0x0A86);
    EXPECT_EQ(list[1]->productId, 0x0602);
    EXPECT_EQ(plugin_->modules(0x0A86, 0x0602)[0], &module());
    EXPECT_EQ(plugin_->modules(0x0A86, 0x0101)[0], nullptr);
    EXPECT_STREQ(module().getName(), "Nitgen ");
}

// Arrival, placement, the image, lifting and removal, in that order and
// nothing else; the image is the placed frame.
TEST_F(NitgenPlugin, DeviceOneFromArrivalToRemoval) {
    startModule();
    attachAndWait("1", kOne);
    const ReaderInfo texts = info(kOne);
    EXPECT_STREQ(texts.name, "Nitgen NTG_1");
    EXPECT_STREQ(texts.description, "Nitgen Sim Model A");
    EXPECT_STREQ(texts.vendor, "Nitgen");
    EXPECT_STREQ(texts.model, "Sim Model A");
    EXPECT_STREQ(texts.serial, "");
    startCapture(kOne);
    int32_t width = 0, height = 0;
    ASSERT_EQ(module().getImageSize(kOne.c_str(), &width, &height), CAPTURE_OK);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);

    const std::vector<uint8_t> frame = fingerFrame(1);
    ASSERT_EQ(sim().place("1", frame.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kOne));
    ASSERT_EQ(sim().lift("1"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, kOne));
    ASSERT_EQ(sim().detach("1"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, kOne));

    EXPECT_EQ(log.codesOf(kOne), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE,
                                                         EVENT_FINGER_REMOVED, EVENT_READER_REMOVED}));
    for (const Event& event : log.events()) {
        EXPECT_EQ(event.zero, 0);
        EXPECT_EQ(event.dataNull, event.code != EVENT_IMAGE);
        if (event.code != EVENT_IMAGE) continue;
        EXPECT_EQ(event.record.width, kWidth);
        EXPECT_EQ(event.record.height, kHeight);
        EXPECT_EQ(event.record.resolution, 500);
        EXPECT_EQ(event.record.channels, 1);
        EXPECT_EQ(event.record.size, kWidth * kHeight);
        EXPECT_TRUE(event.pixels == frame) << "EVENT_IMAGE carries the placed frame";
    }
    EXPECT_EQ(sim().calls("NBioAPI_Capture"), 1);
    EXPECT_EQ(sim().calls("NBioAPI_OpenDevice"), 1);
    EXPECT_EQ(sim().calls("NBioAPI_CloseDevice"), 1);
    EXPECT_EQ(module().getReaderInfo(kOne.c_str(), nullptr), CAPTURE_READER_NOT_FOUND);
}

TEST_F(NitgenPlugin, FingerHeldOnTheSensorIsCapturedOnce) {
    startModule();
    attachAndWait("1", kOne);
    startCapture(kOne);
    ASSERT_EQ(sim().place("1"), 0);  // the simulator's synthetic print
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kOne));
    ASSERT_TRUE(waitForCalls("NBioAPI_CheckFinger", 10));
    EXPECT_EQ(sim().calls("NBioAPI_Capture"), 1);
    EXPECT_EQ(log.codesOf(kOne), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE}));
}

// The finger check announces the finger, but the detector finds none in the
// captured image: no image goes out, and the finger is still reported lifted.
TEST_F(NitgenPlugin, CapturedImageWithoutAFingerGivesNoImage) {
    startModule();
    attachAndWait("1", kOne);
    startCapture(kOne);
    const std::vector<uint8_t> uniform(size_t(kWidth) * kHeight, 128);
    ASSERT_EQ(sim().place("1", uniform.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, kOne));
    ASSERT_EQ(sim().lift("1"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, kOne));
    EXPECT_EQ(sim().calls("NBioAPI_Capture"), 1);
    EXPECT_EQ(log.count(EVENT_IMAGE, kOne), 0u);
}

// An injected capture failure hands imageHandler a record with a failed
// status: that placement yields no image, the finger events go out all the
// same, and the next placement is captured normally.
TEST_F(NitgenPlugin, RefusedImageRecordYieldsNoImage) {
    startModule();
    attachAndWait("1", kOne);
    startCapture(kOne);
    ASSERT_EQ(sim().fail("NBioAPI_Capture", 1), 0);
    const std::vector<uint8_t> frame = fingerFrame(2);
    ASSERT_EQ(sim().place("1", frame.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, kOne));
    ASSERT_EQ(sim().lift("1"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, kOne));
    ASSERT_EQ(sim().place("1", frame.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kOne));
    EXPECT_EQ(log.codesOf(kOne), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED,
                                                         EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED, EVENT_IMAGE}));
    EXPECT_EQ(sim().calls("NBioAPI_Capture"), 2);
}

// A caller waiting in getImage is served from imageHandler: no placement or
// image event for that placement, and no removal event when it is lifted.
TEST_F(NitgenPlugin, WaitingGetImageIsServedFromTheImageHandler) {
    startModule();
    attachAndWait("1", kOne);
    startCapture(kOne);

    std::vector<uint8_t> copy(size_t(kWidth) * kHeight, 0);
    ImageRecord image{};
    image.pixels = copy.data();
    image.reserved = 77;
    const std::vector<uint8_t> frame = fingerFrame(3);
    size_t servedAt = 0;
    ASSERT_EQ(serveWaitingCaller("1", kOne, frame, &image, &servedAt), CAPTURE_OK);
    EXPECT_TRUE(copy == frame);
    EXPECT_EQ(image.width, kWidth);
    EXPECT_EQ(image.height, kHeight);
    EXPECT_EQ(image.resolution, 500);
    EXPECT_EQ(image.size, kWidth * kHeight);
    EXPECT_EQ(image.reserved, 0);
    EXPECT_EQ(image.pixels, copy.data());

    // Lifting the served finger is silent; the next placement is announced.
    ASSERT_EQ(sim().lift("1"), 0);
    ASSERT_TRUE(waitForCalls("NBioAPI_CheckFinger", 3));
    ASSERT_EQ(sim().place("1", frame.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kOne, log.count(EVENT_IMAGE, kOne) + 1));
    std::vector<int32_t> after;
    const std::vector<Event> events = log.events();
    for (size_t i = servedAt; i < events.size(); ++i) after.push_back(events[i].code);
    EXPECT_EQ(after, (std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE}));
}

// The finger check and the capture name no device, and the library applies
// them to the device last opened with the handle. Three readers, a finger on
// each in turn: each reports its own placement with its own device's image,
// and only that one.
TEST_F(NitgenPlugin, ThreeReadersEachCaptureTheirOwnDevice) {
    const std::vector<std::string> devices = {"1", "2", "3"};
    std::vector<std::string> names;
    for (const std::string& device : devices) names.push_back("Nitgen NTG_" + device);
    for (const std::string& device : devices) ASSERT_EQ(sim().attach(device), 0);
    startModule();
    for (const std::string& name : names) ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name)) << name;
    for (const std::string& name : names) startCapture(name);

    for (size_t turn = 0; turn < devices.size(); ++turn) {
        SCOPED_TRACE(devices[turn]);
        const std::vector<uint8_t> frame = fingerFrame(int(10 + turn));
        ASSERT_EQ(sim().place(devices[turn], frame.data()), 0);
        ASSERT_TRUE(log.waitFor(EVENT_IMAGE, names[turn]));
        EXPECT_TRUE(log.eventsOf(names[turn]).back().pixels == frame) << "another device's image";
        ASSERT_EQ(sim().lift(devices[turn]), 0);
        ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, names[turn]));
    }
    // Every reader's finger checks went on meanwhile; none saw another's finger.
    ASSERT_TRUE(waitForCalls("NBioAPI_CheckFinger", 6));
    for (const std::string& name : names)
        EXPECT_EQ(log.codesOf(name), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE,
                                                           EVENT_FINGER_REMOVED}))
            << name;
}

// Against a library whose enumeration answers at once, a pass still begins
// no sooner than 30 ms after the one before, where a loop without a pause
// made millions a second. Timed across a number of passes from before the
// first to after the last, so a slower machine only lengthens the span.
TEST_F(NitgenPlugin, TheWatchLoopKeepsItsPaceWhenTheEnumerationIsInstant) {
    ASSERT_EQ(sim().set("enumerate-ms", 0), 0);
    startModule();
    attachAndWait("1", kOne);
    // Enumeration before+1 comes after `since`, so every pass from the next
    // one on began after `since`, each 30 ms or more after the one before.
    constexpr long passes = 12;
    const auto since = std::chrono::steady_clock::now();
    const long before = sim().calls("NBioAPI_EnumerateDeviceEx");
    ASSERT_TRUE(eventually([&] { return sim().calls("NBioAPI_EnumerateDeviceEx") >= before + passes; }))
        << "the watch loop stopped";
    const auto spanMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    EXPECT_GE(spanMs, 30 * (passes - 2)) << "the watch loop spins";
}

// Reader names follow the device id read as a signed 16-bit number.
TEST_F(NitgenPlugin, ReaderNamesFollowTheDeviceId) {
    const struct {
        const char* device;
        const char* fullName;
    } cases[] = {{"9", "Nitgen NTG_9"},           {"10", "Nitgen NTG_10"},         {"32767", "Nitgen NTG_32767"},
                 {"32768", "Nitgen NTG_-32768"}, {"65535", "Nitgen NTG_-1"}};
    for (const auto& entry : cases) ASSERT_EQ(sim().attach(entry.device), 0);
    startModule();
    for (const auto& entry : cases) {
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, entry.fullName)) << entry.fullName;
        EXPECT_STREQ(info(entry.fullName).name, entry.fullName);
    }
}

// Device 0 is listed by the library but never gets a reader.
TEST_F(NitgenPlugin, DeviceIdZeroGetsNoReader) {
    ASSERT_EQ(sim().attach("0"), 0);
    ASSERT_EQ(sim().attach("2"), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_2"));
    ASSERT_TRUE(waitForCalls("NBioAPI_EnumerateDeviceEx", 5));
    std::vector<std::string> added;
    for (const Event& event : log.events())
        if (event.code == EVENT_READER_ADDED) added.push_back(event.name);
    EXPECT_EQ(added, (std::vector<std::string>{"Nitgen NTG_2"}));
    ReaderInfo ignored{};
    EXPECT_EQ(module().getReaderInfo("Nitgen NTG_0", &ignored), CAPTURE_READER_NOT_FOUND);
}

// An enumeration of no device removes every reader, in ascending id order.
TEST_F(NitgenPlugin, EmptyEnumerationRemovesEveryReaderInIdOrder) {
    for (const char* device : {"3", "1", "2"}) ASSERT_EQ(sim().attach(device), 0);
    startModule();
    for (const char* name : {"Nitgen NTG_1", "Nitgen NTG_2", "Nitgen NTG_3"})
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name));
    log.clear();
    sim().reset();  // every device gone at once
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Nitgen NTG_3"));
    ASSERT_TRUE(eventually([&] { return log.events().size() >= 3; }));
    std::vector<std::string> removed;
    for (const Event& event : log.events()) {
        EXPECT_EQ(event.code, EVENT_READER_REMOVED);
        removed.push_back(event.name);
    }
    EXPECT_EQ(removed, (std::vector<std::string>{"Nitgen NTG_1", "Nitgen NTG_2", "Nitgen NTG_3"}));
}

// Readers made in one pass take the model text of the first description
// record; the simulator's model follows the dpi.
TEST_F(NitgenPlugin, ReadersOfOnePassReportTheFirstRecordsModel) {
    ASSERT_EQ(sim().attach("2", 0, 0, 700), 0);  // "Sim Model B", listed first
    ASSERT_EQ(sim().attach("1"), 0);             // "Sim Model A"
    startModule();
    for (const std::string name : {"Nitgen NTG_2", "Nitgen NTG_1"}) {
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name));
        EXPECT_STREQ(info(name).model, "Sim Model B") << name;
        EXPECT_STREQ(info(name).description, "Nitgen Sim Model B") << name;
    }
}

// The simulator's longest model text is cut to the 19 characters that a
// reader's model text holds.
TEST_F(NitgenPlugin, OverlongModelTextIsCut) {
    ASSERT_EQ(sim().attach("5", 0, 0, 1200), 0);  // "Sim Model C Extended Resolution"
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_5"));
    EXPECT_STREQ(info("Nitgen NTG_5").model, "Sim Model C Extende");
    EXPECT_STREQ(info("Nitgen NTG_5").description, "Nitgen Sim Model C Extende");
}

// A failed enumeration adds and removes nothing; the watch loop goes on
// after a pause, longer while the failures last, and catches up once the
// enumeration works again. The reader keeps capturing meanwhile.
TEST_F(NitgenPlugin, FailedEnumerationPausesDiscoveryOnly) {
    startModule();
    attachAndWait("1", kOne);
    attachAndWait("3", "Nitgen NTG_3");
    startCapture(kOne);
    ASSERT_EQ(sim().fail("NBioAPI_EnumerateDeviceEx", -1), 0);
    ASSERT_TRUE(waitForCalls("NBioAPI_EnumerateDeviceEx", 1));
    ASSERT_EQ(sim().attach("2"), 0);
    ASSERT_EQ(sim().detach("3"), 0);
    ASSERT_EQ(sim().place("1", fingerFrame(6).data()), 0);
    EXPECT_TRUE(log.waitFor(EVENT_IMAGE, kOne));
    ASSERT_TRUE(waitForCalls("NBioAPI_EnumerateDeviceEx", 2)) << "the watch loop ended";
    EXPECT_EQ(log.count(EVENT_READER_ADDED, "Nitgen NTG_2"), 0u);
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, "Nitgen NTG_3"), 0u);

    ASSERT_EQ(sim().fail("NBioAPI_EnumerateDeviceEx", 0), 0);
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_2"));
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Nitgen NTG_3"));
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, kOne), 0u);
    EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
}

// A device that cannot be opened, or whose geometry cannot be read, keeps
// its reader registered without a device until the open, tried again after a
// pause, works; an opened device is closed exactly once.
TEST_F(NitgenPlugin, FailedOpenOrGeometryIsTriedAgain) {
    const struct {
        const char* operation;
        long closes;
    } cases[] = {{"NBioAPI_OpenDevice", 0}, {"NBioAPI_GetDeviceInfo", 1}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.operation);
        sim().reset();
        log.clear();
        ASSERT_EQ(sim().fail(entry.operation, 1), 0);
        startModule();
        attachAndWait("1", kOne);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(eventually([&] { return module().getImageSize(kOne.c_str(), &width, &height) == CAPTURE_OK; }))
            << "the open was not tried again";
        EXPECT_EQ(sim().calls("NBioAPI_OpenDevice"), 2);
        EXPECT_EQ(sim().calls("NBioAPI_CloseDevice"), entry.closes);
        EXPECT_STREQ(info(kOne).name, kOne.c_str());
        EXPECT_EQ(log.count(EVENT_READER_ADDED, kOne), 1u);
        ASSERT_EQ(module().stop(), CAPTURE_OK);
        EXPECT_EQ(sim().calls("NBioAPI_CloseDevice"), entry.closes + 1);
    }
}

TEST_F(NitgenPlugin, LibraryStartAndShutDownFailures) {
    ASSERT_EQ(sim().fail("NBioAPI_Init", 1), 0);
    EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ERROR);
    EXPECT_EQ(module().stop(), CAPTURE_NOT_STARTED);
    startModule();
    attachAndWait("1", kOne);

    // A failed shut-down keeps the stopped reader; a new start does not
    // announce it again, and the next successful stop releases it.
    // The reader terminates its own handle first, then the module its own;
    // the reader holds one once its device is open.
    int32_t width = 0, height = 0;
    ASSERT_TRUE(eventually([&] { return module().getImageSize(kOne.c_str(), &width, &height) == CAPTURE_OK; }));
    ASSERT_EQ(sim().fail("NBioAPI_Terminate", 2), 0);
    EXPECT_EQ(module().stop(), CAPTURE_ERROR);
    EXPECT_STREQ(info(kOne).name, kOne.c_str());
    startModule();
    ASSERT_TRUE(waitForCalls("NBioAPI_EnumerateDeviceEx", 5));
    EXPECT_EQ(log.count(EVENT_READER_ADDED, kOne), 1u);
    EXPECT_EQ(module().stop(), CAPTURE_OK);
    ReaderInfo ignored{};
    EXPECT_EQ(module().getReaderInfo(kOne.c_str(), &ignored), CAPTURE_READER_NOT_FOUND);
    // The failed one, the module's twice and the reader's once.
    EXPECT_EQ(sim().calls("NBioAPI_Init"), 4);
    EXPECT_EQ(sim().calls("NBioAPI_Terminate"), 3);
}

TEST_F(NitgenPlugin, StopCaptureWhileOffSucceeds) {
    startModule();
    attachAndWait("1", kOne);
    EXPECT_EQ(module().stopCapture(kOne.c_str()), CAPTURE_OK);
    EXPECT_EQ(module().startCapture(kOne.c_str()), CAPTURE_OK);
    EXPECT_EQ(module().stopCapture(kOne.c_str()), CAPTURE_OK);
    EXPECT_EQ(module().stopCapture(kOne.c_str()), CAPTURE_OK);
}

}  // namespace
