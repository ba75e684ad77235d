// The module over the fake brand: its state machine and result codes, the
// registry and name look-up, arrival and removal events and their order, and
// what may happen while host calls, the watch thread and vendor threads meet.
#include <climits>
#include <cstring>
#include <memory>

#include "FakeBrand.h"
#include "FrameworkTestSupport.h"

namespace olmtest {
namespace {

class ModuleTest : public FakeBrandTest {
protected:
    // The result is ignored because many tests have stopped the module already, and stop then
    // answers CAPTURE_NOT_STARTED. The module goes down before the base fixture does, since its
    // threads use the bus and the log until stop returns.
    void TearDown() override {
        withinDeadline([&] { return module.stop(); }, "module stop");
        FakeBrandTest::TearDown();
    }

    void start() { ASSERT_EQ(CAPTURE_OK, module.start(log.callback())); }
    // Attaches a device and waits for its announcement.
    void attach(int key, DeviceScript script = DeviceScript()) {
        bus.attach(key, script);
        const std::string name = std::string(FAKE_MODULE_NAME) +
                                 (script.readerName.empty() ? "FAKE_" + std::to_string(key) : script.readerName);
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name)) << name << " not announced";
    }
    void detach(int key) {
        bus.detach(key);
        ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, fakeFullName(key))) << key << " removal not announced";
    }
    std::string serialOf(const std::string& name) {
        ReaderInfo info{};
        if (module.getReaderInfo(name.c_str(), &info) != CAPTURE_OK) return "(not found)";
        return info.serial;
    }
    // Waits for the device to be open and capture to run on it.
    void startCapture(int key) {
        ASSERT_EQ(CAPTURE_OK, module.startCapture(fakeFullName(key).c_str()));
        ASSERT_TRUE(bus.waitCount(Hook::Grab, key, 1));
    }
    int32_t stopWithinDeadline() {
        return withinDeadline([&] { return module.stop(); }, "module stop");
    }
    // The index of the first recorded hook call matching, or -1.
    static int indexOf(const std::vector<HookCall>& calls, Hook hook, int key = ANY_KEY) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].hook == hook && (key == ANY_KEY || calls[i].key == key)) return int(i);
        return -1;
    }

    FakeCaptureModule module;
};

// ---------------------------------------------------------------------------
// State machine and result codes

TEST_F(ModuleTest, StartAndStopFollowTheirStateMachine) {
    // The calls are stored rather than made while the table is built, so each one runs in the loop
    // below, from the state the step before it left.
    struct Step {
        const char* call;
        std::function<int32_t()> run;
        int32_t expected;
    };
    const std::vector<Step> steps = {
        {"stop before start", [&] { return module.stop(); }, CAPTURE_NOT_STARTED},
        {"start", [&] { return module.start(log.callback()); }, CAPTURE_OK},
        {"start again", [&] { return module.start(log.callback()); }, CAPTURE_ALREADY_STARTED},
        {"stop", [&] { return module.stop(); }, CAPTURE_OK},
        {"stop again", [&] { return module.stop(); }, CAPTURE_NOT_STARTED},
        {"start after stop", [&] { return module.start(log.callback()); }, CAPTURE_OK},
        {"stop after restart", [&] { return module.stop(); }, CAPTURE_OK},
    };
    for (const Step& step : steps) EXPECT_EQ(step.expected, step.run()) << step.call;
    // Three starts are tried but one is refused as already started, so the library opens twice.
    // The two refused stops likewise add nothing to the closings.
    EXPECT_EQ(2, bus.count(Hook::OpenVendor));
    EXPECT_EQ(2, bus.count(Hook::CloseVendor));
    EXPECT_EQ(2, bus.count(Hook::PrepareWatch)) << "one watch thread per start";
    EXPECT_STREQ("Fake ", module.getName());
}

TEST_F(ModuleTest, AVendorLibraryThatWillNotOpenLeavesTheModuleStopped) {
    bus.attach(1);
    // The count of 1 makes only the next opening fail, so the later start in this test succeeds
    // without resetting anything.
    bus.fail(Hook::OpenVendor, 1);
    EXPECT_EQ(CAPTURE_ERROR, module.start(log.callback()));
    // A failed start must leave nothing half started: stop sees a module that never ran.
    EXPECT_EQ(CAPTURE_NOT_STARTED, module.stop());
    EXPECT_EQ(0, bus.count(Hook::PrepareWatch)) << "no watch thread";
    // Closing pairs with a successful opening only. Where the library did open and a later step of
    // start fails, it has to be closed.
    EXPECT_EQ(0, bus.count(Hook::CloseVendor));
    // Started afresh, it works.
    start();
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1"));
}

