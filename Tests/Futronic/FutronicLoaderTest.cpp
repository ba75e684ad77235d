// The Futronic loader (PDLL and FutronicInter), linked into this program, on
// the built simulated scanner library: the use count and file name rules,
// where the library file is looked up, the defaults, resolution of missing
// functions, concurrent first calls, and the simulated library's functions
// as the plug-in calls them.
#include <gtest/gtest.h>
#include <olm/platform/Platform.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FutronicTestSupport.h"
#include "FutronicVendor.h"

namespace {

using futronictest::Control;
using futronictest::testLibraryPath;
using olm::futronic::FutronicInter;

// The fixture's control and the loaders under test open this same file, so both reach one copy of
// the library in the process. That is why scanners attached through the control show up in a
// loader's calls, and why the control can count those calls.
const std::string kSimulatorPath = olmtest::pluginPath(futronictest::kSimulatorFile);
// A second simulated library, without ftrScanGetInterfaces. Its state is separate from the first
// one's, so a test that attaches scanners to it needs a Control of its own on this path.
const std::string kMissingPath = testLibraryPath(futronictest::kMissingSimulatorFile);

// Resets the simulator on both sides of each test. The tests compare exact call counts and attach
// fixed interface numbers, and attaching an occupied interface is refused, so leftovers from an
// earlier test would make them fail.
class FutronicLoader : public ::testing::Test {
protected:
    // Held open by the test, so the state survives the loader's unloads.
    Control simulator{kSimulatorPath};

