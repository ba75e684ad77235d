// The reader on its own: its state machine and result codes, the capture
// loop's finger events, and the hand-off of images to getImage callers.
#include <climits>
#include <cstring>
#include <memory>

#include "FakeBrand.h"
#include "FrameworkTestSupport.h"

namespace olmtest {
namespace {

constexpr int KEY = 1;
constexpr int OTHER_KEY = 2;

// Whether the finger events among codes pair up: PLACED and REMOVED
// alternate, beginning with PLACED. The description of the first break, or
// empty.
std::string pairingBreak(const std::vector<int32_t>& codes) {
    bool placed = false;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != EVENT_FINGER_PLACED && codes[i] != EVENT_FINGER_REMOVED) continue;
        const bool isPlaced = codes[i] == EVENT_FINGER_PLACED;
        if (isPlaced == placed)
            return std::string(isPlaced ? "PLACED" : "REMOVED") + " at " + std::to_string(i) + " follows no " +
                   (isPlaced ? "REMOVED" : "PLACED");
        placed = isPlaced;
    }
    return {};
}

class ReaderTest : public FakeBrandTest {
protected:
    void TearDown() override {
        for (auto& reader : readers_) withinDeadline([&] { return reader->stop(); }, "reader stop");
        readers_.clear();
        FakeBrandTest::TearDown();
    }

    // A reader over an attached fake device, not started.
    FakeReader& makeReader(int key, DeviceScript script = DeviceScript()) {
        bus.attach(key, script);
        readers_.push_back(std::make_unique<FakeReader>(key, bus.script(key)));
        return *readers_.back();
    }
    // A started reader with capture on, whose device is open.
    FakeReader& capturingReader(int key, DeviceScript script = DeviceScript()) {
        FakeReader& reader = makeReader(key, script);
        EXPECT_EQ(CAPTURE_OK, reader.start(log.callback()));
        EXPECT_EQ(CAPTURE_OK, reader.startCapture());
        EXPECT_TRUE(bus.waitCount(Hook::Grab, key, 1)) << "no capture pass";
        return reader;
    }
    // A placement that no caller waits for, then its lifting: the host gets
    // the placement, its image and its end.
    void placeAndLift(int key, const std::vector<uint8_t>& frame) {
        const std::string name = fakeFullName(key);
        const size_t images = log.count(EVENT_IMAGE, name);
        const size_t lifts = log.count(EVENT_FINGER_REMOVED, name);
        bus.place(key, frame);
        ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, images + 1));
        bus.lift(key);
        ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name, lifts + 1));
    }
    void destroyReader(FakeReader& reader) {
        for (auto it = readers_.begin(); it != readers_.end(); ++it)
            if (it->get() == &reader) {
                readers_.erase(it);
                return;
            }
    }

    std::vector<std::unique_ptr<FakeReader>> readers_;
};

// ---------------------------------------------------------------------------
// State machine and result codes

TEST_F(ReaderTest, StartStopAndCaptureFollowTheirStateMachine) {
    FakeReader& reader = makeReader(KEY);
    struct Step {
        const char* call;
        std::function<int32_t()> run;
        int32_t expected;
    };
    const std::vector<Step> steps = {
        {"stop before start", [&] { return reader.stop(); }, CAPTURE_NOT_STARTED},
        {"startCapture before start", [&] { return reader.startCapture(); }, CAPTURE_OK},
        {"startCapture again", [&] { return reader.startCapture(); }, CAPTURE_ALREADY_STARTED},
        {"stopCapture", [&] { return reader.stopCapture(); }, CAPTURE_OK},
        {"stopCapture while off", [&] { return reader.stopCapture(); }, CAPTURE_OK},
        {"start", [&] { return reader.start(log.callback()); }, CAPTURE_OK},
        {"start again", [&] { return reader.start(log.callback()); }, CAPTURE_ALREADY_STARTED},
        {"startCapture while running", [&] { return reader.startCapture(); }, CAPTURE_OK},
        {"stop", [&] { return reader.stop(); }, CAPTURE_OK},
        {"stop again", [&] { return reader.stop(); }, CAPTURE_NOT_STARTED},
        {"start after stop", [&] { return reader.start(log.callback()); }, CAPTURE_OK},
        {"stop after restart", [&] { return reader.stop(); }, CAPTURE_OK},
    };
    for (const Step& step : steps) EXPECT_EQ(step.expected, step.run()) << step.call;
    // Two stopCapture calls, and the stop that found capture on.
    EXPECT_EQ(3, bus.count(Hook::StopCaptureExtra, KEY));
    // The refused start made no second capture loop: two runs, two closes.
    EXPECT_EQ(2, bus.count(Hook::CloseDevice, KEY));
}

