// The simulated vendor libraries called directly, as a plug-in would call
// them: each takes only the constants the plug-ins' documents give (a wrong
// one fails the call with the brand's failure result), a call that names no
// device acts on the device last opened with the handle, and olmsimSet knows
// exactly its brand's setting names.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "FutronicVendor.h"
#include "NitgenVendor.h"
#include "SecugenVendor.h"
#include "SupremaVendor.h"

namespace {

using olmtest::Library;
using olmtest::Simulator;

TEST(StrictSimulator, EverySimulatorKnowsExactlyItsOwnSettings) {
    const struct {
        const char* file;
        std::vector<const char*> known;
    } cases[] = {
        {"libOlmSimSuprema.so", {"grab-ms", "unlist-delay-ms", "zero-handle", "id-text-ms"}},
        {"libOlmSimFutronic.so", {}},
        {"libOlmSimNitgen.so", {"enumerate-ms"}},
        {"libOlmSimSecugen.so", {}},
    };
    const std::vector<std::string> all = {"grab-ms", "unlist-delay-ms", "zero-handle", "id-text-ms", "enumerate-ms"};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.file);
        Simulator sim(entry.file);
        for (const std::string& name : all) {
            bool known = false;
            for (const char* k : entry.known) known = known || name == k;
            EXPECT_EQ(sim.set(name, 5), known ? 0 : -1) << name;
        }
        for (const char* unknown : {"", "GRAB-MS", "grab-ms ", "enumerate"})
            EXPECT_EQ(sim.set(unknown, 1), -1) << unknown;
        sim.reset();
    }
}

// Suprema: parameter 201 takes exactly 3000.
TEST(StrictSimulator, SupremaTakesOnlyTheGrabTimeOutOf3000) {
    Simulator sim("libOlmSimSuprema.so");
    sim.reset();
    Library library(olmtest::pluginPath("libOlmSimSuprema.so"));
    // decltype takes only the function's type from the header. The string alone picks the function
    // at run time, and the compiler cannot check that the two agree.
    auto init = library.symbol<decltype(&olmSupremaLibraryInit)>("olmSupremaLibraryInit");
    auto uninit = library.symbol<decltype(&olmSupremaLibraryUninit)>("olmSupremaLibraryUninit");
    auto deviceHandle = library.symbol<decltype(&olmSupremaDeviceHandle)>("olmSupremaDeviceHandle");
    auto write = library.symbol<decltype(&olmSupremaWriteParameter)>("olmSupremaWriteParameter");
    ASSERT_EQ(init(), SUPREMA_OK);
    ASSERT_EQ(sim.attach("A"), 0);
    SupremaHandle handle = 0;
    ASSERT_EQ(deviceHandle(0, &handle), SUPREMA_OK);
    for (int32_t value : {3000, 2999, 3001, 0, -1}) {
        // The parameter is passed by address, so the call gets a copy and the loop value stays
        // intact for the comparison and the failure message.
        int32_t copy = value;
        // Compares two truth values, so one line covers both outcomes: 3000 must be accepted and
        // the other four refused. 2999 and 3001 rule out a range check.
        EXPECT_EQ(write(handle, SUPREMA_PARAMETER_TIMEOUT, &copy) == SUPREMA_OK, value == 3000) << value;
    }
    int32_t value = 3000;
    // The value is the accepted one, so only the parameter number can cause the refusal.
    EXPECT_NE(write(handle, SUPREMA_PARAMETER_TIMEOUT + 1, &value), SUPREMA_OK);
    EXPECT_EQ(uninit(), SUPREMA_OK);
    sim.reset();
}

// Futronic: the options take mask 0x40 with flags 0x40, the grab mode 3.
TEST(StrictSimulator, FutronicTakesOnlyItsOptionAndGrabMode) {
    Simulator sim("libOlmSimFutronic.so");
    sim.reset();
    Library library(olmtest::pluginPath("libOlmSimFutronic.so"));
    auto open = library.symbol<decltype(&ftrScanOpenDeviceOnInterface)>("ftrScanOpenDeviceOnInterface");
    auto close = library.symbol<decltype(&ftrScanCloseDevice)>("ftrScanCloseDevice");
    auto setOptions = library.symbol<decltype(&ftrScanSetOptions)>("ftrScanSetOptions");
    auto grab = library.symbol<decltype(&ftrScanGetImage2)>("ftrScanGetImage2");
    ASSERT_EQ(sim.attach("2"), 0);
    FtrHandle device = open(2);
    ASSERT_NE(device, nullptr);
    const struct {
        uint32_t mask, flags;
        bool accepted;
    } options[] = {{0x40, 0x40, true}, {0x41, 0x40, false}, {0x40, 0x41, false}, {0x40, 0, false}, {0, 0, false}};
    for (const auto& option : options)
        EXPECT_EQ(setOptions(device, option.mask, option.flags) != 0, option.accepted)
            << option.mask << "/" << option.flags;
    std::vector<uint8_t> frame(320 * 480);
    EXPECT_NE(grab(device, 3, frame.data()), 0);
    EXPECT_EQ(grab(device, 2, frame.data()), 0);
    close(device);
    sim.reset();
}

