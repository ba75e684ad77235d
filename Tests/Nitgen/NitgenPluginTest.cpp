// What only the Nitgen plug-in does (what every brand does is in
// Tests/EndToEnd), end to end, as a host sees it: loaded with dlopen from
// the plug-in folder next to its simulated vendor library, which the tests
// drive through the control interface.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using olmtest::Event;
using olmtest::EventLog;
using olmtest::eventually;
using olmtest::Plugin;
using olmtest::Simulator;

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
    EXPECT_EQ(simulator, (std::set<std::string>{"NBioAPI_Init", "NBioAPI_Terminate", "NBioAPI_EnumerateDeviceEx",
                                                "NBioAPI_OpenDevice", "NBioAPI_CloseDevice", "NBioAPI_GetDeviceInfo",
                                                "NBioAPI_CheckFinger", "NBioAPI_Capture", "olmsimAttach",
                                                "olmsimDetach", "olmsimPlace", "olmsimLift", "olmsimFail",
                                                "olmsimCalls", "olmsimReset", "olmsimSet"}));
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
    EXPECT_EQ(log.codesOf(kOne), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_FINGER_REMOVED,
                                                       EVENT_FINGER_PLACED, EVENT_IMAGE}));
    EXPECT_EQ(sim().calls("NBioAPI_Capture"), 2);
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
        EXPECT_EQ(log.codesOf(name),
                  (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}))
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
    } cases[] = {{"9", "Nitgen NTG_9"},
                 {"10", "Nitgen NTG_10"},
                 {"32767", "Nitgen NTG_32767"},
                 {"32768", "Nitgen NTG_-32768"},
                 {"65535", "Nitgen NTG_-1"}};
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

}  // namespace