TEST_F(ModuleTest, NameTakingCallsBeforeTheFirstStartFindNoReader) {
    // The device is present on the bus, but no watch thread has listed it, so the registry is
    // empty. The module has no separate answer for being stopped: the look-up simply fails.
    bus.attach(1);
    const char* name = "Fake FAKE_1";
    HostImage image;
    ReaderInfo info{};
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.startCapture(name));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.stopCapture(name));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getImage(name, 10, &image.record));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.reservedA(name, 0));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.reservedB(name, 0));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getReaderInfo(name, &info));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getImageSize(name, &width, &height));
}

TEST_F(ModuleTest, CallsAreForwardedToTheReaderAndReturnItsResult) {
    start();
    attach(1);
    const char* name = "Fake FAKE_1";
    HostImage image;
    // A reader was found but its capture has not begun, so the code must be the reader's own. A
    // failed look-up would give CAPTURE_READER_NOT_FOUND.
    EXPECT_EQ(CAPTURE_NOT_STARTED, module.getImage(name, 10, &image.record)) << "the reader's answer, not -25";
    // Zero, a negative value and the largest one get the same answer, so the argument plays no
    // part in it. An unknown name is still reported before the reader could answer.
    for (intptr_t value : {intptr_t(0), intptr_t(-1), INTPTR_MAX}) {
        EXPECT_EQ(CAPTURE_NOT_SUPPORTED, module.reservedA(name, value));
        EXPECT_EQ(CAPTURE_NOT_SUPPORTED, module.reservedB(name, value));
        EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.reservedA("Fake FAKE_9", value));
        EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.reservedB("Fake FAKE_9", value));
    }
    int32_t width = 0, height = 0;
    // The arrival can be announced before the reader's thread has opened the device, and there is
    // no image size until then, hence the polling.
    ASSERT_TRUE(eventually([&] { return module.getImageSize(name, &width, &height) == CAPTURE_OK; }));
    EXPECT_EQ(FRAME_WIDTH, width);
    EXPECT_EQ(FRAME_HEIGHT, height);
    EXPECT_EQ(CAPTURE_OK, module.startCapture(name));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, module.startCapture(name));
    // No finger was placed, so the 20 ms run out. With a null record the same wait gives
    // CAPTURE_ERROR instead.
    EXPECT_EQ(CAPTURE_TIMEOUT, module.getImage(name, 20, &image.record));
    EXPECT_EQ(CAPTURE_ERROR, module.getImage(name, 20, nullptr));
    EXPECT_EQ(CAPTURE_OK, module.stopCapture(name));
    // Shows that stopCapture went through to the brand's own hook, once.
    EXPECT_EQ(1, bus.count(Hook::StopCaptureExtra, 1));
    ReaderInfo info{};
    ASSERT_EQ(CAPTURE_OK, module.getReaderInfo(name, &info));
    EXPECT_STREQ(name, info.name);
    EXPECT_STREQ(FAKE_VENDOR, info.vendor);
}

// ---------------------------------------------------------------------------
// Name look-up

struct LookUpCase {
    const char* fullName;
    const char* serial;  // of the reader found, or "(not found)"
};

// Each case gets a fresh module, so no look-up depends on the one before it.
class ModuleLookUpTest : public ModuleTest, public ::testing::WithParamInterface<LookUpCase> {};

// The text up to and including the first blank is dropped unchecked and the rest must equal a
// reader's name exactly. "Fake  FAKE_1" leaves " FAKE_1" with its leading blank and fails; "Fake A
// B" leaves "A B" and finds key 2, while "Fake A" leaves "A" and finds nothing.
TEST_P(ModuleLookUpTest, ComparesEverythingAfterTheFirstBlankWithTheReaderNames) {
    start();
    attach(1);
    DeviceScript spaced;
    // A blank inside the reader's name tells cutting at the first blank from cutting at the last,
    // which would leave only "B".
    spaced.readerName = "A B";
    attach(2, spaced);
    EXPECT_EQ(GetParam().serial, serialOf(GetParam().fullName)) << '"' << GetParam().fullName << '"';
}

INSTANTIATE_TEST_SUITE_P(Names, ModuleLookUpTest,
                         ::testing::Values(LookUpCase{"Fake FAKE_1", "1"}, LookUpCase{"x FAKE_1", "1"},  // any prefix
                                           LookUpCase{"Nitgen FAKE_1", "1"},     // another brand's
                                           LookUpCase{" FAKE_1", "1"},           // an empty one
                                           LookUpCase{"FAKE_1", "(not found)"},  // no blank
                                           LookUpCase{"Fake ", "(not found)"},   // nothing after it
                                           LookUpCase{"", "(not found)"},
                                           LookUpCase{"Fake  FAKE_1", "(not found)"},  // the second blank counts
                                           LookUpCase{"Fake FAKE_1 ", "(not found)"},
                                           LookUpCase{"Fake fake_1", "(not found)"},  // case-sensitive
                                           LookUpCase{"Fake FAKE_", "(not found)"},   // whole text
                                           LookUpCase{"Fake FAKE_10", "(not found)"},
                                           LookUpCase{"Fake A B", "2"},  // blanks after the first are compared
                                           LookUpCase{"Fake A", "(not found)"}));