TEST_F(ReaderTest, FailedPreparationLeavesTheReaderStoppedAndStartIsTriedAfresh) {
    FakeReader& reader = makeReader(KEY);
    bus.fail(Hook::PrepareStart, 1);
    EXPECT_EQ(CAPTURE_ERROR, reader.start(log.callback()));
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.stop());
    EXPECT_EQ(0, bus.count(Hook::OpenDevice, KEY)) << "no capture thread may run";
    EXPECT_EQ(CAPTURE_OK, reader.start(log.callback()));
    EXPECT_TRUE(bus.waitCount(Hook::OpenDevice, KEY, 1));
    EXPECT_EQ(CAPTURE_OK, reader.stop());
}

TEST_F(ReaderTest, NamesAndInfoTextsComeFromConstruction) {
    FakeReader& reader = makeReader(KEY);
    EXPECT_STREQ("FAKE_1", reader.getName());
    ReaderInfo info{};
    ASSERT_EQ(CAPTURE_OK, reader.getInfo(&info));
    EXPECT_STREQ("Fake FAKE_1", info.name);
    EXPECT_STREQ(FAKE_DESCRIPTION, info.description);
    EXPECT_STREQ(FAKE_VENDOR, info.vendor);
    EXPECT_STREQ(FAKE_MODEL, info.model);
    EXPECT_STREQ("1", info.serial);
    // The texts are lent for the reader's lifetime: the same ones every time.
    ReaderInfo again{};
    ASSERT_EQ(CAPTURE_OK, reader.getInfo(&again));
    EXPECT_EQ(info.name, again.name);
    EXPECT_EQ(info.serial, again.serial);
    EXPECT_EQ(CAPTURE_ERROR, reader.getInfo(nullptr));
}

TEST_F(ReaderTest, ReservedOperationsAreNotSupportedWhateverTheirArgument) {
    FakeReader& reader = makeReader(KEY);
    for (intptr_t value : {intptr_t(0), intptr_t(1), intptr_t(-1), INTPTR_MAX, INTPTR_MIN}) {
        EXPECT_EQ(CAPTURE_NOT_SUPPORTED, reader.reservedA(value)) << value;
        EXPECT_EQ(CAPTURE_NOT_SUPPORTED, reader.reservedB(value)) << value;
    }
}

TEST_F(ReaderTest, ImageSizeIsKnownOnceTheDeviceIsOpenAndStaysAfterStop) {
    DeviceScript script;
    script.width = 70;
    script.height = 90;
    FakeReader& reader = makeReader(KEY, script);
    int32_t width = -1, height = -1;
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImageSize(&width, &height));
    EXPECT_EQ(-1, width);
    bus.hold(Hook::OpenDevice);
    ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
    ASSERT_TRUE(bus.waitHeld(Hook::OpenDevice, KEY));
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImageSize(&width, &height)) << "device not open yet";
    bus.release(Hook::OpenDevice);
    // Capture stays off: the open device alone gives the size.
    ASSERT_TRUE(eventually([&] { return reader.getImageSize(&width, &height) == CAPTURE_OK; }));
    EXPECT_EQ(70, width);
    EXPECT_EQ(90, height);
    EXPECT_EQ(CAPTURE_ERROR, reader.getImageSize(nullptr, &height));
    EXPECT_EQ(CAPTURE_OK, reader.stop());
    width = height = 0;
    EXPECT_EQ(CAPTURE_OK, reader.getImageSize(&width, &height));
    EXPECT_EQ(70, width);
    EXPECT_EQ(90, height);
}

TEST_F(ReaderTest, ADeviceThatCannotBeOpenedIsTriedAgainQuietly) {
    FakeReader& reader = makeReader(KEY);
    bus.fail(Hook::OpenDevice);
    bus.place(KEY, fingerFrame());
    ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
    ASSERT_EQ(CAPTURE_OK, reader.startCapture());
    // The open is tried again after a pause, and no frame is ever grabbed.
    const Clock::time_point began = Clock::now();
    ASSERT_TRUE(bus.waitCount(Hook::OpenDevice, KEY, 2));
    EXPECT_GE(Clock::now() - began, milliseconds(olm::READER_RETRY_OPEN_MS - 50)) << "tried again too soon";
    EXPECT_EQ(0, bus.count(Hook::Grab, KEY));
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImageSize(&width, &height));
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, reader.start(log.callback()));
    // Once the device opens, the finger on it is reported.
    bus.fail(Hook::OpenDevice, 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, fakeFullName(KEY)));
    EXPECT_EQ(CAPTURE_OK, reader.stop());
    EXPECT_EQ(1, bus.count(Hook::CloseDevice, KEY));
}

