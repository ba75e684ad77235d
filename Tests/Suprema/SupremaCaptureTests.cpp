// End-to-end tests of what only the Suprema plug-in does (what every brand
// does is in Tests/EndToEnd): loaded with dlopen exactly as a host loads it,
// its simulated vendor library driven through the control interface, and
// checked by what the host sees: events, their order, names and threads,
// result codes, reader texts and images.
//
// Waiting: everything waits for events or call counts with generous
// deadlines. Where a test shows that something does not happen, it first
// waits for a later sign that the loop concerned moved on: more calls of the
// watch loop's deviceCount, or of the capture loop's grabImage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PluginHarness.h"

namespace {

using olmtest::Event;
using olmtest::EventLog;
using olmtest::eventually;
using olmtest::Plugin;
using olmtest::Simulator;

const char* const kPluginFile = "libOlmModuleSuprema.so";
const char* const kSimulatorFile = "libOlmSimSuprema.so";

const std::string kReader0 = "Suprema Biomini_0";
const std::string kReader1 = "Suprema Biomini_1";
const std::string kReader2 = "Suprema Biomini_2";

constexpr int kWidth = 320;  // the simulator's default geometry
constexpr int kHeight = 480;
constexpr int kDpi = 500;

// A placed frame the detector takes for a finger, with a few distinctive
// bytes so that a delivered image can only be this one.
std::vector<uint8_t> fingerFrame(int width, int height) {
    std::vector<uint8_t> pixels = olmtest::stripedFrame(width, height);
    for (size_t i = 0; i < pixels.size(); i += 997) pixels[i] = uint8_t(i % 251);
    return pixels;
}

class SupremaCapture : public ::testing::Test {
protected:
    // Loaded once per process, simulator first, so that the plug-in's needed
    // library is this very copy; unloaded at exit, after every test stopped
    // the module.
    static Simulator& sim() {
        static Simulator simulator(kSimulatorFile);
        return simulator;
    }
    static Plugin& plugin() {
        static Plugin loaded(kPluginFile);
        return loaded;
    }
    // Taken from the table once, on the test's thread: a host must not call
    // getModules from two threads at once, and hooks call module() from the
    // plug-in's threads.
    static CaptureModule& module() {
        static CaptureModule& taken = plugin().module();
        return taken;
    }

    void SetUp() override {
        module();
        sim().reset();
        log_ = std::make_unique<EventLog>();
    }
    // Ends one row of a table-driven test: the module stops cleanly, and the
    // next row starts from an empty simulator and an empty log.
    void endCase() {
        EXPECT_EQ(module().stop(), CAPTURE_OK);
        sim().reset();
        log().clear();
    }
    void TearDown() override {
        log_->onEvent(nullptr);
        sim().reset();  // heals every failure, so that stop succeeds
        module().stop();
        sim().reset();
    }

    void start() { ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK); }

    EventLog& log() { return *log_; }

    bool waitFor(int32_t code, const std::string& name, size_t n = 1) { return log().waitFor(code, name, n); }

    // Waits until the operation has been called `more` times beyond now.
    bool callsGrow(const std::string& operation, long more) {
        const long target = sim().calls(operation) + more;
        return eventually([&] { return sim().calls(operation) >= target; });
    }
    // The watch loop has made a few more passes.
    bool watchMovesOn() { return callsGrow("deviceCount", 5); }
    // The capture loops have grabbed a few more frames.
    bool captureMovesOn() { return callsGrow("grabImage", 5); }

    ReaderInfo infoOf(const std::string& name) {
        ReaderInfo info{};
        EXPECT_EQ(module().getReaderInfo(name.c_str(), &info), CAPTURE_OK) << name;
        return info;
    }
    std::string serialOf(const std::string& name) {
        const ReaderInfo info = infoOf(name);
        return info.serial != nullptr ? info.serial : "<null>";
    }

    // The one event of that code and name; a failed expectation otherwise.
    Event only(int32_t code, const std::string& name) {
        std::vector<Event> found;
        for (const Event& event : log().eventsOf(name))
            if (event.code == code) found.push_back(event);
        EXPECT_EQ(found.size(), 1u) << "events " << code << " of " << name;
        return found.empty() ? Event{} : found.front();
    }

private:
    std::unique_ptr<EventLog> log_;
};