// SecuGen: an object is destroyed only with flag 1.
TEST(StrictSimulator, SecugenDestroysOnlyWithItsFlag) {
    Simulator sim("libOlmSimSecugen.so");
    sim.reset();
    Library library(olmtest::pluginPath("libOlmSimSecugen.so"));
    auto create = library.symbol<decltype(&CreateSGFPMObject)>("CreateSGFPMObject");
    SecugenVendorObject* object = nullptr;
    ASSERT_EQ(create(&object), SECUGEN_OK);
    ASSERT_NE(object, nullptr);
    // The refused calls come first because they must leave the object alive for the next call.
    // After the accepted destroy the pointer must not be used again.
    EXPECT_NE(object->destroy(0), SECUGEN_OK);
    EXPECT_NE(object->destroy(2), SECUGEN_OK);
    EXPECT_EQ(object->destroy(SECUGEN_DESTROY_FREE), SECUGEN_OK);
    sim.reset();
}

// Nitgen: the capture takes purpose 6, time-out -1 and the options record
// exactly as documented; the finger check and the capture act on the device
// last opened with the handle; the enumeration time is a setting that reset
// restores.
class StrictNitgen : public ::testing::Test {
protected:
    void SetUp() override {
        sim.reset();
        ASSERT_EQ(init(&handle), NITGEN_OK);
    }
    void TearDown() override {
        terminate(handle);
        sim.reset();
    }

    // Static, so that it fits a plain function pointer. The counter arrives through the context
    // pointer, which must therefore point to an int.
    static int32_t countingHandler(const NitgenImageHandlerRecord*, void* context) {
        ++*static_cast<int*>(context);
        return 0;
    }
    // A record the capture accepts, from which tests spoil one field at a time. The empty braces
    // zero the reserved and padding fields, which must stay 0. Both entries share one counter, so
    // handled counts calls of either kind.
    NitgenCaptureOptions goodOptions() {
        NitgenCaptureOptions options{};
        options.length = sizeof options;
        options.version = NITGEN_CAPTURE_OPTIONS_VERSION;
        options.imageEntry = {NITGEN_IMAGE_HANDLER, 0, &countingHandler, &handled};
        options.emptyEntry = {NITGEN_EMPTY_HANDLER, 0, &countingHandler, &handled};
        return options;
    }

    Simulator sim{"libOlmSimNitgen.so"};
    // Members are initialised in declaration order, so library must stay above the function
    // pointers looked up from it.
    Library library{olmtest::pluginPath("libOlmSimNitgen.so")};
    decltype(&NBioAPI_Init) init = library.symbol<decltype(&NBioAPI_Init)>("NBioAPI_Init");
    decltype(&NBioAPI_Terminate) terminate = library.symbol<decltype(&NBioAPI_Terminate)>("NBioAPI_Terminate");
    decltype(&NBioAPI_OpenDevice) open = library.symbol<decltype(&NBioAPI_OpenDevice)>("NBioAPI_OpenDevice");
    decltype(&NBioAPI_CloseDevice) close = library.symbol<decltype(&NBioAPI_CloseDevice)>("NBioAPI_CloseDevice");
    decltype(&NBioAPI_CheckFinger) check = library.symbol<decltype(&NBioAPI_CheckFinger)>("NBioAPI_CheckFinger");
    decltype(&NBioAPI_Capture) capture = library.symbol<decltype(&NBioAPI_Capture)>("NBioAPI_Capture");
    decltype(&NBioAPI_EnumerateDeviceEx) enumerate =
        library.symbol<decltype(&NBioAPI_EnumerateDeviceEx)>("NBioAPI_EnumerateDeviceEx");
    NitgenHandle handle = 0;
    int handled = 0;
};