TEST_F(ReaderTest, EachHookRunsOnTheThreadItBelongsTo) {
    FakeReader& reader = makeReader(KEY);
    bus.place(KEY, fingerFrame());
    ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
    ASSERT_EQ(CAPTURE_OK, reader.startCapture());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    AsyncCall other([&] { return reader.stopCapture(); }, "stopCapture");
    ASSERT_EQ(CAPTURE_OK, other.result());
    ASSERT_EQ(CAPTURE_OK, reader.stop());

    const std::thread::id host = std::this_thread::get_id();
    const std::thread::id capture = bus.threadOf(Hook::OpenDevice, KEY);
    EXPECT_EQ(host, bus.threadOf(Hook::PrepareStart, KEY));
    EXPECT_NE(host, capture);
    EXPECT_NE(other.thread(), capture);
    for (const HookCall& call : bus.calls()) {
        if (call.hook == Hook::Grab || call.hook == Hook::CloseDevice || call.hook == Hook::PlacementImage) {
            EXPECT_EQ(capture, call.thread) << hookName(call.hook);
        }
    }
    EXPECT_EQ(other.thread(), bus.threadOf(Hook::StopCaptureExtra, KEY));
    for (const Event& event : log.events()) EXPECT_EQ(capture, event.thread) << event.code;
}

// ---------------------------------------------------------------------------
// Finger events

TEST_F(ReaderTest, PlacementGivesPlacedThenOneImageAndLiftingGivesRemoved) {
    capturingReader(KEY);
    const std::vector<uint8_t> frame = markedFrame(40);
    bus.place(KEY, frame);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    waitGrabs(KEY, 3);  // the finger rests: more frames, no more images
    bus.lift(KEY);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_1"));
    bus.place(KEY, frame);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1", 2));

    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED,
                                    EVENT_IMAGE}),
              codes(log, "Fake FAKE_1"));
    for (const Event& event : log.events()) {
        EXPECT_EQ(0, event.zero);
        EXPECT_EQ(event.code != EVENT_IMAGE, event.dataNull) << event.code;
        if (event.code != EVENT_IMAGE) continue;
        EXPECT_EQ(FRAME_WIDTH, event.record.width);
        EXPECT_EQ(FRAME_HEIGHT, event.record.height);
        EXPECT_EQ(500, event.record.resolution);
        EXPECT_EQ(1, event.record.channels);
        EXPECT_EQ(1, event.record.attributeA);
        EXPECT_EQ(1, event.record.attributeB);
        EXPECT_EQ(1, event.record.attributeC);
        EXPECT_EQ(int32_t(FRAME_SIZE), event.record.size);
        EXPECT_EQ(frame, event.pixels);
    }
}

TEST_F(ReaderTest, SwitchingCaptureEndsThePlacementAndAFingerStillRestingIsReportedAgain) {
    // Off, or off and at once on again (before the capture loop looks): the
    // placement ends either way, with the REMOVED its PLACED calls for.
    for (const bool pauseWhileOff : {true, false}) {
        SCOPED_TRACE(pauseWhileOff ? "off, a pause, on" : "off and on at once");
        const int key = pauseWhileOff ? KEY : OTHER_KEY;
        FakeReader& reader = capturingReader(key);
        const std::string name = fakeFullName(key);
        bus.place(key, fingerFrame());
        ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name));
        ASSERT_EQ(CAPTURE_OK, reader.stopCapture());
        if (pauseWhileOff) {
            ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name)) << "capture off left the placement open";
        }
        ASSERT_EQ(CAPTURE_OK, reader.startCapture());
        ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, 2));
        bus.lift(key);
        ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name, 2));
        EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED,
                                        EVENT_IMAGE, EVENT_FINGER_REMOVED}),
                  codes(log, name));
    }
}

TEST_F(ReaderTest, AGrabWithoutVerdictChangesNothing) {
    capturingReader(KEY);
    bus.place(KEY, fingerFrame());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    bus.fail(Hook::Grab);
    bus.lift(KEY);
    waitGrabs(KEY, 3);
    EXPECT_EQ(0u, log.count(EVENT_FINGER_REMOVED, "Fake FAKE_1")) << "a failed grab is no empty sensor";
    bus.fail(Hook::Grab, 0);
    EXPECT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_1"));
}

struct RecheckCase {
    const char* name;
    bool recheck;
    bool fingerInFrame;  // the detector sees ridges in the placement frame
    bool image;          // EVENT_IMAGE follows EVENT_FINGER_PLACED
};