TEST_F(ModuleTest, ANullNameFindsNoReader) {
    start();
    // With a reader registered, the refusals below come from the null name and not from an empty
    // registry.
    attach(1);
    ReaderInfo info{};
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getReaderInfo(nullptr, &info));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.startCapture(nullptr));
}

TEST_F(ModuleTest, OfTwoReadersWithOneNameTheSmallerKeyWins) {
    DeviceScript twin;
    twin.readerName = "TWIN_0";
    start();
    // The larger key is attached first, so a look-up that preferred the earlier attachment would
    // tend to pick 7 and fail the check for 3.
    bus.attach(7, twin);
    bus.attach(3, twin);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake TWIN_0", 2));
    EXPECT_EQ("3", serialOf("Fake TWIN_0"));
    // This puts key 3 into capture. The same call again is refused only if it reaches that reader;
    // its twin on key 7 would answer CAPTURE_OK.
    EXPECT_EQ(CAPTURE_OK, module.startCapture("Fake TWIN_0"));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, module.startCapture("Fake TWIN_0")) << "always the same reader";
    bus.detach(3);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Fake TWIN_0"));
    // Both readers share one name, so the removal event cannot say which of them left. The serial
    // can: 7 is the one that remains.
    EXPECT_EQ("7", serialOf("Fake TWIN_0"));
}

// ---------------------------------------------------------------------------
// Arrival and removal

TEST_F(ModuleTest, ArrivalIsAnnouncedOnTheWatchThreadOnceTheReaderRuns) {
    // prepared starts at -1, a value no count can have, so it doubles as the sign that the event
    // hook has not finished yet.
    struct Seen {
        int32_t infoResult = 1;
        int prepared = -1;
        std::string infoName;
    };
    Seen seen;
    std::mutex seenMutex;  // guards seen against the watch thread
    log.onEvent([&](const Event& event) {
        if (event.code != EVENT_READER_ADDED) return;
        ReaderInfo info{};
        // The module is called before seenMutex is taken, so the test's lock is never held across
        // a call into the code under test.
        const int32_t result = module.getReaderInfo(event.name.c_str(), &info);
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.infoResult = result;
        seen.infoName = result == CAPTURE_OK ? info.name : "";
        seen.prepared = bus.count(Hook::PrepareStart, 1);
    });
    start();
    attach(1);
    // The hook runs after the event is recorded: wait for it to finish.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.prepared != -1;
    }));
    // The hook refers to locals of this test, and the module runs on until TearDown. It is cleared
    // so that no later event reaches them.
    log.onEvent(nullptr);
    const Event added = log.events().front();
    EXPECT_EQ(EVENT_READER_ADDED, added.code);
    EXPECT_EQ("Fake FAKE_1", added.name);
    EXPECT_TRUE(added.dataNull);
    EXPECT_EQ(0, added.zero);
    // Device listings run on the watch thread, so the thread recorded for Scan identifies it.
    EXPECT_EQ(bus.threadOf(Hook::Scan), added.thread);
    EXPECT_NE(std::this_thread::get_id(), added.thread);
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(CAPTURE_OK, seen.infoResult) << "the announced reader is found from inside the event";
    EXPECT_EQ("Fake FAKE_1", seen.infoName);
    EXPECT_EQ(1, seen.prepared) << "announced before it was started";
}

TEST_F(ModuleTest, RemovalIsAnnouncedWithTheSameNameOnceTheReaderHasStopped) {
    struct Seen {
        int32_t infoResult = 1;
        int destroyed = -1;
        int closed = -1;
        std::string texts;
    };
    Seen seen;
    std::mutex seenMutex;  // guards seen against the watch thread
    ReaderInfo lent{};     // the texts the host got while the reader was there
    log.onEvent([&](const Event& event) {
        if (event.code != EVENT_READER_REMOVED) return;
        ReaderInfo info{};
        const int32_t result = module.getReaderInfo(event.name.c_str(), &info);
        // Still the reader's: they stay valid until this event is delivered.
        const std::string texts =
            std::string(lent.name) + "|" + lent.description + "|" + lent.vendor + "|" + lent.model + "|" + lent.serial;
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.infoResult = result;
        seen.destroyed = bus.count(Hook::ReaderDestroyed, 1);
        seen.closed = bus.count(Hook::CloseDevice, 1);
        seen.texts = texts;
    });
    start();
    attach(1);
    ASSERT_EQ(CAPTURE_OK, module.getReaderInfo("Fake FAKE_1", &lent));
    detach(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.destroyed != -1;
    }));
    log.onEvent(nullptr);
    const std::vector<Event> events = log.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(EVENT_READER_REMOVED, events[1].code);
    EXPECT_EQ(events[0].name, events[1].name);
    EXPECT_TRUE(events[1].dataNull);
    EXPECT_EQ(bus.threadOf(Hook::Scan), events[1].thread);
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        EXPECT_EQ(CAPTURE_READER_NOT_FOUND, seen.infoResult) << "still found by name";
        EXPECT_EQ(0, seen.destroyed) << "destroyed before its removal was announced";
        EXPECT_EQ(1, seen.closed) << "announced before its device was closed";
        EXPECT_EQ(std::string("Fake FAKE_1|") + FAKE_DESCRIPTION + "|" + FAKE_VENDOR + "|" + FAKE_MODEL + "|1",
                  seen.texts);
    }
    EXPECT_TRUE(bus.waitCount(Hook::ReaderDestroyed, 1, 1)) << "not destroyed once announced";
    HostImage image;
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.startCapture("Fake FAKE_1"));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getImage("Fake FAKE_1", 10, &image.record));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getImageSize("Fake FAKE_1", &width, &height));
}