// Switching capture off asks the library to abort the grab, also when
// capture was off; the device is open (its geometry known) before capture
// is switched on.
TEST_F(SupremaCapture, SwitchingCaptureOffAsksTheLibraryToAbort) {
    start();
    ASSERT_EQ(sim().attach("BM-0001"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    int32_t width = 0, height = 0;
    ASSERT_TRUE(eventually([&] { return module().getImageSize(kReader0.c_str(), &width, &height) == CAPTURE_OK; }));
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);

    long aborts = sim().calls("abortCapture");
    EXPECT_EQ(module().stopCapture(kReader0.c_str()), CAPTURE_OK);
    EXPECT_EQ(sim().calls("abortCapture"), aborts + 1);

    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    const std::vector<uint8_t> placed = fingerFrame(kWidth, kHeight);
    ASSERT_EQ(sim().place("BM-0001", placed.data()), 0);
    ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
    ASSERT_EQ(sim().lift("BM-0001"), 0);
    ASSERT_TRUE(waitFor(EVENT_FINGER_REMOVED, kReader0));

    aborts = sim().calls("abortCapture");
    EXPECT_EQ(module().stopCapture(kReader0.c_str()), CAPTURE_OK);
    EXPECT_EQ(sim().calls("abortCapture"), aborts + 1);
}

// With the list unreadable, the watch loop retires nothing: the removals
// come from the library's notification, on its own thread.
TEST_F(SupremaCapture, RemovalsArriveOnTheLibraryNotificationThread) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().attach("B"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader1));
    ASSERT_EQ(sim().fail("deviceCount", -1), 0);
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_EQ(sim().detach("B"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
    ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader1));
    const std::thread::id first = only(EVENT_READER_REMOVED, kReader0).thread;
    EXPECT_EQ(only(EVENT_READER_REMOVED, kReader1).thread, first);
    EXPECT_NE(only(EVENT_READER_ADDED, kReader0).thread, first);
}

TEST_F(SupremaCapture, GetImageDeliversThePlacedFrame) {
    ASSERT_EQ(sim().attach("BM-0002", 256, 360, 1000), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    int32_t width = 0, height = 0;
    ASSERT_TRUE(eventually([&] { return module().getImageSize(kReader0.c_str(), &width, &height) == CAPTURE_OK; }));
    ASSERT_EQ(width, 256);
    ASSERT_EQ(height, 360);

    ImageRecord image{};
    EXPECT_EQ(module().getImage(kReader0.c_str(), 1000, &image), CAPTURE_NOT_STARTED) << "capture is off";
    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);

    std::vector<uint8_t> buffer(size_t(width) * size_t(height), 0xEE);
    image.pixels = buffer.data();
    image.reserved = 77;
    auto waiting = std::async(std::launch::async, [&] { return module().getImage(kReader0.c_str(), 20000, &image); });

    // A placement that comes before the caller waits is sent as events; lift
    // and place again until the waiting caller takes one.
    const std::vector<uint8_t> placed = fingerFrame(width, height);
    bool served = false;
    for (int attempt = 1; attempt <= 5 && !served; ++attempt) {
        ASSERT_EQ(sim().place("BM-0002", placed.data()), 0);
        ASSERT_TRUE(eventually([&] {
            return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   log().count(EVENT_FINGER_PLACED, kReader0) >= size_t(attempt);
        }));
        served = waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!served) {
            ASSERT_EQ(sim().lift("BM-0002"), 0);
            ASSERT_TRUE(waitFor(EVENT_FINGER_REMOVED, kReader0, size_t(attempt)));
        }
    }
    ASSERT_TRUE(served);
    ASSERT_EQ(waiting.get(), CAPTURE_OK);
    EXPECT_EQ(image.width, 256);
    EXPECT_EQ(image.height, 360);
    EXPECT_EQ(image.resolution, 1000);
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.attributeA, 1);
    EXPECT_EQ(image.attributeB, 1);
    EXPECT_EQ(image.attributeC, 1);
    EXPECT_EQ(image.size, 256 * 360);
    EXPECT_EQ(image.reserved, 0);
    EXPECT_EQ(image.pixels, buffer.data()) << "the caller's buffer stays the caller's";
    EXPECT_TRUE(buffer == placed) << "getImage copies the placed frame";
    // The served placement was not also sent to the host.
    EXPECT_EQ(log().count(EVENT_IMAGE, kReader0), log().count(EVENT_FINGER_PLACED, kReader0));
}