class ReaderRecheckTest : public ReaderTest, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(ReaderRecheckTest, TheBrandsRecheckDecidesWhetherTheImageIsSent) {
    DeviceScript script;
    script.recheck = GetParam().recheck;
    capturingReader(KEY, script);
    bus.place(KEY, GetParam().fingerInFrame ? fingerFrame() : uniformFrame(90));
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, "Fake FAKE_1"));
    waitGrabs(KEY, 2);  // the pass of the placement is over
    EXPECT_EQ(GetParam().image ? 1u : 0u, log.count(EVENT_IMAGE, "Fake FAKE_1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderRecheckTest,
                         ::testing::Values(RecheckCase{"NoRecheckUniform", false, false, true},
                                           RecheckCase{"RecheckUniform", true, false, false},
                                           RecheckCase{"RecheckRidges", true, true, true}),
                         [](const ::testing::TestParamInfo<RecheckCase>& info) { return info.param.name; });

TEST_F(ReaderTest, StopFromTheReadersOwnEventIsRefusedAndChangesNothing) {
    FakeReader& reader = capturingReader(KEY);
    std::atomic<int32_t> fromCallback{1};
    log.onEvent([&](const Event& event) {
        if (event.code == EVENT_IMAGE) fromCallback = reader.stop();
    });
    bus.place(KEY, fingerFrame());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    EXPECT_TRUE(eventually([&] { return fromCallback.load() != 1; }));
    EXPECT_EQ(CAPTURE_WRONG_THREAD, fromCallback.load());
    // Still running and capturing: the lifting is seen.
    bus.lift(KEY);
    EXPECT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_1"));
    log.onEvent(nullptr);
    EXPECT_EQ(CAPTURE_OK, reader.stop());
}

TEST_F(ReaderTest, StopEndsTheCaptureLoopEvenWhenCaptureIsRestartedDuringIt) {
    FakeReader& reader = capturingReader(KEY);
    bus.hold(Hook::Grab);
    ASSERT_TRUE(bus.waitHeld(Hook::Grab, KEY));
    AsyncCall stop([&] { return reader.stop(); }, "reader stop");
    // stop has switched capture off; the host switches it on again at once.
    ASSERT_TRUE(bus.waitCount(Hook::StopCaptureExtra, KEY, 1));
    EXPECT_EQ(CAPTURE_OK, reader.startCapture());
    bus.release(Hook::Grab);
    EXPECT_EQ(CAPTURE_OK, stop.result());
    EXPECT_EQ(1, bus.count(Hook::CloseDevice, KEY));
}

// ---------------------------------------------------------------------------
// getImage

TEST_F(ReaderTest, GetImageNeedsCaptureAndABuffer) {
    FakeReader& reader = makeReader(KEY);
    HostImage image;
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImage(100, &image.record));
    ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImage(100, &image.record));
    ASSERT_EQ(CAPTURE_OK, reader.startCapture());
    EXPECT_EQ(CAPTURE_ERROR, reader.getImage(100, nullptr));
    ImageRecord noBuffer{};
    EXPECT_EQ(CAPTURE_ERROR, reader.getImage(100, &noBuffer));
    // A refused call does not count as a waiter: the next placement is announced.
    bus.place(KEY, fingerFrame());
    EXPECT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE}), codes(log, "Fake FAKE_1"));
}

TEST_F(ReaderTest, AWaitingCallerGetsTheNextPlacementInsteadOfTheEvents) {
    FakeReader& reader = capturingReader(KEY);
    HostImage image;
    image.record.width = image.record.height = image.record.resolution = -7;
    image.record.channels = image.record.attributeA = image.record.attributeB = image.record.attributeC = -7;
    image.record.size = image.record.hostValueA = image.record.hostValueB = -7;
    image.record.reserved = -7;
    uint8_t* const buffer = image.record.pixels;
    AsyncCall getImage([&] { return reader.getImage(0, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    const std::vector<uint8_t> frame = markedFrame(50);
    bus.place(KEY, frame);
    ASSERT_EQ(CAPTURE_OK, getImage.result());

    EXPECT_EQ(FRAME_WIDTH, image.record.width);
    EXPECT_EQ(FRAME_HEIGHT, image.record.height);
    EXPECT_EQ(500, image.record.resolution);
    EXPECT_EQ(1, image.record.channels);
    EXPECT_EQ(1, image.record.attributeA);
    EXPECT_EQ(1, image.record.attributeB);
    EXPECT_EQ(1, image.record.attributeC);
    EXPECT_EQ(int32_t(FRAME_SIZE), image.record.size);
    EXPECT_EQ(0, image.record.hostValueA);
    EXPECT_EQ(0, image.record.hostValueB);
    EXPECT_EQ(0, image.record.reserved);
    EXPECT_EQ(buffer, image.record.pixels);
    EXPECT_EQ(frame, image.pixels());
    EXPECT_TRUE(image.slackUntouched()) << "more than size bytes copied";

    // The served placement raises nothing, its lifting neither; the next one does.
    bus.lift(KEY);
    waitGrabs(KEY, 3);
    placeAndLift(KEY, frame);
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}),
              codes(log, "Fake FAKE_1"));
}