TEST_F(ModuleTest, AReaderLivesThroughArrivalCaptureAndRemovalInThatOrder) {
    start();
    attach(4);
    startCapture(4);
    bus.place(4, fingerFrame());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_4"));
    bus.lift(4);
    // The lift must be noticed before the next placement. Otherwise the capture loop could take
    // both placements for one and the expected sequence would be shorter.
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_4"));
    bus.place(4, fingerFrame());  // still on the sensor when the device goes
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_4", 2));
    detach(4);
    // The placement ends with its reader, before the reader is announced gone.
    EXPECT_EQ((std::vector<int32_t>{EVENT_READER_ADDED, EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED,
                                    EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED, EVENT_READER_REMOVED}),
              codes(log, "Fake FAKE_4"));
    const std::vector<Event> events = log.events();
    for (const Event& event : events) {
        // Arrival and removal are left out because the watch thread sends them, while the finger
        // events come from the reader's own capture thread.
        if (event.code == EVENT_READER_ADDED || event.code == EVENT_READER_REMOVED) continue;
        EXPECT_EQ(bus.threadOf(Hook::Grab, 4), event.thread) << "finger events on the capture thread";
    }
}

TEST_F(ModuleTest, StopStopsTheReadersInKeyOrderThenClosesTheVendorLibrary) {
    start();
    // Attached and started as 3, 1, 2, so closing in the order 1, 2, 3 can only come from sorting
    // by key, not from the order of arrival or of capture.
    for (int key : {3, 1, 2}) attach(key);
    for (int key : {3, 1, 2}) startCapture(key);
    // Drops the arrival events, so that anything in the log afterwards was sent during stop.
    log.clear();
    ASSERT_EQ(CAPTURE_OK, stopWithinDeadline());
    const std::vector<HookCall> calls = bus.calls();
    const int close1 = indexOf(calls, Hook::CloseDevice, 1);
    const int close2 = indexOf(calls, Hook::CloseDevice, 2);
    const int close3 = indexOf(calls, Hook::CloseDevice, 3);
    const int vendor = indexOf(calls, Hook::CloseVendor);
    // An absent call has index -1, which would pass the first comparison. With this one known to
    // be recorded, the chain of comparisons below proves the other three are too.
    ASSERT_GE(close1, 0);
    EXPECT_LT(close1, close2);
    EXPECT_LT(close2, close3);
    EXPECT_LT(close3, vendor) << "the vendor library went down under a running reader";
    EXPECT_EQ(3, bus.count(Hook::ReaderDestroyed));
    EXPECT_TRUE(log.events().empty()) << "stop announces nothing";
    ReaderInfo info{};
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, module.getReaderInfo("Fake FAKE_1", &info));
}

TEST_F(ModuleTest, AStoppedModuleAnnouncesAttachedDevicesAgainWhenRestarted) {
    start();
    attach(1);
    attach(2);
    ASSERT_EQ(CAPTURE_OK, stopWithinDeadline());
    start();
    // The first arrival is still in the log, so a count of 2 is needed to see the new one. A
    // successful stop emptied the registry, which is why the device counts as new.
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1", 2));
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_2", 2));
}

