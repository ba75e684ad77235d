// What only the SecuGen plug-in does (what every brand does is in
// Tests/EndToEnd), end to end, as a host uses it: loaded with dlopen next
// to its simulated vendor library, which the tests drive through the control
// interface. The watch loop lists the devices every two seconds, so arrivals
// and removals take up to a pass; every wait has a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PluginHarness.h"

namespace {

using olmtest::EventLog;
using olmtest::eventually;

constexpr int kWidth = 260;  // the simulator's default geometry
constexpr int kHeight = 300;

std::string fullName(const std::string& readerName) { return "Secugen " + readerName; }

class SecugenPluginTest : public ::testing::Test {
protected:
    void SetUp() override { simulator.reset(); }
    void TearDown() override {
        module.stop();
        simulator.reset();
    }

    void startModule() { ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK); }

    // The device is open once its reader reports a geometry.
    bool deviceOpen(const std::string& name) {
        return eventually([&] {
            int32_t width = 0, height = 0;
            return module.getImageSize(name.c_str(), &width, &height) == CAPTURE_OK;
        });
    }

    // Waits until the watch loop has listed the devices n more times.
    bool listingsPass(long n) {
        const long before = simulator.calls("op5");
        return eventually([&] { return simulator.calls("op5") >= before + n; });
    }

    // Waits until the reader's capture loop has grabbed n more frames.
    bool grabsPass(long n) {
        const long before = simulator.calls("op12");
        return eventually([&] { return simulator.calls("op12") >= before + n; });
    }

    olmtest::Simulator simulator{"libOlmSimSecugen.so"};
    olmtest::Plugin plugin{"libOlmModuleSecugen.so"};
    CaptureModule& module = plugin.module();
    EventLog log;
};

// Devices listed in the order 3, 1, 2: readers are added in list order and,
// when a listing comes back empty, removed in key order, each exactly once.
TEST_F(SecugenPluginTest, AdditionsInListOrderAndAnEmptyListingRemovesEveryReader) {
    for (const char* device : {"3", "1", "2"}) ASSERT_EQ(simulator.attach(device), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", 3));
    ASSERT_TRUE(listingsPass(2));  // the devices stay: no second reader
    ASSERT_EQ(module.startCapture(fullName("SCG_1").c_str()), CAPTURE_OK);
    ASSERT_TRUE(deviceOpen(fullName("SCG_1")));

    simulator.reset();  // the next listing has a count of 0
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "", 3));
    ASSERT_TRUE(listingsPass(2));

    std::vector<std::string> added, removed;
    for (const olmtest::Event& event : log.events()) {
        if (event.code == EVENT_READER_ADDED) added.push_back(event.name);
        if (event.code == EVENT_READER_REMOVED) removed.push_back(event.name);
    }
    EXPECT_EQ(added, (std::vector<std::string>{fullName("SCG_3"), fullName("SCG_1"), fullName("SCG_2")}));
    EXPECT_EQ(removed, (std::vector<std::string>{fullName("SCG_1"), fullName("SCG_2"), fullName("SCG_3")}));
}

TEST_F(SecugenPluginTest, AReturningDeviceGetsANewReaderUnderTheSameName) {
    const std::string name = fullName("SCG_4");
    ASSERT_EQ(simulator.attach("4"), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name));
    ASSERT_EQ(simulator.detach("4"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name));
    ASSERT_EQ(simulator.attach("4"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name, 2));
    ASSERT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    EXPECT_TRUE(deviceOpen(name));
}

// A failed grab is a frame without a finger, so it ends the placement; the
// next good grab of the finger still lying there is a new placement.
TEST_F(SecugenPluginTest, AFailedGrabEndsThePlacement) {
    const std::string name = fullName("SCG_5");
    ASSERT_EQ(simulator.attach("5"), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name));
    ASSERT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    ASSERT_TRUE(deviceOpen(name));
    ASSERT_EQ(simulator.place("5"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name));

    ASSERT_EQ(simulator.fail("op12", 1), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name));
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, 2));
    EXPECT_EQ(log.codesOf(name), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE,
                                                       EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED, EVENT_IMAGE}));
}