TEST_F(ReaderTest, ARestingFingerDoesNotServeAWaiterButItsNextPlacementDoes) {
    FakeReader& reader = capturingReader(KEY);
    bus.place(KEY, markedFrame(40));
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(0, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    waitGrabs(KEY, 3);
    EXPECT_FALSE(getImage.finished()) << "served by the finger already resting";
    // Lifting must not disarm the caller that still waits.
    bus.lift(KEY);
    waitGrabs(KEY, 5);
    EXPECT_FALSE(getImage.finished());
    const std::vector<uint8_t> second = markedFrame(60);
    bus.place(KEY, second);
    ASSERT_EQ(CAPTURE_OK, getImage.result());
    EXPECT_EQ(second, image.pixels());
    bus.lift(KEY);
    waitGrabs(KEY, 3);
    // The host saw the first placement, so it hears of its end although a
    // caller was waiting by then; the second went to the caller unannounced.
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}),
              codes(log, "Fake FAKE_1"));
}

TEST_F(ReaderTest, CallersOnOneReaderAreAllServedByItsPlacement) {
    FakeReader& reader = capturingReader(KEY);
    HostImage first, second;
    AsyncCall one([&] { return reader.getImage(0, &first.record); }, "getImage one");
    AsyncCall two([&] { return reader.getImage(5000, &second.record); }, "getImage two");
    waitWaiting(one, KEY);
    waitWaiting(two, KEY);
    const std::vector<uint8_t> frame = markedFrame(70);
    bus.place(KEY, frame);
    EXPECT_EQ(CAPTURE_OK, one.result());
    EXPECT_EQ(CAPTURE_OK, two.result());
    EXPECT_EQ(frame, first.pixels());
    EXPECT_EQ(frame, second.pixels());
}

TEST_F(ReaderTest, ACallerIsServedOnlyByAPlacementOnItsOwnReader) {
    // Both readers have a caller, so the other reader's placement wakes
    // every waiter of the plug-in: mine must go back to waiting.
    FakeReader& mine = capturingReader(KEY);
    FakeReader& other = capturingReader(OTHER_KEY);
    HostImage mineImage, otherImage;
    AsyncCall mineCall([&] { return mine.getImage(0, &mineImage.record); }, "getImage");
    AsyncCall otherCall([&] { return other.getImage(0, &otherImage.record); }, "other getImage");
    waitWaiting(mineCall, KEY);
    waitWaiting(otherCall, OTHER_KEY);
    const std::vector<uint8_t> otherFrame = markedFrame(30);
    bus.place(OTHER_KEY, otherFrame);
    ASSERT_EQ(CAPTURE_OK, otherCall.result());
    EXPECT_EQ(otherFrame, otherImage.pixels());
    waitGrabs(KEY, 3);
    EXPECT_FALSE(mineCall.finished()) << "woken by another reader's placement";
    const std::vector<uint8_t> frame = markedFrame(80);
    bus.place(KEY, frame);
    ASSERT_EQ(CAPTURE_OK, mineCall.result());
    EXPECT_EQ(frame, mineImage.pixels());
    EXPECT_TRUE(log.events().empty()) << "every placement went to its caller";
}

TEST_F(ReaderTest, EveryCopySeesExactlyThePlacementFrame) {
    // Each grab writes a frame of its own number, slowly, and the next grab
    // follows at once, so a copy taken after the placement's pass shows a
    // later number or two of them.
    DeviceScript script;
    script.stampFrames = true;
    script.stampPauseUs = 2000;
    script.captureIntervalMs = 0;
    FakeReader& reader = capturingReader(KEY, script);
    std::vector<std::string> torn;
    std::mutex tornMutex;  // guards torn against the capture thread's callback
    log.onEvent([&](const Event& event) {
        if (event.code != EVENT_IMAGE) return;
        const uint8_t stamp = uint8_t(bus.placementStamp(KEY));
        if (event.pixels != std::vector<uint8_t>(FRAME_SIZE, stamp)) {
            std::lock_guard<std::mutex> lock(tornMutex);
            torn.push_back("EVENT_IMAGE");
        }
    });
    for (int round = 0; round < 12; ++round) {
        HostImage image;
        {
            AsyncCall getImage([&] { return reader.getImage(0, &image.record); }, "getImage");
            waitWaiting(getImage, KEY);
            bus.place(KEY, fingerFrame());
            ASSERT_EQ(CAPTURE_OK, getImage.result()) << "round " << round;
        }
        const uint8_t stamp = uint8_t(bus.placementStamp(KEY));
        EXPECT_EQ(std::vector<uint8_t>(FRAME_SIZE, stamp), image.pixels()) << "round " << round;
        bus.lift(KEY);
        waitGrabs(KEY, 2);
        // Once in a while no caller waits and the placement goes to EVENT_IMAGE.
        if (round % 4 == 3) placeAndLift(KEY, fingerFrame());
    }
    log.onEvent(nullptr);
    EXPECT_TRUE(torn.empty());
}