TEST_F(ModuleTest, AFailedShutDownKeepsTheStoppedReadersRegistered) {
    start();
    attach(1);
    // Only the first closing fails, so the second stop in this test can finish the clean-up.
    bus.fail(Hook::CloseVendor, 1);
    EXPECT_EQ(CAPTURE_ERROR, stopWithinDeadline());
    EXPECT_EQ(1, bus.count(Hook::CloseDevice, 1)) << "the reader was stopped";
    EXPECT_EQ(0, bus.count(Hook::ReaderDestroyed, 1)) << "... but not destroyed";
    EXPECT_EQ("1", serialOf("Fake FAKE_1"));
    // The failed stop still counts as a stop: repeating it does not try the closing again, and the
    // host has to start the module first.
    EXPECT_EQ(CAPTURE_NOT_STARTED, module.stop());

    // Started again, the old reader is neither announced again nor restarted.
    start();
    const int scans = bus.count(Hook::Scan);
    // Three more listings give the watch thread ample chance to treat the device as new, which
    // makes the unchanged counts below meaningful.
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, scans + 3));
    EXPECT_EQ(1u, log.count(EVENT_READER_ADDED, "Fake FAKE_1"));
    EXPECT_EQ(1, bus.count(Hook::PrepareStart, 1));
    EXPECT_EQ(1, bus.count(Hook::ReaderBuilt, 1));
    // This closing succeeds, so the reader kept from the first run is destroyed at last and its
    // name is withdrawn.
    ASSERT_EQ(CAPTURE_OK, stopWithinDeadline());
    EXPECT_EQ(1, bus.count(Hook::ReaderDestroyed, 1));
    EXPECT_EQ("(not found)", serialOf("Fake FAKE_1"));
}

TEST_F(ModuleTest, AFailedListingPausesTheWatchLoopWithoutEndingIt) {
    start();
    attach(1);
    attach(2);
    bus.fail(Hook::Scan);
    const int firstFailure = bus.count(Hook::Scan) + 1;
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, firstFailure));
    // While the listing fails, nothing arrives and nothing leaves.
    bus.detach(2);
    bus.attach(3);
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, firstFailure + 4)) << "the watch loop ended";
    EXPECT_EQ(0u, log.count(EVENT_READER_REMOVED, "Fake FAKE_2"));
    EXPECT_EQ(0u, log.count(EVENT_READER_ADDED, "Fake FAKE_3"));
    // The pauses grow: after the n-th failed listing in a row the next one
    // comes no sooner than 5 ms times 2^(n-1), where the brand's pace lists
    // every 5 ms. The gaps are taken between the listings' own entries, so a
    // slower machine only widens them. (firstFailure may be one late, if a
    // pass failed before it was read; the real pauses are then longer.)
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, firstFailure + 7)) << "the watch loop ended";
    std::vector<Clock::time_point> listed;
    for (const HookCall& call : bus.calls())
        if (call.hook == Hook::Scan) listed.push_back(call.at);
    int pauseMs = FAKE_WATCH_PASS_MS;
    for (int n = 1; n <= 7; ++n, pauseMs *= 2) {
        const Clock::duration gap = listed[size_t(firstFailure + n - 1)] - listed[size_t(firstFailure + n - 2)];
        EXPECT_GE(std::chrono::duration_cast<milliseconds>(gap).count(), pauseMs)
            << "failed listings were repeated at the brand's pace (after failure " << n << ")";
    }
    // The reader already there still captures.
    startCapture(1);
    bus.place(1, fingerFrame());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));

    // Healed: the next pass catches up, and the brand's pace is back.
    bus.fail(Hook::Scan, 0);
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Fake FAKE_2"));
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_3"));
    const int healed = bus.count(Hook::Scan);
    EXPECT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, healed + 50)) << "the pace stayed slow after a success";
    EXPECT_EQ(0u, log.count(EVENT_READER_REMOVED, "Fake FAKE_1"));
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
}

TEST_F(ModuleTest, ASingleFailedListingCostsOnePause) {
    start();
    attach(1);
    bus.fail(Hook::Scan, 1);
    const int failed = bus.count(Hook::Scan) + 1;
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, failed));
    attach(2);
    // Counts on from the failed pass, so the loop must have resumed regular listings after its one
    // pause.
    EXPECT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, failed + 20));
    bus.detach(1);
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Fake FAKE_1"));
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
}

// A reader that cannot capture, because its start failed or its device
// would not open, stays registered (it is not created again while its device
// is there), and its getImage answers CAPTURE_NOT_STARTED at once: a host
// loop of "time-out, try again" would otherwise spin or hang on it.
struct DeadReaderCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    Hook failing;
};

class ModuleDeadReaderTest : public ModuleTest, public ::testing::WithParamInterface<DeadReaderCase> {};

TEST_P(ModuleDeadReaderTest, StaysRegisteredAndTurnsCallersAwayAtOnce) {
    // A start fails once and for good; an open keeps failing while it is
    // tried again.
    const bool open = GetParam().failing == Hook::OpenDevice;
    bus.fail(GetParam().failing, open ? -1 : 1);
    start();
    attach(1);
    EXPECT_EQ("1", serialOf("Fake FAKE_1"));
    ASSERT_EQ(CAPTURE_OK, module.startCapture("Fake FAKE_1"));
    if (open) {
        ASSERT_TRUE(bus.waitCount(Hook::OpenDevice, 1, 2));
    }
    int32_t width = 0, height = 0;
    EXPECT_EQ(CAPTURE_NOT_STARTED, module.getImageSize("Fake FAKE_1", &width, &height)) << "no open device";
    HostImage image;
    for (int32_t timeoutMs : {0, -1, 3000}) {
        AsyncCall getImage([&] { return module.getImage("Fake FAKE_1", timeoutMs, &image.record); }, "getImage");
        EXPECT_EQ(CAPTURE_NOT_STARTED, getImage.result()) << timeoutMs;
        EXPECT_LT(getImage.elapsed().count(), 1000) << timeoutMs;
    }
    const int scans = bus.count(Hook::Scan);
    ASSERT_TRUE(bus.waitCount(Hook::Scan, ANY_KEY, scans + 3));
    EXPECT_EQ(1, bus.count(Hook::ReaderBuilt, 1)) << "made again while its device stays";
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
}