// Names come from list positions, but never twice at once: a new reader whose
// position names a live reader takes the smallest free number.
TEST_F(SupremaCapture, ReaderNamesStayDistinctWhenPositionsShift) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().attach("B"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader1));
    EXPECT_EQ(serialOf(kReader0), "SIM-A");
    EXPECT_EQ(serialOf(kReader1), "SIM-B");

    // B moves to position 0 and keeps its reader and name.
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
    ASSERT_TRUE(watchMovesOn());
    EXPECT_EQ(log().count(EVENT_READER_ADDED, kReader1), 1u);
    EXPECT_EQ(serialOf(kReader1), "SIM-B");

    // C is listed at position 1, whose name B holds.
    ASSERT_EQ(sim().attach("C"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2));
    EXPECT_EQ(serialOf(kReader0), "SIM-C");
    EXPECT_EQ(serialOf(kReader1), "SIM-B");

    // D is listed at position 2, a free name.
    ASSERT_EQ(sim().attach("D"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader2));
    EXPECT_EQ(serialOf(kReader2), "SIM-D");
    ASSERT_TRUE(watchMovesOn());
    EXPECT_EQ(log().count(EVENT_READER_ADDED, ""), 0u);
    size_t added = 0;
    for (const Event& event : log().events()) added += event.code == EVENT_READER_ADDED;
    EXPECT_EQ(added, 4u);
}

TEST_F(SupremaCapture, LongestIdentifyingTextRoundTrips) {
    std::string text = "Biomini device #7, text of the longest length: ";
    text.resize(63, '~');
    ASSERT_EQ(sim().attach(text), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    EXPECT_EQ(serialOf(kReader0), "SIM-" + text);
    ASSERT_EQ(sim().detach(text), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
}

// A position whose handle or text cannot be read is skipped for that pass:
// no reader under an empty text, and the device gets its own name later.
TEST_F(SupremaCapture, UnreadablePositionIsSkipped) {
    for (const char* operation : {"deviceHandle", "deviceIdText"}) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(sim().attach("A"), 0);
        ASSERT_EQ(sim().fail(operation, 1), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_TRUE(watchMovesOn());
        EXPECT_EQ(log().events().size(), 1u);
        EXPECT_EQ(serialOf(kReader0), "SIM-A");
        endCase();
    }
}

// A failed shut-down keeps the stopped readers registered; a new start does
// not announce them again, and the next successful stop destroys them.
TEST_F(SupremaCapture, FailedLibraryUninitKeepsTheStoppedReaders) {
    ASSERT_EQ(sim().attach("A"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_EQ(sim().fail("libraryUninit", 1), 0);
    EXPECT_EQ(module().stop(), CAPTURE_ERROR);
    EXPECT_EQ(serialOf(kReader0), "SIM-A");
    EXPECT_EQ(module().stop(), CAPTURE_NOT_STARTED);

    start();
    ASSERT_TRUE(watchMovesOn());
    EXPECT_EQ(log().count(EVENT_READER_ADDED, kReader0), 1u);
    EXPECT_EQ(module().stop(), CAPTURE_OK);
    ReaderInfo info{};
    EXPECT_EQ(module().getReaderInfo(kReader0.c_str(), &info), CAPTURE_READER_NOT_FOUND);

    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2));
}

// Without the handler the library cannot report removals. A device
// re-attached before the next pass is still told apart by its new handle:
// its old reader, which could never capture again, is retired and the device
// gets a new one. The next run registers the handler anew.
TEST_F(SupremaCapture, FailedHandlerRegistrationLastsOneRun) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().fail("setDeviceCallback", 1), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2));
    ASSERT_TRUE(watchMovesOn());
    EXPECT_EQ(log().codesOf(kReader0),
              (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_READER_REMOVED, EVENT_READER_ADDED}));

    ASSERT_EQ(module().stop(), CAPTURE_OK);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 3));
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0, 2));
}