// Device 2's first open fails: it is tried again and works, while neither the
// device listing nor reader 1's capture is held up.
TEST_F(SecugenPluginTest, AReaderThatCannotOpenLeavesTheOthersCapturing) {
    const std::string good = fullName("SCG_1"), bad = fullName("SCG_2");
    ASSERT_EQ(simulator.attach("1"), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, good));
    ASSERT_EQ(module.startCapture(good.c_str()), CAPTURE_OK);
    ASSERT_TRUE(deviceOpen(good));

    ASSERT_EQ(simulator.fail("op6", 1), 0);  // the next open is reader 2's
    ASSERT_EQ(simulator.attach("2"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, bad));
    ASSERT_EQ(module.startCapture(bad.c_str()), CAPTURE_OK);
    ASSERT_EQ(simulator.place("1"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, good));
    EXPECT_TRUE(deviceOpen(bad)) << "the open was not tried again";
    ASSERT_TRUE(listingsPass(2));
    EXPECT_EQ(log.count(EVENT_READER_ADDED, bad), 1u);
    EXPECT_EQ(simulator.calls("op6"), 3);
    EXPECT_EQ(log.codesOf(bad), (std::vector<int32_t>{EVENT_READER_ADDED}));
}

// The reader's vendor object cannot be created: the reader is announced and
// stays registered, stopped, until its device goes.
TEST_F(SecugenPluginTest, AReaderWhoseVendorObjectFailsStaysRegisteredAndStopped) {
    const std::string name = fullName("SCG_6");
    startModule();
    ASSERT_TRUE(listingsPass(1));
    ASSERT_EQ(simulator.fail("CreateSGFPMObject", 1), 0);
    ASSERT_EQ(simulator.attach("6"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name));

    ReaderInfo info{};
    EXPECT_EQ(module.getReaderInfo(name.c_str(), &info), CAPTURE_OK);
    EXPECT_EQ(module.startCapture(name.c_str()), CAPTURE_OK);
    ASSERT_TRUE(listingsPass(2));
    int32_t width = 0, height = 0;
    EXPECT_EQ(module.getImageSize(name.c_str(), &width, &height), CAPTURE_NOT_STARTED);
    EXPECT_EQ(simulator.calls("op2"), 0) << "a stopped reader touched its device";
    EXPECT_EQ(log.count(EVENT_READER_ADDED, name), 1u);

    ASSERT_EQ(simulator.detach("6"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name));
}

// The module's vendor object: its creation or preparation failing makes
// start fail with nothing left behind; the next start works.
TEST_F(SecugenPluginTest, StartFailsWhenTheListingObjectCannotBePrepared) {
    struct Case {
        const char* operation;
        long destroys;  // op0 calls the failure costs
    };
    for (const Case& c : {Case{"CreateSGFPMObject", 0}, Case{"op3", 1}}) {
        SCOPED_TRACE(c.operation);
        ASSERT_EQ(simulator.fail(c.operation, 1), 0);
        const long destroyed = simulator.calls("op0");
        EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ERROR);
        EXPECT_EQ(simulator.calls("op0") - destroyed, c.destroys);
        EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
    }
    ASSERT_EQ(simulator.attach("1"), 0);
    startModule();
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, fullName("SCG_1")));
}

// A failed listing announces nothing; the watch loop tries again after a
// pause and finds the device without a restart.
TEST_F(SecugenPluginTest, AFailedListingIsTriedAgain) {
    ASSERT_EQ(simulator.attach("1"), 0);
    ASSERT_EQ(simulator.fail("op5", 1), 0);
    startModule();
    ASSERT_TRUE(eventually([&] { return simulator.calls("op5") >= 1; }));
    EXPECT_EQ(log.total(EVENT_READER_ADDED), 0u) << "a reader announced from a failed listing";
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, fullName("SCG_1")));
    EXPECT_EQ(simulator.calls("op5"), 2) << "the device was found by the second listing";
}