INSTANTIATE_TEST_SUITE_P(Failures, ModuleDeadReaderTest,
                         ::testing::Values(DeadReaderCase{"StartFails", Hook::PrepareStart},
                                           DeadReaderCase{"OpenFails", Hook::OpenDevice}),
                         [](const ::testing::TestParamInfo<DeadReaderCase>& info) { return info.param.name; });

TEST_F(ModuleTest, AVendorNotificationRemovesTheReaderOnTheVendorThread) {
#if defined(_WIN32)
    // The fake device DLL and this program each link their own copy of the
    // thread library, which number the same thread differently.
    GTEST_SKIP() << "thread identities are not comparable across DLLs here";
#endif
    DeviceScript notified;
    notified.removalByNotification = true;
    start();
    attach(5, notified);
    bus.detach(5);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Fake FAKE_5"));
    const Event removed = log.events().back();
    EXPECT_EQ(EVENT_READER_REMOVED, removed.code);
    // The removal runs wholly on the thread that brought the vendor's notification, without being
    // handed to the watch thread, so the host can be called from a thread it has not met before.
    EXPECT_EQ(bus.threadOf(Hook::VendorNotification, 5), removed.thread);
    EXPECT_NE(bus.threadOf(Hook::Scan), removed.thread);
    EXPECT_TRUE(bus.waitCount(Hook::ReaderDestroyed, 5, 1));
    EXPECT_EQ("(not found)", serialOf("Fake FAKE_5"));
}

// ---------------------------------------------------------------------------
// Stop from inside the plug-in's own events

struct InsideEventCase {
    const char* name;
    int32_t event;      // the event whose callback calls stop and start
    bool notification;  // the reader's removal comes by vendor notification
};

class ModuleInsideEventTest : public ModuleTest, public ::testing::WithParamInterface<InsideEventCase> {};

TEST_P(ModuleInsideEventTest, StopAndStartAreRefusedAndChangeNothing) {
    // Each case runs the same life from arrival to removal, so all the events occur; the parameter
    // only selects the one from which stop and start are called.
    const InsideEventCase& which = GetParam();
    std::mutex resultsMutex;  // guards the results against the plug-in's thread
    std::vector<std::pair<int32_t, int32_t>> results;
    log.onEvent([&](const Event& event) {
        if (event.code != which.event) return;
        // stop has to wait for the plug-in's threads to end, and a thread cannot wait for itself,
        // so it is refused with a code of its own. start gets the ordinary answer of a running
        // module.
        const int32_t stop = module.stop();
        const int32_t start = module.start(log.callback());
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.emplace_back(stop, start);
    });
    DeviceScript script;
    script.removalByNotification = which.notification;
    start();
    attach(1, script);
    startCapture(1);
    bus.place(1, fingerFrame());
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    bus.lift(1);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, "Fake FAKE_1"));
    detach(1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(resultsMutex);
        return !results.empty();
    }));
    log.onEvent(nullptr);
    {
        std::lock_guard<std::mutex> lock(resultsMutex);
        // One placement and one lift make each kind of event occur once for this reader, so the
        // hook must have acted exactly once.
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(CAPTURE_WRONG_THREAD, results[0].first);
        EXPECT_EQ(CAPTURE_ALREADY_STARTED, results[0].second);
    }
    // Nothing changed: still started, and still watching for devices.
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, module.start(log.callback()));
    EXPECT_EQ(1, bus.count(Hook::OpenVendor));
    // A new arrival can be announced only if the watch thread survived the refused stop.
    attach(2);
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
}