TEST_F(StrictNitgen, CaptureTakesOnlyTheDocumentedArguments) {
    ASSERT_EQ(sim.attach("1"), 0);
    ASSERT_EQ(open(handle, 1), NITGEN_OK);
    uint64_t result = 0, audit = 0;
    NitgenCaptureOptions options = goodOptions();
    EXPECT_EQ(capture(handle, NITGEN_CAPTURE_PURPOSE, &result, NITGEN_CAPTURE_DEFAULT_TIMEOUT, &audit, &options),
              NITGEN_OK);
    EXPECT_EQ(handled, 1);

    using Change = void (*)(NitgenCaptureOptions&);
    // Each entry spoils a single field, so a capture that wrongly succeeds points to one unchecked
    // field. The trace prints the index counted from 0: 4 is the image entry with the wrong kind.
    const Change changes[] = {
        [](NitgenCaptureOptions& o) { o.length = 95; },
        [](NitgenCaptureOptions& o) { o.version = 2; },
        [](NitgenCaptureOptions& o) { o.reserved1 = 1; },
        [](NitgenCaptureOptions& o) { o.reserved4 = 1; },
        [](NitgenCaptureOptions& o) { o.imageEntry.kind = NITGEN_EMPTY_HANDLER; },
        [](NitgenCaptureOptions& o) { o.imageEntry.handler = nullptr; },
        [](NitgenCaptureOptions& o) { o.emptyEntry.kind = NITGEN_IMAGE_HANDLER; },
        [](NitgenCaptureOptions& o) { o.emptyEntry.handler = nullptr; },
        [](NitgenCaptureOptions& o) { o.emptyEntry.padding = 1; },
    };
    for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
        SCOPED_TRACE(i);
        // A fresh record for each pass keeps an earlier change from causing the refusal.
        NitgenCaptureOptions wrong = goodOptions();
        changes[i](wrong);
        EXPECT_NE(capture(handle, NITGEN_CAPTURE_PURPOSE, &result, NITGEN_CAPTURE_DEFAULT_TIMEOUT, &audit, &wrong),
                  NITGEN_OK);
    }
    // options is the record accepted above, so only the purpose is wrong here, and only the
    // time-out in the next call.
    EXPECT_NE(capture(handle, NITGEN_CAPTURE_PURPOSE + 1, &result, NITGEN_CAPTURE_DEFAULT_TIMEOUT, &audit, &options),
              NITGEN_OK);
    EXPECT_NE(capture(handle, NITGEN_CAPTURE_PURPOSE, &result, 0, &audit, &options), NITGEN_OK);
    // The count is still 1 from the accepted capture: after eleven refusals, neither handler has
    // run again.
    EXPECT_EQ(handled, 1) << "a handler ran for a refused capture";
}

TEST_F(StrictNitgen, CallsWithoutADeviceActOnTheDeviceLastOpened) {
    ASSERT_EQ(sim.attach("1"), 0);
    ASSERT_EQ(sim.attach("2"), 0);
    ASSERT_EQ(open(handle, 1), NITGEN_OK);
    ASSERT_EQ(open(handle, 2), NITGEN_OK);
    // Uses EXPECT because a fatal ASSERT needs a function returning void, and this lambda returns
    // a bool.
    auto finger = [&] {
        int32_t on = 0;
        EXPECT_EQ(check(handle, &on), NITGEN_OK);
        return on != 0;
    };
    // Device 1 is open too and now has a finger, so a library that looked at the first or at any
    // open device would answer true.
    ASSERT_EQ(sim.place("1"), 0);
    EXPECT_FALSE(finger()) << "device 2 was opened last";
    ASSERT_EQ(sim.place("2"), 0);
    EXPECT_TRUE(finger());

    // A second handle has a last-opened device of its own.
    NitgenHandle other = 0;
    ASSERT_EQ(init(&other), NITGEN_OK);
    ASSERT_EQ(open(other, 1), NITGEN_OK);
    // Only device 1 still has a finger, so the two handles must now give opposite answers.
    ASSERT_EQ(sim.lift("2"), 0);
    int32_t on = 0;
    EXPECT_EQ(check(other, &on), NITGEN_OK);
    EXPECT_NE(on, 0) << "device 1 through the second handle";
    EXPECT_FALSE(finger()) << "device 2 through the first";

    // Once the last-opened device is closed, such calls have no device.
    ASSERT_EQ(close(handle, 2), NITGEN_OK);
    // Device 1 is still open through this handle, yet the check must fail: closing the last-opened
    // device does not fall back to the one opened before it.
    EXPECT_NE(check(handle, &on), NITGEN_OK);
    terminate(other);
}

TEST_F(StrictNitgen, EnumerationTimeIsASettingThatResetRestores) {
    uint32_t count = 0;
    NitgenDeviceId* ids = nullptr;
    NitgenDeviceDescription* descriptions = nullptr;
    auto timedEnumeration = [&] {
        // A steady clock, so that a change of the system time cannot distort the measured
        // duration.
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(enumerate(handle, &count, &ids, &descriptions), NITGEN_OK);
        return std::chrono::steady_clock::now() - began;
    };
    ASSERT_EQ(sim.set("enumerate-ms", 3000), 0);
    // Only a lower bound, since a busy machine can lengthen the call but not shorten it.
    EXPECT_GE(timedEnumeration(), std::chrono::milliseconds(3000));
    // The handle from SetUp is used again after this, so reset must leave it valid for
    // enumeration.
    sim.reset();
    // Back to the default of about 10 ms: a bus query, never instant, and
    // nowhere near the three seconds set before.
    const auto restored = timedEnumeration();
    EXPECT_GE(restored, std::chrono::milliseconds(5));
    EXPECT_LT(restored, std::chrono::milliseconds(3000)) << "reset kept the setting";
}

}  // namespace