// Names are "SCG_" and the id as a signed 16-bit number; when that name is
// already held, the smallest free number. The kind from the list reaches the
// device (the simulator opens a device only for its own kind).
TEST_F(SecugenPluginTest, ReaderNamesAndEveryReaderReachable) {
    struct Case {
        const char* device;
        std::string reader;
    };
    const std::vector<Case> cases = {
        {"2", "SCG_2"},           {"65538", "SCG_0"},  // low 16 bits 2: SCG_2 is taken
        {"65535:9", "SCG_-1"},    {"32768:4000000000", "SCG_-32768"},
        {"0", "SCG_1"},  // SCG_0 is taken
        {"4294967294", "SCG_-2"},
    };
    for (const Case& c : cases) ASSERT_EQ(simulator.attach(c.device), 0) << c.device;
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", cases.size()));

    std::vector<std::string> added;
    for (const olmtest::Event& event : log.events()) added.push_back(event.name);
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(fullName(c.reader));
    EXPECT_EQ(added, expected);

    for (const Case& c : cases) ASSERT_EQ(module.startCapture(fullName(c.reader).c_str()), CAPTURE_OK);
    for (const Case& c : cases) EXPECT_TRUE(deviceOpen(fullName(c.reader))) << c.reader;

    // Two devices whose ids share their low 16 bits deliver their own frames.
    const std::vector<uint8_t> narrow = olmtest::stripedFrame(kWidth, kHeight, 30, 220);
    const std::vector<uint8_t> dim = olmtest::stripedFrame(kWidth, kHeight, 60, 200);
    ASSERT_EQ(simulator.place("2", narrow.data()), 0);
    ASSERT_EQ(simulator.place("65538", dim.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, fullName("SCG_2")));
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, fullName("SCG_0")));
    EXPECT_TRUE(log.eventsOf(fullName("SCG_2")).back().pixels == narrow);
    EXPECT_TRUE(log.eventsOf(fullName("SCG_0")).back().pixels == dim);
}

// The finger and image events run with the module lock held: while one
// reader's callback runs, no other reader grabs and nothing is listed.
// The module lock covers the vendor calls only: a host that, inside one
// reader's event, waits for another SecuGen reader's image gets it, and the
// watch loop goes on listing meanwhile.
TEST_F(SecugenPluginTest, AnEventMayWaitForAnotherReadersImage) {
    const std::string first = fullName("SCG_1"), second = fullName("SCG_2");
    ASSERT_EQ(simulator.attach("1"), 0);
    ASSERT_EQ(simulator.attach("2"), 0);
    startModule();
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", 2));
    ASSERT_EQ(module.startCapture(first.c_str()), CAPTURE_OK);
    ASSERT_EQ(module.startCapture(second.c_str()), CAPTURE_OK);
    ASSERT_TRUE(deviceOpen(first));
    ASSERT_TRUE(deviceOpen(second));

    std::atomic<bool> done{false};
    std::atomic<int32_t> result{-100};
    std::atomic<bool> listed{false};
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight);
    log.onEvent([&](const olmtest::Event& event) {
        if (event.code != EVENT_FINGER_PLACED || event.name != first || done.load()) return;
        const long listings = simulator.calls("op5");
        simulator.place("2");
        ImageRecord image{};
        image.pixels = pixels.data();
        // Long enough for any machine; the reader grabs every 50 ms.
        result.store(module.getImage(second.c_str(), 10000, &image));
        listed.store(eventually([&] { return simulator.calls("op5") > listings; }));
        done.store(true);
    });
    ASSERT_EQ(simulator.place("1"), 0);
    ASSERT_TRUE(eventually([&] { return done.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(result.load(), CAPTURE_OK) << "the other reader could not grab while an event ran";
    EXPECT_TRUE(listed.load()) << "the watch loop stalled while an event ran";
    EXPECT_TRUE(grabsPass(2)) << "capture did not resume after the callback";
}

}  // namespace