INSTANTIATE_TEST_SUITE_P(Events, ModuleInsideEventTest,
                         ::testing::Values(InsideEventCase{"ReaderAdded", EVENT_READER_ADDED, false},
                                           InsideEventCase{"FingerPlaced", EVENT_FINGER_PLACED, false},
                                           InsideEventCase{"Image", EVENT_IMAGE, false},
                                           InsideEventCase{"FingerRemoved", EVENT_FINGER_REMOVED, false},
                                           InsideEventCase{"ReaderRemovedByScan", EVENT_READER_REMOVED, false},
                                           InsideEventCase{"ReaderRemovedByNotification", EVENT_READER_REMOVED, true}),
                         [](const ::testing::TestParamInfo<InsideEventCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Host calls, the watch thread and vendor threads at once

TEST_F(ModuleTest, AGetImageWaitingWhenItsDeviceGoesIsReleasedBeforeTheReaderIsDestroyed) {
    start();
    attach(1);
    startCapture(1);
    HostImage image;
    // A time-out of 0 waits without limit, so only the removal of the device can end this call.
    AsyncCall getImage([&] { return module.getImage("Fake FAKE_1", 0, &image.record); }, "getImage");
    // The call must really be waiting inside the reader before the device goes. Otherwise the
    // look-up might fail first and give CAPTURE_READER_NOT_FOUND.
    waitWaiting(getImage, 1);
    detach(1);
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
    EXPECT_TRUE(bus.waitCount(Hook::ReaderDestroyed, 1, 1));
}

TEST_F(ModuleTest, AGetImageWaitingWhenTheModuleStopsIsReleased) {
    start();
    attach(1);
    startCapture(1);
    HostImage image;
    AsyncCall getImage([&] { return module.getImage("Fake FAKE_1", 0, &image.record); }, "getImage");
    waitWaiting(getImage, 1);
    // stop has to release the waiting caller before it can destroy the reader that caller is
    // inside; if it did not, one of the two calls would never return.
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
    EXPECT_EQ(CAPTURE_TIMEOUT, getImage.result());
}

TEST_F(ModuleTest, AReaderIsDestroyedOnlyOnceNoHostCallIsInsideIt) {
    start();
    attach(1);
    attach(2);
    startCapture(1);
    // Blocks the host's stopCapture while it is inside the reader, which keeps the reader in use
    // for as long as the test needs.
    bus.hold(Hook::StopCaptureExtra);
    AsyncCall inside([&] { return module.stopCapture("Fake FAKE_1"); }, "stopCapture");
    ASSERT_TRUE(bus.waitHeld(Hook::StopCaptureExtra, 1));
    // The detach helper would wait here for an announcement that cannot come before the hold is
    // released.
    bus.detach(1);
    // The removal has stopped the reader and hidden it, and now waits.
    ASSERT_TRUE(eventually([&] { return serialOf("Fake FAKE_1") == "(not found)"; }));
    EXPECT_EQ(0, bus.count(Hook::ReaderDestroyed, 1)) << "destroyed under a host call";
    EXPECT_EQ(0u, log.count(EVENT_READER_REMOVED, "Fake FAKE_1"));
    // The registry is not locked meanwhile: other readers answer at once.
    EXPECT_EQ("2", serialOf("Fake FAKE_2"));
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return module.startCapture("Fake FAKE_2"); }, "startCapture"));
    bus.release(Hook::StopCaptureExtra);
    // The host call ends normally although its reader was withdrawn from the registry while it
    // ran.
    EXPECT_EQ(CAPTURE_OK, inside.result());
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Fake FAKE_1"));
    EXPECT_TRUE(bus.waitCount(Hook::ReaderDestroyed, 1, 1));
}

TEST_F(ModuleTest, StopLeavesNoReaderRunningThatTheWatchThreadRegistersMeanwhile) {
    start();
    attach(1);
    bus.hold(Hook::Scan);
    ASSERT_TRUE(bus.waitHeld(Hook::Scan));
    bus.attach(2);  // found by the scan that is held
    AsyncCall stop([&] { return module.stop(); }, "module stop");
    // Lets stop get as far as it can before the scan goes on: it has retired
    // reader 1 (its loop closed the device) and then blocks joining the watch
    // thread. The checks below hold whatever the timing.
    ASSERT_TRUE(bus.waitCount(Hook::CloseDevice, 1, 1));
    ASSERT_TRUE(stop.waitUntilBlocked());
    bus.release(Hook::Scan);
    ASSERT_EQ(CAPTURE_OK, stop.result());
    const std::vector<HookCall> calls = bus.calls();
    EXPECT_EQ(bus.count(Hook::ReaderBuilt), bus.count(Hook::ReaderDestroyed)) << "a reader outlived stop";
    EXPECT_EQ(bus.count(Hook::PrepareStart), bus.count(Hook::CloseDevice)) << "a capture loop outlived stop";
    const int vendor = indexOf(calls, Hook::CloseVendor);
    for (size_t i = size_t(vendor) + 1; i < calls.size(); ++i)
        EXPECT_EQ(Hook::ReaderDestroyed, calls[i].hook)
            << "after the vendor library closed: " << hookName(calls[i].hook);
    // Whatever was started was announced, and stopped before stop returned.
    EXPECT_EQ(log.count(EVENT_READER_ADDED, "Fake FAKE_2"), size_t(bus.count(Hook::PrepareStart, 2)));
}