// A failed count ends discovery for the run; capture and removals go on.
// A failed count adds and retires nothing; the watch loop tries again after
// a pause and then finds the device that came meanwhile. Removals still come
// through the notification.
TEST_F(SupremaCapture, FailedDeviceCountPausesDiscovery) {
    ASSERT_EQ(sim().attach("A"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    const long counts = sim().calls("deviceCount");
    ASSERT_EQ(sim().fail("deviceCount", -1), 0);
    ASSERT_TRUE(eventually([&] { return sim().calls("deviceCount") > counts; }));

    ASSERT_EQ(sim().attach("B"), 0);
    ASSERT_TRUE(callsGrow("deviceCount", 2)) << "the watch loop ended";
    EXPECT_EQ(log().count(EVENT_READER_ADDED, kReader1), 0u);
    ASSERT_EQ(sim().place("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));

    ASSERT_EQ(sim().fail("deviceCount", 0), 0);
    EXPECT_TRUE(waitFor(EVENT_READER_ADDED, kReader1));
    ASSERT_EQ(sim().detach("A"), 0);
    EXPECT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
}

// The notification can come before the device has left the list or after;
// either way the host sees the removal once, every announced reader is
// removed again, and the device listed again gets a reader again.
TEST_F(SupremaCapture, RemovalsAreSeenWhicheverComesFirstListOrNotification) {
    for (long delayMs : {300L, -300L, 0L}) {
        SCOPED_TRACE(delayMs);
        ASSERT_EQ(sim().set("unlist-delay-ms", delayMs), 0);
        ASSERT_EQ(sim().attach("A"), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_EQ(sim().detach("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
        // Long past the delay: whatever a lingering listing created is gone.
        ASSERT_TRUE(eventually([&] {
            ReaderInfo info{};
            return module().getReaderInfo(kReader0.c_str(), &info) == CAPTURE_READER_NOT_FOUND &&
                   log().count(EVENT_READER_ADDED, kReader0) == log().count(EVENT_READER_REMOVED, kReader0);
        })) << "a reader stayed registered for a device that is gone";
        ASSERT_TRUE(callsGrow("deviceCount", 20));
        EXPECT_EQ(log().count(EVENT_READER_ADDED, kReader0), log().count(EVENT_READER_REMOVED, kReader0));

        const size_t added = log().count(EVENT_READER_ADDED, kReader0);
        ASSERT_EQ(sim().attach("A"), 0);
        EXPECT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, added + 1)) << "the returning device got no reader";
        endCase();
    }
}

// A device that leaves while a pass has read it but not yet registered its
// reader: the notification finds no reader, and the reader that the pass
// then registers is retired by a later pass, with its removal event.
TEST_F(SupremaCapture, ADepartureDuringThePassThatFindsTheDeviceIsNotLost) {
    ASSERT_EQ(sim().set("id-text-ms", 300), 0);
    start();
    const long reads = sim().calls("deviceIdText");
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_TRUE(eventually([&] { return sim().calls("deviceIdText") > reads; }));
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    EXPECT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0)) << "the reader of a gone device stayed";
    ReaderInfo info{};
    EXPECT_EQ(module().getReaderInfo(kReader0.c_str(), &info), CAPTURE_READER_NOT_FOUND);

    ASSERT_EQ(sim().set("id-text-ms", 0), 0);
    ASSERT_EQ(sim().attach("A"), 0);
    EXPECT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2)) << "the returning device got no reader";
}

// The same departure, with the device back before the next pass: the
// reader that the pass registers holds the handle of the attachment that
// left. A later pass, seeing the text under another handle, retires it and
// gives the device a reader that captures.
TEST_F(SupremaCapture, ADeviceBackBeforeTheNextPassGetsAWorkingReader) {
    ASSERT_EQ(sim().set("id-text-ms", 300), 0);
    start();
    const long reads = sim().calls("deviceIdText");
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_TRUE(eventually([&] { return sim().calls("deviceIdText") > reads; }));
    ASSERT_EQ(sim().detach("A"), 0);
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_EQ(sim().set("id-text-ms", 0), 0);
    EXPECT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0)) << "the reader of the attachment that left stayed";
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2)) << "the returning device got no reader of its own";

    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    const std::vector<uint8_t> frame = fingerFrame(kWidth, kHeight);
    ASSERT_EQ(sim().place("A", frame.data()), 0);
    EXPECT_TRUE(eventually([&] {
        for (const Event& event : log().eventsOf(kReader0))
            if (event.code == EVENT_IMAGE && event.pixels == frame) return true;
        return false;
    })) << "the returning device's reader delivered no image";
}

// A grab takes a frame's time, and abortCapture ends one in progress: with a
// grab that would take a minute, stopCapture and stop come back long before.
TEST_F(SupremaCapture, StopCaptureAndStopEndAGrabInProgress) {
    ASSERT_EQ(sim().set("grab-ms", 60000), 0);
    ASSERT_EQ(sim().attach("A"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "stopCapture" : "stop");
        ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
        const long grabs = sim().calls("grabImage");
        ASSERT_TRUE(eventually([&] { return sim().calls("grabImage") > grabs; }));
        const auto began = std::chrono::steady_clock::now();
        if (round == 0) {
            EXPECT_EQ(module().stopCapture(kReader0.c_str()), CAPTURE_OK);
            // The reader's capture loop is free again: a second startCapture
            // starts a new grab.
            ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
            EXPECT_TRUE(eventually([&] { return sim().calls("grabImage") > grabs + 1; }, std::chrono::seconds(30)))
                << "the aborted grab did not end";
        }
        EXPECT_EQ(module().stop(), CAPTURE_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "a grab held up the stop";
        if (round == 0) {
            start();
            ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0, 2));
        }
    }
}