TEST_F(ReaderTest, ACallerWhoseTimeOutEndsDuringThePlacementLeavesItAnnounced) {
    // The placement is seen while the caller still waits, and its image is
    // taken only after the caller has given up: the host must then get the
    // placement and its image in that order, never an image alone.
    FakeReader& reader = capturingReader(KEY);
    bus.hold(Hook::PlacementImage);
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(300, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    bus.place(KEY, fingerFrame());
    ASSERT_TRUE(bus.waitHeld(Hook::PlacementImage, KEY));
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
    bus.release(Hook::PlacementImage);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    bus.lift(KEY);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_1"));
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}),
              codes(log, "Fake FAKE_1"));
}

class ReaderTimeoutTest : public ReaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ReaderTimeoutTest, APositiveTimeOutIsWaitedInFull) {
    FakeReader& reader = capturingReader(KEY);
    const int32_t timeoutMs = GetParam();
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(timeoutMs, &image.record); }, "getImage");
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
    EXPECT_GE(getImage.elapsed().count(), timeoutMs) << "returned before its time-out";
    EXPECT_LE(getImage.elapsed().count(), timeoutMs + 1000) << "waited well past its time-out";
    // The caller that gave up no longer takes placements.
    bus.place(KEY, fingerFrame());
    EXPECT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, ReaderTimeoutTest, ::testing::Values(1, 250, 999, 1250));

class ReaderUnlimitedWaitTest : public ReaderTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ReaderUnlimitedWaitTest, WaitsUntilAPlacement) {
    FakeReader& reader = capturingReader(KEY);
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(GetParam(), &image.record); }, "getImage");
    EXPECT_FALSE(getImage.finishedWithin(milliseconds(600))) << "a wait without limit ended";
    const std::vector<uint8_t> frame = markedFrame(90);
    bus.place(KEY, frame);
    EXPECT_EQ(CAPTURE_OK, getImage.result());
    EXPECT_EQ(frame, image.pixels());
}

// Zero or less waits without limit; the largest time-out must not wrap.
INSTANTIATE_TEST_SUITE_P(Milliseconds, ReaderUnlimitedWaitTest, ::testing::Values(0, -1, INT32_MIN, INT32_MAX));

TEST_F(ReaderTest, APlacementHeldBackForACallerThatGotNoImageIsNeverAnnounced) {
    // The placement is kept from the host for the waiting caller, the
    // vendor's capture of its image fails, the caller's time-out ends while
    // the finger rests, and the finger is lifted. The host never saw the
    // placement, so it must not hear of its end either.
    FakeReader& reader = capturingReader(KEY);
    bus.fail(Hook::PlacementImage, 1);
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(1000, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    bus.place(KEY, fingerFrame());
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
    bus.lift(KEY);
    waitGrabs(KEY, 3);
    EXPECT_EQ(std::vector<int32_t>{}, codes(log, "Fake FAKE_1"));
    // The next placement is the host's, in full.
    placeAndLift(KEY, fingerFrame());
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}),
              codes(log, "Fake FAKE_1"));
}

TEST_F(ReaderTest, FingerEventsPairUpWhateverTheHostDoesMeanwhile) {
    // Placements and liftings interleaved with callers that wait, time out
    // or are served, capture switched off and on, and failed image captures:
    // the host's finger events must still alternate.
    FakeReader& reader = capturingReader(KEY);
    std::vector<std::unique_ptr<AsyncCall>> callers;
    std::vector<std::unique_ptr<HostImage>> images;
    for (int round = 0; round < 24; ++round) {
        const int step = round % 6;
        if (step == 0 || step == 3) {
            images.push_back(std::make_unique<HostImage>());
            ImageRecord* record = &images.back()->record;
            const int32_t timeoutMs = step == 0 ? 0 : 1000;
            callers.push_back(std::make_unique<AsyncCall>(
                [&reader, record, timeoutMs] { return reader.getImage(timeoutMs, record); }, "getImage"));
            waitWaiting(*callers.back(), KEY);
        }
        if (step == 4) bus.fail(Hook::PlacementImage, 1);
        bus.place(KEY, markedFrame(uint8_t(20 + round)));
        waitGrabs(KEY, 2);
        if (step == 1 || step == 5) {
            reader.stopCapture();
            reader.startCapture();
        }
        waitGrabs(KEY, 2);
        bus.lift(KEY);
        waitGrabs(KEY, 2);
    }
    for (auto& caller : callers) {
        const int32_t result = caller->result();
        EXPECT_TRUE(result == CAPTURE_OK || result == CAPTURE_TIMEOUT) << result;
    }
    const std::vector<int32_t> seen = codes(log, "Fake FAKE_1");
    EXPECT_EQ("", pairingBreak(seen));
    EXPECT_GT(log.count(EVENT_FINGER_PLACED, "Fake FAKE_1"), 0u);
}

// ---------------------------------------------------------------------------
// Readers whose capture loop does not run

// getImage on a reader whose capture loop is not running, or has ended for
// good, answers CAPTURE_NOT_STARTED at once, whatever the time-out: a host
// loop of "time-out, try again" must neither spin nor hang on it.
enum class DeadLoop { NeverStarted, StartFailed, Stopped, OpenFailed };