TEST_F(ModuleTest, AHostWaitingForAFingerInsideTheArrivalEventCanStillStopTheModule) {
    // The readers are stopped, releasing such a caller, before the watch
    // thread that makes the arrival call is joined.
    std::atomic<int32_t> waited{1};
    HostImage image;
    log.onEvent([&](const Event& event) {
        if (event.code != EVENT_READER_ADDED) return;
        module.startCapture(event.name.c_str());
        // This blocks the watch thread inside the host's own callback. If stop joined that thread
        // before stopping the readers, neither would ever finish.
        waited = module.getImage(event.name.c_str(), 0, &image.record);
    });
    start();
    bus.attach(1);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1"));
    // Repeated grabs show that the startCapture made inside the event has taken effect, so stop
    // meets a reader that is capturing.
    waitGrabs(1, 3);
    EXPECT_EQ(CAPTURE_OK, stopWithinDeadline());
    // stop has joined the watch thread by now, so the event hook has returned and its result is
    // stored.
    EXPECT_EQ(CAPTURE_TIMEOUT, waited.load());
    log.onEvent(nullptr);
}

TEST_F(ModuleTest, StopWaitsForARemovalThatTheVendorReportsWhileItClosesTheLibrary) {
    // The vendor library reports the device gone while it is being shut
    // down; that removal waits for a host call still inside the reader. stop
    // must let the removal finish instead of emptying the registry under it.
    DeviceScript notified;
    notified.removalByNotification = true;
    start();
    attach(1, notified);
    bus.hold(Hook::StopCaptureExtra);
    AsyncCall inside([&] { return module.stopCapture("Fake FAKE_1"); }, "stopCapture");
    ASSERT_TRUE(bus.waitHeld(Hook::StopCaptureExtra, 1));
    bus.setAction(Hook::CloseVendor, [&](int) {
        bus.detach(1);
        // The removal has begun and waits for the host call to leave.
        eventually([&] { return serialOf("Fake FAKE_1") == "(not found)"; });
        bus.release(Hook::StopCaptureExtra);
    });
    // A stop from inside that removal, which comes while the host's own stop
    // runs, is refused as from any event.
    std::atomic<int32_t> stopInside{1};
    log.onEvent([&](const Event& event) {
        if (event.code == EVENT_READER_REMOVED) stopInside = module.stop();
    });
    size_t removedWhenStopReturned = 0;
    AsyncCall stop(
        [&] {
            const int32_t result = module.stop();
            removedWhenStopReturned = log.count(EVENT_READER_REMOVED, "Fake FAKE_1");
            return result;
        },
        "module stop");
    EXPECT_EQ(CAPTURE_OK, stop.result());
    EXPECT_EQ(CAPTURE_OK, inside.result());
    EXPECT_EQ(1u, removedWhenStopReturned) << "a removal was still running in the module";
    EXPECT_EQ(CAPTURE_WRONG_THREAD, stopInside.load());
    log.onEvent(nullptr);
    bus.joinVendorThreads();
    EXPECT_EQ(1, bus.count(Hook::ReaderDestroyed, 1));
    EXPECT_EQ(1u, log.count(EVENT_READER_REMOVED, "Fake FAKE_1"));
}

TEST_F(ModuleTest, HostCallsMeetArrivalsAndRemovalsSafely) {
    // Host threads call by name while devices come and go, removed by the
    // scan or by vendor notification. The sanitizer builds see the races.
    start();
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 3; ++h) {
        hosts.emplace_back([&, h] {
            HostImage image;
            ReaderInfo info{};
            int32_t width = 0, height = 0;
            for (int i = 0; !done.load(); ++i) {
                const std::string name = fakeFullName((i + h) % 4);
                const int32_t results[] = {
                    module.getReaderInfo(name.c_str(), &info), module.getImageSize(name.c_str(), &width, &height),
                    module.startCapture(name.c_str()),         module.getImage(name.c_str(), 1, &image.record),
                    module.reservedA(name.c_str(), 0),         module.stopCapture(name.c_str()),
                };
                for (int32_t result : results) {
                    if (result != CAPTURE_OK && result != CAPTURE_READER_NOT_FOUND && result != CAPTURE_NOT_STARTED &&
                        result != CAPTURE_ALREADY_STARTED && result != CAPTURE_TIMEOUT &&
                        result != CAPTURE_NOT_SUPPORTED)
                        ++unexpected;
                }
            }
        });
    }
    for (int round = 0; round < 8; ++round) {
        for (int key = 0; key < 4; ++key) {
            DeviceScript script;
            script.removalByNotification = key % 2 == 1;
            bus.attach(key, script);
        }
        for (int key = 0; key < 4; ++key)
            ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, fakeFullName(key), size_t(round + 1)));
        for (int key = 0; key < 4; ++key) bus.detach(key);
        for (int key = 0; key < 4; ++key)
            ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, fakeFullName(key), size_t(round + 1)));
    }
    done = true;
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_TRUE(eventually([&] { return bus.count(Hook::ReaderBuilt) == bus.count(Hook::ReaderDestroyed); }));
}

}  // namespace
}  // namespace olmtest