    void SetUp() override { simulator.reset(); }
    void TearDown() override { simulator.reset(); }
};

// load() returns true only for the call that opens the library, but it raises the use count in any
// case, so every load() needs its unload(), also a failed one. The count runs 0, 1 (no name), 0, 1
// (opened), 2 (already loaded), 1, 0.
TEST_F(FutronicLoader, LoadOnlyOpensOnTheFirstUseAndUnloadReleasesOnTheLast) {
    FutronicInter loader;
    EXPECT_FALSE(loader.load()) << "no file name yet";
    EXPECT_EQ(loader.useCount(), 1);
    // Takes back the count of the failed load, so that the load after setFileName is a first use
    // again.
    loader.unload();
    EXPECT_EQ(loader.useCount(), 0);

    loader.setFileName(kSimulatorPath.c_str());
    ASSERT_TRUE(loader.load());
    EXPECT_FALSE(loader.load()) << "already loaded";
    EXPECT_TRUE(loader.loaded());
    EXPECT_EQ(loader.useCount(), 2);

    loader.unload();
    EXPECT_TRUE(loader.loaded());
    EXPECT_EQ(loader.useCount(), 1);
    loader.unload();
    EXPECT_FALSE(loader.loaded());
    EXPECT_EQ(loader.useCount(), 0);
    EXPECT_EQ(loader.fileName(), nullptr) << "the last unload frees the file name";

    loader.unload();
    EXPECT_EQ(loader.useCount(), 0) << "unload at 0 changes nothing";

    EXPECT_FALSE(loader.load()) << "the name went with the last unload";
    // The load without a name counted as well; the count has to be back at 0 before the next
    // attempt can open the library.
    loader.unload();
    loader.setFileName(kSimulatorPath.c_str());
    EXPECT_TRUE(loader.load());
}

TEST_F(FutronicLoader, FileNameIsAPrivateCopyKeptWhileLoaded) {
    FutronicInter loader;
    std::string name = kSimulatorPath;
    loader.setFileName(name.c_str());
    // Same length, so the characters are overwritten in the string's existing buffer: a loader
    // that had kept the pointer would now report a row of x.
    name.assign(name.size(), 'x');
    EXPECT_EQ(std::string(loader.fileName()), kSimulatorPath);

    ASSERT_TRUE(loader.load());
    loader.setFileName("other.so");
    EXPECT_EQ(std::string(loader.fileName()), kSimulatorPath) << "ignored while loaded";
    loader.unload();
}

TEST_F(FutronicLoader, MissingFileFailsToLoadAndKeepsTheCount) {
    FutronicInter loader;
    loader.setFileName(testLibraryPath("libOlmTestFutronicNowhere.so").c_str());
    EXPECT_FALSE(loader.load());
    EXPECT_FALSE(loader.loaded());
    EXPECT_EQ(loader.useCount(), 1);
    // Left uninitialised on purpose: without a library only the result 0 is checked, not the
    // contents.
    int32_t states[FTR_INTERFACE_COUNT];
    EXPECT_EQ(loader.ftrScanGetInterfaces(states), 0);
}

// A name without a folder is looked up next to the binary holding the loader
// (this program, in bin/) and then through the system's library search, here
// the program's run path, which the build points at the plug-in folder. A
// library that lies only in the current directory is never found, neither by
// a bare name nor by a relative path.
TEST_F(FutronicLoader, BareNameFallsBackToTheSystemSearchButNeverTheCurrentDirectory) {
    {
        FutronicInter loader;
        loader.setFileName(olmtest::platformFile(futronictest::kSimulatorFile).c_str());
#if !defined(_WIN32)
        // (Windows searches System32 only, but hands back a DLL of that name
        // already in the process, as the fixture's is: nothing to see there.)
        EXPECT_TRUE(loader.load()) << "a library on the system's search path was not found";
#else
        // The result is not checked here, but the call still raises the count that the unload
        // below takes back.
        loader.load();
#endif
        loader.unload();
    }
    // The current directory belongs to the whole process, so it is saved here and restored before
    // the verdict. The loop only collects its result in a bool, so that no failed assertion can
    // leave in between.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(OLM_FUTRONIC_TEST_DIR), 0);
    bool loaded = false;
    const std::string missing = olmtest::platformFile("libOlmTestFutronicMissingSim.so");
    for (const std::string& name : {missing, "./" + missing}) {
        FutronicInter loader;
        loader.setFileName(name.c_str());
        // After one success the next name is not tried. Its loader then gets an unload at count 0,
        // which changes nothing.
        loaded = loaded || loader.load();
        loader.unload();
    }
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_FALSE(loaded) << "a library was taken from the current directory";
}

TEST_F(FutronicLoader, GenerationIsTheMillisecondTickAtConstruction) {
    // The system's tick: the monotonic clock in ms on Linux, GetTickCount on
    // Windows (which advances in steps of its own, so no other clock will do).
    auto tick = [] { return olm::platform::millisecondTick(); };
    // Both differences are taken in 32-bit unsigned arithmetic, measured from `before`. With
    // before = 0xFFFFFFFE, a generation of 1 and after = 3 they are 3 and 5, so the check holds
    // across the wrap; a generation taken earlier than `before` would give a huge difference and
    // fail.
    const uint32_t before = tick();
    FutronicInter loader;
    const uint32_t after = tick();
    // In [before, after], also across a wrap of the 32-bit counter.
    EXPECT_LE(uint32_t(loader.generation() - before), uint32_t(after - before));
}

TEST_F(FutronicLoader, CallsWithoutALibraryGiveDefaultsAndLeaveResolutionForLater) {
    // With a scanner on interface 5, the null handle from the open below can only come from the
    // missing library, not from an empty interface.
    ASSERT_EQ(simulator.attach("5"), 0);
    FutronicInter loader;
    int32_t states[FTR_INTERFACE_COUNT] = {};
    FtrImageSize size{};
    char serial[FTR_SERIAL_BUFFER_SIZE] = {};
    uint8_t pixel = 0;
    // An invented handle that is not null, so the defaults cannot be put down to a null argument.
    // It must not reach a real library; the close count below confirms that for the close.
    const FtrHandle stale = reinterpret_cast<FtrHandle>(uintptr_t(0x1000));
    EXPECT_EQ(loader.ftrScanGetInterfaces(states), 0);
    EXPECT_EQ(loader.ftrScanOpenDeviceOnInterface(5), nullptr);
    EXPECT_EQ(loader.ftrScanGetSerialNumber(stale, serial), 0);
    loader.ftrScanCloseDevice(stale);
    EXPECT_EQ(loader.ftrScanGetImageSize(stale, &size), 0);
    EXPECT_EQ(loader.ftrScanSetOptions(stale, 0x40, 0x40), 0);
    EXPECT_EQ(loader.ftrScanGetImage2(stale, 3, &pixel), 0);
    // Closing returns nothing, so the library's own count is the only sign that the call stopped
    // in the loader.
    EXPECT_EQ(simulator.calls("ftrScanCloseDevice"), 0) << "nothing is called";

    loader.setFileName(kSimulatorPath.c_str());
    ASSERT_TRUE(loader.load());
    // The same function was already called without a library. Had that call been recorded as
    // "function missing", this one would still give 0.
    EXPECT_NE(loader.ftrScanGetInterfaces(states), 0) << "still looked up once a library is there";
    EXPECT_EQ(states[5], FTR_INTERFACE_ATTACHED);
    loader.unload();
}

TEST_F(FutronicLoader, FunctionTheLibraryLacksGivesItsDefaultEveryTime) {
    Control missing(kMissingPath);
    missing.reset();
    ASSERT_EQ(missing.attach("2"), 0);
    FutronicInter loader;
    loader.setFileName(kMissingPath.c_str());
    ASSERT_TRUE(loader.load());
    int32_t states[FTR_INTERFACE_COUNT];
    // The first call meets the missing function, the later ones whatever the loader remembered
    // about it; both have to end in the default.
    for (int call = 0; call < 3; ++call) EXPECT_EQ(loader.ftrScanGetInterfaces(states), 0);
    EXPECT_EQ(missing.calls("ftrScanGetInterfaces"), 0);

    const FtrHandle device = loader.ftrScanOpenDeviceOnInterface(2);
    EXPECT_NE(device, nullptr) << "the functions it has still work";
    loader.ftrScanCloseDevice(device);
    EXPECT_EQ(missing.calls("ftrScanCloseDevice"), 1);
    loader.unload();
    // TearDown resets only the fixture's simulator, so this library's state has to be cleared
    // here.
    missing.reset();
}

// Addresses cached from one library are never used with the next one.
TEST_F(FutronicLoader, ReloadAfterTheLastUnloadResolvesAgain) {
    ASSERT_EQ(simulator.attach("1"), 0);
    FutronicInter loader;
    int32_t states[FTR_INTERFACE_COUNT];
    loader.setFileName(kMissingPath.c_str());
    ASSERT_TRUE(loader.load());
    // Makes the loader look for the listing and miss it. If that outcome outlived the unload, the
    // same call would fail with the complete library below.
    EXPECT_EQ(loader.ftrScanGetInterfaces(states), 0);
    // Brings the count to 0, which also frees the name; while the library is loaded, the
    // setFileName that follows would be ignored.
    loader.unload();

    loader.setFileName(kSimulatorPath.c_str());
    ASSERT_TRUE(loader.load());
    EXPECT_NE(loader.ftrScanGetInterfaces(states), 0);
    EXPECT_EQ(states[1], FTR_INTERFACE_ATTACHED);
    loader.unload();
}

// The simulated library through the loader: each function as the plug-in
// calls it.
TEST_F(FutronicLoader, ForwardsEveryFunctionToTheSimulatedScanner) {
    // Attached without a geometry, the scanner gets the simulator's own: 320 x 480 at 500 dpi, as
    // read back below. The next line passes width, height and dpi itself.
    ASSERT_EQ(simulator.attach("5"), 0);
    ASSERT_EQ(simulator.attach("127", 64, 48, 1000), 0);
    // 127 is the highest interface, so 128 is refused; 5 is refused because a scanner is already
    // attached there.
    EXPECT_EQ(simulator.attach("128"), -1);
    EXPECT_EQ(simulator.attach("5"), -1);
    FutronicInter loader;
    loader.setFileName(kSimulatorPath.c_str());
    ASSERT_TRUE(loader.load());

    int32_t states[FTR_INTERFACE_COUNT];
    ASSERT_NE(loader.ftrScanGetInterfaces(states), 0);
    // The array was not initialised, so checking every entry also shows that the listing writes
    // the empty interfaces and not just the occupied ones.
    for (int i = 0; i < FTR_INTERFACE_COUNT; ++i)
        EXPECT_EQ(states[i], i == 5 || i == 127 ? FTR_INTERFACE_ATTACHED : FTR_INTERFACE_EMPTY) << i;

    // An empty interface and numbers off either end all give a null handle.
    EXPECT_EQ(loader.ftrScanOpenDeviceOnInterface(6), nullptr);
    EXPECT_EQ(loader.ftrScanOpenDeviceOnInterface(-1), nullptr);
    EXPECT_EQ(loader.ftrScanOpenDeviceOnInterface(128), nullptr);
    const FtrHandle device = loader.ftrScanOpenDeviceOnInterface(5);
    ASSERT_NE(device, nullptr);
    // One interface can be opened more than once. Each open gives a handle of its own, which needs
    // its own close.
    const FtrHandle second = loader.ftrScanOpenDeviceOnInterface(5);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, device);