class ReaderDeadLoopTest : public ReaderTest, public ::testing::WithParamInterface<DeadLoop> {};

TEST_P(ReaderDeadLoopTest, GetImageIsRefusedAtOnce) {
    FakeReader& reader = makeReader(KEY);
    switch (GetParam()) {
        case DeadLoop::NeverStarted: break;
        case DeadLoop::StartFailed:
            bus.fail(Hook::PrepareStart, 1);
            ASSERT_EQ(CAPTURE_ERROR, reader.start(log.callback()));
            break;
        case DeadLoop::Stopped:
            ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
            ASSERT_EQ(CAPTURE_OK, reader.startCapture());
            ASSERT_TRUE(bus.waitCount(Hook::Grab, KEY, 1));
            ASSERT_EQ(CAPTURE_OK, reader.stop());
            break;
        case DeadLoop::OpenFailed:
            bus.fail(Hook::OpenDevice);
            ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
            ASSERT_TRUE(bus.waitCount(Hook::OpenDevice, KEY, 2));
            break;
    }
    reader.startCapture();  // capture is on: only the loop is missing
    HostImage image;
    for (int32_t timeoutMs : {0, -1, 1, 3000}) {
        AsyncCall getImage([&] { return reader.getImage(timeoutMs, &image.record); }, "getImage");
        EXPECT_EQ(CAPTURE_NOT_STARTED, getImage.result()) << timeoutMs;
        EXPECT_LT(getImage.elapsed().count(), 1000) << timeoutMs;
    }
}

std::string deadLoopName(const ::testing::TestParamInfo<DeadLoop>& info) {
    static const char* const names[] = {"NeverStarted", "StartFailed", "Stopped", "OpenFailed"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Loops, ReaderDeadLoopTest,
                         ::testing::Values(DeadLoop::NeverStarted, DeadLoop::StartFailed, DeadLoop::Stopped,
                                           DeadLoop::OpenFailed),
                         deadLoopName);

TEST_F(ReaderTest, CallersWaitingWhenTheDeviceWillNotOpenAreReleased) {
    FakeReader& reader = makeReader(KEY);
    bus.hold(Hook::OpenDevice);
    ASSERT_EQ(CAPTURE_OK, reader.start(log.callback()));
    ASSERT_EQ(CAPTURE_OK, reader.startCapture());
    ASSERT_TRUE(bus.waitHeld(Hook::OpenDevice, KEY));
    HostImage unlimited, timed;
    AsyncCall waitsForEver([&] { return reader.getImage(0, &unlimited.record); }, "getImage");
    AsyncCall waitsLong([&] { return reader.getImage(60000, &timed.record); }, "timed getImage");
    ASSERT_TRUE(waitsForEver.waitUntilBlocked());
    ASSERT_TRUE(waitsLong.waitUntilBlocked());
    EXPECT_FALSE(waitsForEver.finished()) << "the loop still runs: a caller may wait";
    bus.fail(Hook::OpenDevice);
    bus.release(Hook::OpenDevice);
    EXPECT_EQ(CAPTURE_NOT_STARTED, waitsForEver.result());
    EXPECT_EQ(CAPTURE_NOT_STARTED, waitsLong.result());
    EXPECT_LT(waitsLong.elapsed().count(), 30000);
    EXPECT_TRUE(log.events().empty());
}

// ---------------------------------------------------------------------------
// A device whose grabs keep failing

struct FailedGrabCase {
    const char* name;
    bool countedAsEmpty;  // the brand counts a failed grab as an empty sensor
};

class ReaderReopenTest : public ReaderTest, public ::testing::WithParamInterface<FailedGrabCase> {
protected:
    DeviceScript script() const {
        DeviceScript script;
        script.failedGrabIsEmpty = GetParam().countedAsEmpty;
        return script;
    }
};

TEST_P(ReaderReopenTest, GrabsFailingWithoutABreakReopenTheDevice) {
    FakeReader& reader = capturingReader(KEY, script());
    const std::string name = fakeFullName(KEY);
    bus.place(KEY, markedFrame(40));
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name));
    // The device handle dies, as when it is unplugged and plugged back in
    // between two looks of the watch loop.
    const Clock::time_point failedAt = Clock::now();
    bus.fail(Hook::Grab);
    bus.lift(KEY);
    ASSERT_TRUE(bus.waitCount(Hook::OpenDevice, KEY, 2, milliseconds(20000))) << "never reopened";
    const Clock::time_point reopenedAt = Clock::now();
    EXPECT_GE(reopenedAt - failedAt, milliseconds(olm::READER_REOPEN_AFTER_MS)) << "reopened too soon";
    bus.fail(Hook::Grab, 0);
    // Closed before it was opened again.
    const std::vector<HookCall> calls = bus.calls();
    int closes = 0, opens = 0;
    for (const HookCall& call : calls) {
        if (call.hook == Hook::CloseDevice) ++closes;
        if (call.hook == Hook::OpenDevice && ++opens == 2) {
            EXPECT_EQ(1, closes) << "opened again without a close";
        }
    }
    // The placement before the failures ended; capture goes on.
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name));
    bus.place(KEY, markedFrame(60));
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, name, 2));
    EXPECT_EQ((std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_FINGER_PLACED,
                                    EVENT_IMAGE}),
              codes(log, name));
    EXPECT_EQ(markedFrame(60), log.eventsOf(name).back().pixels);
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_OK, reader.getImageSize(&width, &height));
}