// A device may have handle 0: its serial is not read and it captures all the
// same.
TEST_F(SupremaCapture, ADeviceWithHandleZeroHasNoSerialAndCaptures) {
    ASSERT_EQ(sim().set("zero-handle", 1), 0);
    ASSERT_EQ(sim().attach("A"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    EXPECT_EQ(serialOf(kReader0), "");
    EXPECT_EQ(sim().calls("readParameter"), 0);
    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    const std::vector<uint8_t> frame = fingerFrame(kWidth, kHeight);
    ASSERT_EQ(sim().place("A", frame.data()), 0);
    ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
    EXPECT_TRUE(log().eventsOf(kReader0).back().pixels == frame);
    ASSERT_EQ(sim().detach("A"), 0);
    EXPECT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
}

TEST_F(SupremaCapture, FailedSerialReadLeavesTheSerialEmpty) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().fail("readParameter", 1), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    const ReaderInfo info = infoOf(kReader0);
    EXPECT_STREQ(info.serial, "");
    EXPECT_STREQ(info.model, "Biomini Scanner");
}

// A device whose first open fails stays registered, and the open is tried
// again after a pause: the reader then captures; the watch loop does not
// create its reader again.
TEST_F(SupremaCapture, FailedOpenIsTriedAgain) {
    for (const char* operation : {"writeParameter", "imageGeometry"}) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(sim().attach("A"), 0);
        ASSERT_EQ(sim().place("A"), 0);
        ASSERT_EQ(sim().fail(operation, 1), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(eventually([&] { return module().getImageSize(kReader0.c_str(), &width, &height) == CAPTURE_OK; }))
            << "the open was not tried again";
        EXPECT_EQ(sim().calls("writeParameter"), 2);
        EXPECT_EQ(sim().calls("imageGeometry"), std::string(operation) == "imageGeometry" ? 2 : 1);
        EXPECT_TRUE(waitFor(EVENT_IMAGE, kReader0));
        ASSERT_TRUE(watchMovesOn());
        EXPECT_EQ(log().codesOf(kReader0).front(), EVENT_READER_ADDED);
        EXPECT_EQ(serialOf(kReader0), "SIM-A");
        endCase();
    }
}

// A grab that throws gives no verdict and no copy; capture goes on, and the
// placement is reported once the grabs work again.
TEST_F(SupremaCapture, ThrowingGrabsAreSkipped) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().place("A"), 0);
    ASSERT_EQ(sim().fail("grabImage", -1), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    ASSERT_TRUE(callsGrow("grabImage", 10));
    EXPECT_EQ(sim().calls("copyImage"), 0);
    EXPECT_EQ(sim().calls("frameDone"), 0);
    EXPECT_EQ(log().codesOf(kReader0), std::vector<int32_t>{EVENT_READER_ADDED});

    // Counted on the capture thread inside the event, where they stand still.
    // The hook owns its state: a copy of it may outlive this test's body.
    struct Counts {
        std::atomic<long> grabs{-1}, copies{-1};
    };
    auto counts = std::make_shared<Counts>();
    log().onEvent([counts](const Event& event) {
        if (event.code != EVENT_IMAGE) return;
        counts->grabs = sim().calls("grabImage");
        counts->copies = sim().calls("copyImage");
    });
    ASSERT_EQ(sim().fail("grabImage", 1), 0);  // one more failure, then healthy
    ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
    ASSERT_TRUE(eventually([&] { return counts->copies.load() >= 0; }));  // the hook runs after recording
    EXPECT_GE(counts->grabs.load() - counts->copies.load(), 11);
    EXPECT_EQ(log().codesOf(kReader0), (std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE}));
}