    char serial[FTR_SERIAL_BUFFER_SIZE];
    // Filled with x so that the string comparison also proves that the library writes the
    // terminator. The serial holds the interface in three digits: 5 gives FS005SIM, 127 gives
    // FS127SIM.
    std::memset(serial, 'x', sizeof serial);
    EXPECT_NE(loader.ftrScanGetSerialNumber(device, serial), 0);
    EXPECT_STREQ(serial, "FS005SIM");

    FtrImageSize size{};
    EXPECT_NE(loader.ftrScanGetImageSize(device, &size), 0);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 480);
    EXPECT_EQ(size.imageSize, 320 * 480);
    EXPECT_EQ(size.dpi, 500);
    EXPECT_NE(loader.ftrScanSetOptions(device, 0x40, 0x40), 0);

    const std::vector<uint8_t> placed = olmtest::stripedFrame(320, 480);
    ASSERT_EQ(simulator.place("5", placed.data()), 0);
    std::vector<uint8_t> frame(placed.size());
    EXPECT_NE(loader.ftrScanGetImage2(device, 3, frame.data()), 0);
    EXPECT_EQ(frame, placed);
    EXPECT_EQ(loader.ftrScanGetImage2(device, 1, frame.data()), 0) << "the simulated scanner knows mode 3 only";
    ASSERT_EQ(simulator.lift("5"), 0);
    // A grab without a finger still succeeds and only the picture differs, so the result of the
    // call says nothing about a finger.
    EXPECT_NE(loader.ftrScanGetImage2(device, 3, frame.data()), 0);
    EXPECT_NE(frame, placed);

    const FtrHandle other = loader.ftrScanOpenDeviceOnInterface(127);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(loader.ftrScanGetImageSize(other, &size), 0);
    EXPECT_EQ(size.width, 64);
    EXPECT_EQ(size.height, 48);
    EXPECT_EQ(size.dpi, 1000);
    EXPECT_NE(loader.ftrScanGetSerialNumber(other, serial), 0);
    EXPECT_STREQ(serial, "FS127SIM");

    // A detached scanner's handles stop working but can still be closed.
    ASSERT_EQ(simulator.detach("5"), 0);
    EXPECT_EQ(loader.ftrScanGetImage2(device, 3, frame.data()), 0);
    EXPECT_EQ(loader.ftrScanGetImageSize(device, &size), 0);
    EXPECT_EQ(loader.ftrScanSetOptions(device, 0x40, 0x40), 0);
    ASSERT_EQ(simulator.attach("5"), 0);
    // The interface number is in use again, but a handle belongs to the attachment it was opened
    // on. Whoever holds an old one has to open the interface anew.
    EXPECT_EQ(loader.ftrScanGetImage2(device, 3, frame.data()), 0) << "a new attachment, not the old device";
    loader.ftrScanCloseDevice(device);
    loader.ftrScanCloseDevice(second);
    loader.ftrScanCloseDevice(other);
    // `device`, `second` and `other`: closing the handles of the detached scanner counts too.
    EXPECT_EQ(simulator.calls("ftrScanCloseDevice"), 3);
    EXPECT_EQ(loader.ftrScanGetImageSize(other, &size), 0) << "closed";
    // Closing a handle a second time has to be harmless. It comes after the count check because it
    // could add to the count.
    loader.ftrScanCloseDevice(other);
    loader.unload();
}