TEST_P(ReaderReopenTest, ADeviceThatWillNotReopenReleasesItsCallersAndIsTriedAgainUntilItAnswers) {
    FakeReader& reader = capturingReader(KEY, script());
    const std::string name = fakeFullName(KEY);
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(0, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    bus.fail(Hook::OpenDevice);
    bus.fail(Hook::Grab);
    EXPECT_TRUE(getImage.finishedWithin(milliseconds(20000))) << "still waiting on a dead device";
    EXPECT_EQ(CAPTURE_NOT_STARTED, getImage.result());
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.getImageSize(&width, &height)) << "no device open";
    EXPECT_EQ(CAPTURE_NOT_STARTED, withinDeadline([&] { return reader.getImage(3000, &image.record); }, "getImage"));
    // The open is tried again, at a bounded pace, for as long as it fails.
    ASSERT_TRUE(bus.waitCount(Hook::OpenDevice, KEY, 4, milliseconds(20000))) << "the open was not tried again";
    // The device answers again: capture resumes as before, getImage waits.
    bus.fail(Hook::Grab, 0);
    bus.fail(Hook::OpenDevice, 0);
    ASSERT_TRUE(eventually([&] { return reader.getImageSize(&width, &height) == CAPTURE_OK; }));
    AsyncCall served([&] { return reader.getImage(0, &image.record); }, "getImage");
    waitWaiting(served, KEY);
    bus.place(KEY, markedFrame(70));
    EXPECT_EQ(CAPTURE_OK, served.result());
    EXPECT_EQ(CAPTURE_OK, reader.stop());
}

TEST_P(ReaderReopenTest, GrabsThatFailNowAndThenNeverReopenTheDevice) {
    capturingReader(KEY, script());
    // Every other grab fails: never for long without a break. The counter is
    // shared with the action, which may still run when the test ends.
    auto grabs = std::make_shared<std::atomic<int>>(0);
    FakeBus* fake = &bus;
    bus.setAction(Hook::Grab, [grabs, fake](int) {
        if (grabs->fetch_add(1) % 2 == 0) fake->fail(Hook::Grab, 1);
    });
    const Clock::time_point until = Clock::now() + milliseconds(olm::READER_REOPEN_AFTER_MS + 1000);
    while (Clock::now() < until) waitGrabs(KEY, 10);
    bus.setAction(Hook::Grab, nullptr);
    EXPECT_EQ(1, bus.count(Hook::OpenDevice, KEY));
    EXPECT_EQ(0, bus.count(Hook::CloseDevice, KEY));
}

INSTANTIATE_TEST_SUITE_P(Grabs, ReaderReopenTest,
                         ::testing::Values(FailedGrabCase{"WithoutVerdict", false},
                                           FailedGrabCase{"CountedAsEmpty", true}),
                         [](const ::testing::TestParamInfo<FailedGrabCase>& info) { return info.param.name; });

TEST_F(ReaderTest, AnIdleReaderNeverReopensItsDevice) {
    // Capturing with no finger, and with capture off: every grab succeeds,
    // or there is none.
    FakeReader& reader = capturingReader(KEY);
    const Clock::time_point until = Clock::now() + milliseconds(olm::READER_REOPEN_AFTER_MS + 1000);
    while (Clock::now() < until) waitGrabs(KEY, 10);
    ASSERT_EQ(CAPTURE_OK, reader.stopCapture());
    bus.fail(Hook::Grab);
    std::this_thread::sleep_for(milliseconds(olm::READER_REOPEN_AFTER_MS + 500));
    EXPECT_EQ(1, bus.count(Hook::OpenDevice, KEY));
    EXPECT_EQ(0, bus.count(Hook::CloseDevice, KEY));
}

TEST_F(ReaderTest, StopReleasesAWaitingCallerBeforeTheReaderGoes) {
    FakeReader& reader = capturingReader(KEY);
    HostImage image;
    AsyncCall getImage([&] { return reader.getImage(0, &image.record); }, "getImage");
    waitWaiting(getImage, KEY);
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return reader.stop(); }, "reader stop"));
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
    destroyReader(reader);
}

}  // namespace
}  // namespace olmtest