// Failures of calls whose results are not examined do not stop capture.
TEST_F(SupremaCapture, UnexaminedFailuresDoNotStopCapture) {
    for (const char* operation : {"copyImage", "frameDone", "abortCapture"}) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(sim().attach("A"), 0);
        const std::vector<uint8_t> placed = fingerFrame(kWidth, kHeight);
        ASSERT_EQ(sim().place("A", placed.data()), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_EQ(sim().fail(operation, 1), 0);
        EXPECT_EQ(module().stopCapture(kReader0.c_str()), CAPTURE_OK);
        ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
        ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
        EXPECT_TRUE(only(EVENT_IMAGE, kReader0).pixels == placed);
        ASSERT_EQ(sim().lift("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_FINGER_REMOVED, kReader0));
        EXPECT_GE(sim().calls(operation), 1);
        endCase();
    }
}

// A standard exception escaping the host's callback ends that pass only.
TEST_F(SupremaCapture, ExceptionFromTheHostCallbackEndsThePass) {
    struct Case {
        int32_t throwingEvent;
        std::vector<int32_t> expected;  // after EVENT_READER_ADDED, through the lifting
    };
    const Case cases[] = {
        // The placement is not yet recorded when the callback throws, so the
        // next pass announces it again, with its image.
        {EVENT_FINGER_PLACED, {EVENT_FINGER_PLACED, EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}},
        {EVENT_IMAGE, {EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.throwingEvent);
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        log().onEvent([thrown, code = c.throwingEvent](const Event& event) {
            if (event.code == code && !thrown->exchange(true)) throw std::runtime_error("host failure");
        });
        ASSERT_EQ(sim().attach("A"), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
        ASSERT_EQ(sim().place("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
        ASSERT_EQ(sim().lift("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_FINGER_REMOVED, kReader0));
        std::vector<int32_t> expected{EVENT_READER_ADDED};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(log().codesOf(kReader0), expected);
        log().onEvent(nullptr);
        endCase();
    }
}

// stop from inside an event is refused on every plug-in thread, the
// library's notification thread included; the module goes on working.
TEST_F(SupremaCapture, StopFromInsideAnEventIsRefused) {
    for (const int32_t event : {EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_READER_REMOVED}) {
        SCOPED_TRACE(event);
        auto result = std::make_shared<std::atomic<int32_t>>(1);  // 1: not yet called
        log().onEvent([result, event](const Event& delivered) {
            if (delivered.code == event && delivered.name == kReader0 && result->load() == 1) *result = module().stop();
        });
        ASSERT_EQ(sim().attach("A"), 0);
        start();
        ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
        ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
        ASSERT_EQ(sim().place("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader0));
        ASSERT_EQ(sim().detach("A"), 0);
        ASSERT_TRUE(waitFor(EVENT_READER_REMOVED, kReader0));
        ASSERT_TRUE(eventually([&] { return result->load() != 1; }));  // the hook runs after recording
        EXPECT_EQ(result->load(), CAPTURE_WRONG_THREAD);
        log().onEvent(nullptr);

        EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
        // The new device gets a reader. Its name is A's again only if A's
        // removal had quite finished when the watch loop found B, which the
        // host cannot see, so the reader is taken from the event.
        const size_t added = log().total(EVENT_READER_ADDED);
        ASSERT_EQ(sim().attach("B"), 0);
        ASSERT_TRUE(eventually([&] { return log().total(EVENT_READER_ADDED) > added; })) << "B got no reader";
        std::string newcomer;
        for (const Event& delivered : log().events())
            if (delivered.code == EVENT_READER_ADDED) newcomer = delivered.name;
        EXPECT_EQ(serialOf(newcomer), "SIM-B");
        endCase();
    }
}

// Stopping the module while two readers capture: each aborts when capture
// is switched off and again when its loop closes the device.
TEST_F(SupremaCapture, StopAbortsEachCapturingReaderTwice) {
    ASSERT_EQ(sim().attach("A"), 0);
    ASSERT_EQ(sim().attach("B"), 0);
    start();
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader0));
    ASSERT_TRUE(waitFor(EVENT_READER_ADDED, kReader1));
    ASSERT_EQ(module().startCapture(kReader0.c_str()), CAPTURE_OK);
    ASSERT_EQ(module().startCapture(kReader1.c_str()), CAPTURE_OK);
    const std::vector<uint8_t> placed = fingerFrame(kWidth, kHeight);
    ASSERT_EQ(sim().place("B", placed.data()), 0);
    ASSERT_TRUE(waitFor(EVENT_IMAGE, kReader1));
    ASSERT_TRUE(captureMovesOn());

    const long aborts = sim().calls("abortCapture");
    EXPECT_EQ(module().stop(), CAPTURE_OK);
    EXPECT_EQ(sim().calls("abortCapture"), aborts + 4);
}

}  // namespace