// Each function fails on demand with its failure result, and counts.
TEST_F(FutronicLoader, EachFunctionFailsOnDemand) {
    ASSERT_EQ(simulator.attach("9"), 0);
    FutronicInter loader;
    loader.setFileName(kSimulatorPath.c_str());
    ASSERT_TRUE(loader.load());
    const FtrHandle device = loader.ftrScanOpenDeviceOnInterface(9);
    ASSERT_NE(device, nullptr);
    int32_t states[FTR_INTERFACE_COUNT];
    char serial[FTR_SERIAL_BUFFER_SIZE];
    FtrImageSize size{};
    std::vector<uint8_t> frame(320 * 480);

    // Brings the functions' different signs of success, a non-zero result or a non-null handle,
    // down to one bool, so a single loop can test them all.
    struct Case {
        const char* operation;
        std::function<bool()> succeeds;
    };
    const Case cases[] = {
        {"ftrScanGetInterfaces", [&] { return loader.ftrScanGetInterfaces(states) != 0; }},
        {"ftrScanOpenDeviceOnInterface",
         [&] {
             const FtrHandle opened = loader.ftrScanOpenDeviceOnInterface(9);
             if (opened == nullptr) return false;
             // Closes the extra handle at once, so that only `device` stays open for the other
             // cases.
             loader.ftrScanCloseDevice(opened);
             return true;
         }},
        {"ftrScanGetSerialNumber", [&] { return loader.ftrScanGetSerialNumber(device, serial) != 0; }},
        {"ftrScanGetImageSize", [&] { return loader.ftrScanGetImageSize(device, &size) != 0; }},
        {"ftrScanSetOptions", [&] { return loader.ftrScanSetOptions(device, 0x40, 0x40) != 0; }},
        {"ftrScanGetImage2", [&] { return loader.ftrScanGetImage2(device, 3, frame.data()) != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The counts do not start at 0 here: the open above already counted once, so the open case
        // goes from 1 to 6.
        const long before = simulator.calls(c.operation);
        // A positive number fails that many calls and then wears off by itself: two failures, then
        // a success. The -1 below fails calls until a 0 clears it.
        ASSERT_EQ(simulator.fail(c.operation, 2), 0);
        EXPECT_FALSE(c.succeeds());
        EXPECT_FALSE(c.succeeds());
        EXPECT_TRUE(c.succeeds());
        ASSERT_EQ(simulator.fail(c.operation, -1), 0);
        EXPECT_FALSE(c.succeeds());
        ASSERT_EQ(simulator.fail(c.operation, 0), 0);
        EXPECT_TRUE(c.succeeds());
        // Three calls under the count of 2, one under -1 and one after the 0 make five; failed
        // calls count as well.
        EXPECT_EQ(simulator.calls(c.operation), before + 5);
    }
    std::memset(serial, 'x', sizeof serial);
    ASSERT_EQ(simulator.fail("ftrScanGetSerialNumber", 1), 0);
    EXPECT_EQ(loader.ftrScanGetSerialNumber(device, serial), 0);
    EXPECT_EQ(serial[0], 'x') << "a failing call writes nothing";

    // A failing close leaves the handle open.
    ASSERT_EQ(simulator.fail("ftrScanCloseDevice", 1), 0);
    // The close reports nothing, so the size query after it tells whether the handle is still
    // open: it works after the failed close and stops after the second one.
    loader.ftrScanCloseDevice(device);
    EXPECT_NE(loader.ftrScanGetImageSize(device, &size), 0);
    loader.ftrScanCloseDevice(device);
    EXPECT_EQ(loader.ftrScanGetImageSize(device, &size), 0);
    // An unknown name gives -1 from both control calls, so a misspelt operation cannot pass for a
    // function that was not called.
    EXPECT_EQ(simulator.fail("ftrScanNoSuchFunction", 1), -1);
    EXPECT_EQ(simulator.calls("ftrScanNoSuchFunction"), -1);
    loader.unload();
}

// Many threads make the first calls of a fresh loader at once, as the watch
// thread and the capture threads do: none may see a half-resolved entry.
TEST_F(FutronicLoader, ConcurrentFirstCallsAllReachTheLibrary) {
    ASSERT_EQ(simulator.attach("7"), 0);
    // Only a fresh loader has its functions still to resolve, so each round gives one chance to
    // hit the race; the rounds repeat it with a new loader.
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    constexpr int kCalls = 10;
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        FutronicInter loader;
        loader.setFileName(kSimulatorPath.c_str());
        ASSERT_TRUE(loader.load());
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // A starting line: each thread reports in and spins until all 8 have, so that
                // their first calls fall together instead of one thread resolving everything
                // before the others start.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int call = 0; call < kCalls; ++call) {
                    int32_t states[FTR_INTERFACE_COUNT];
                    FtrImageSize size{};
                    const FtrHandle device = loader.ftrScanOpenDeviceOnInterface(7);
                    // The listing comes first in the chain and so runs on every pass, which the
                    // exact count at the end relies on. The size is asked only for a handle that
                    // is not null.
                    const bool ok = loader.ftrScanGetInterfaces(states) != 0 && states[7] == FTR_INTERFACE_ATTACHED &&
                                    device != nullptr && loader.ftrScanGetImageSize(device, &size) != 0 &&
                                    size.width == 320;
                    // Runs whether or not the checks passed, so that the closes also add up to one
                    // per pass.
                    loader.ftrScanCloseDevice(device);
                    if (!ok) failures.fetch_add(1);
                }
            });
        }
        // The threads use the loader and `ready` by reference, so they must have ended before the
        // unload and before the round's variables go.
        for (std::thread& thread : threads) thread.join();
        loader.unload();
    }
    EXPECT_EQ(failures.load(), 0);
    // 20 rounds x 8 threads x 10 calls = 1600. A call answered with the loader's default would not
    // reach the library and would leave the count short.
    EXPECT_EQ(simulator.calls("ftrScanGetInterfaces"), long(kRounds) * kThreads * kCalls);
    EXPECT_EQ(simulator.calls("ftrScanCloseDevice"), long(kRounds) * kThreads * kCalls);
}

}  // namespace
