// The Nitgen module and reader linked against a scripted vendor library
// instead of the simulator, for what the simulator cannot produce through
// its control interface: an id listed twice, model texts without a
// terminator, absurd geometry, crafted image-handler records, and the exact
// bytes of the records the plug-in hands to the library.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NitgenCaptureModule.h"

namespace {

using olm::nitgen::NitgenCaptureModule;
using olmtest::EventLog;
using olmtest::eventually;

constexpr NitgenHandle kHandle = 0x5EED00000000ABCDull;

// What the scripted library answers, and what it saw. Guarded by mutex:
// the watch thread and the capture threads call in while the test scripts.
struct Script {
    std::mutex mutex;

    // Every enumeration lists ids, with one description per entry of models.
    std::vector<NitgenDeviceId> ids;
    std::vector<NitgenDeviceDescription> descriptions;
    bool nullIds = false;  // succeed with the count of ids but no id array
    long enumerations = 0;
    // The id array of the previous enumeration as the plug-in left it.
    std::vector<NitgenDeviceId> leftBehind;
    std::vector<NitgenDeviceId> listed;              // the arrays handed out last,
    std::vector<NitgenDeviceDescription> described;  // which the plug-in may still read

    int32_t width = 248;
    int32_t height = 292;
    long opens = 0;
    long closes = 0;
    bool infoArgumentsRight = true;  // structure type 0, record zero-filled
    bool handleRight = true;         // every call took the handle Init wrote

    int32_t finger = 0;
    long checks = 0;
    bool fingerSlotZeroed = true;  // the finger integer was 0 on entry

    // Called inside NBioAPI_Capture with the options it was given; its
    // result goes to handlerResults.
    std::function<int32_t(NitgenCaptureOptions*)> onCapture;
    long captures = 0;
    std::vector<int32_t> handlerResults;
    std::vector<uint8_t> options;  // bytes of the last capture options
    int32_t purpose = 0;
    int32_t timeout = 0;
    bool slotsGiven = false;
};

Script& script() {
    static Script instance;
    return instance;
}

void checkHandle(NitgenHandle handle) {
    if (handle != kHandle) script().handleRight = false;
}

NitgenDeviceDescription description(const char* model) {
    NitgenDeviceDescription record{};
    // May leave it unterminated, as a library might.
    std::memcpy(record.model, model, std::min(std::strlen(model), sizeof record.model));
    return record;
}

}  // namespace

NITGEN_API NitgenResult NBioAPI_Init(NitgenHandle* handle) {
    *handle = kHandle;
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_Terminate(NitgenHandle handle) {
    checkHandle(handle);
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_EnumerateDeviceEx(NitgenHandle handle, uint32_t* count, NitgenDeviceId** ids,
                                                  NitgenDeviceDescription** descriptions) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the bus
    checkHandle(handle);
    Script& s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.leftBehind = s.listed;
    s.listed = s.ids;
    s.described = s.descriptions;
    ++s.enumerations;
    *count = uint32_t(s.listed.size());
    *ids = s.nullIds ? nullptr : s.listed.data();
    *descriptions = s.described.empty() ? nullptr : s.described.data();
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_OpenDevice(NitgenHandle handle, NitgenDeviceId) {
    checkHandle(handle);
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().opens;
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_CloseDevice(NitgenHandle handle, NitgenDeviceId) {
    checkHandle(handle);
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().closes;
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_GetDeviceInfo(NitgenHandle handle, NitgenDeviceId, int32_t structureType, void* info) {
    checkHandle(handle);
    Script& s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint8_t zeros[sizeof(NitgenDeviceInfo)] = {};
    if (structureType != 0 || std::memcmp(info, zeros, sizeof zeros) != 0) s.infoArgumentsRight = false;
    NitgenDeviceInfo record{};
    record.imageWidth = s.width;
    record.imageHeight = s.height;
    std::memcpy(info, &record, sizeof record);
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_CheckFinger(NitgenHandle handle, int32_t* finger) {
    checkHandle(handle);
    Script& s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.checks;
    if (*finger != 0) s.fingerSlotZeroed = false;
    *finger = s.finger;
    return NITGEN_OK;
}

NITGEN_API NitgenResult NBioAPI_Capture(NitgenHandle handle, int32_t purpose, uint64_t* resultSlot, int32_t timeout,
                                        uint64_t* auditSlot, NitgenCaptureOptions* options) {
    checkHandle(handle);
    Script& s = script();
    std::function<int32_t(NitgenCaptureOptions*)> onCapture;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.captures;
        s.purpose = purpose;
        s.timeout = timeout;
        s.slotsGiven = resultSlot != nullptr && auditSlot != nullptr && resultSlot != auditSlot;
        const auto* bytes = reinterpret_cast<const uint8_t*>(options);
        s.options.assign(bytes, bytes + 96);
        onCapture = s.onCapture;
    }
    if (onCapture) {
        const int32_t result = onCapture(options);  // no lock held: the handler raises events
        std::lock_guard<std::mutex> lock(s.mutex);
        s.handlerResults.push_back(result);
    }
    return NITGEN_OK;
}

namespace {

const std::string kOne = "Nitgen NTG_1";

template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

class NitgenScripted : public ::testing::Test {
protected:
    void SetUp() override { resetScript(); }
    void TearDown() override {
        module.stop();
        Script& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_TRUE(s.handleRight) << "a call took another handle than the one Init wrote";
        EXPECT_TRUE(s.infoArgumentsRight) << "GetDeviceInfo: type 0 and a zero-filled record";
        EXPECT_TRUE(s.fingerSlotZeroed) << "CheckFinger: the integer is 0 before the call";
    }

    static void resetScript() {
        Script& s = script();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.ids.clear();
        s.descriptions.clear();
        s.nullIds = false;
        s.enumerations = 0;
        s.leftBehind.clear();
        s.listed.clear();
        s.described.clear();
        s.width = 248;
        s.height = 292;
        s.opens = s.closes = 0;
        s.infoArgumentsRight = s.handleRight = s.fingerSlotZeroed = true;
        s.finger = 0;
        s.checks = 0;
        s.onCapture = nullptr;
        s.captures = 0;
        s.handlerResults.clear();
        s.options.clear();
    }

    template <class Change>
    static void scripted(Change&& change) {
        std::lock_guard<std::mutex> lock(script().mutex);
        change(script());
    }
    template <class Read>
    static auto read(Read&& reader) {
        std::lock_guard<std::mutex> lock(script().mutex);
        return reader(script());
    }

    // Waits until n more enumerations have begun: the pass that was running
    // and n - 1 whole passes after it are done.
    static bool waitForPasses(long n) {
        const long target = read([](Script& s) { return s.enumerations; }) + n;
        return eventually([&] { return read([](Script& s) { return s.enumerations; }) >= target; });
    }

    std::vector<std::string> added() const {
        std::vector<std::string> names;
        for (const olmtest::Event& event : log.events())
            if (event.code == EVENT_READER_ADDED) names.push_back(event.name);
        return names;
    }

    void startWithDevice(const std::string& fullName = kOne, NitgenDeviceId id = 1) {
        scripted([&](Script& s) {
            s.ids = {id};
            s.descriptions = {description("Scripted")};
        });
        ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, fullName));
    }

    void startCaptureAndWaitOpen() {
        ASSERT_EQ(module.startCapture(kOne.c_str()), CAPTURE_OK);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(eventually([&] { return module.getImageSize(kOne.c_str(), &width, &height) == CAPTURE_OK; }));
    }

    EventLog log;
    NitgenCaptureModule module;
};

// Each listed id claims a reader once: a zero entry is no device, and the
// entry that serves a registered reader is zeroed in the library's array.
TEST_F(NitgenScripted, ListedIdsAreServedOnce) {
    const struct {
        std::vector<NitgenDeviceId> ids;
        std::vector<std::string> readers;
        std::vector<NitgenDeviceId> leftBehind;
    } cases[] = {
        {{0}, {}, {0}},
        {{4, 4}, {"Nitgen NTG_4"}, {0, 4}},
        {{0, 7, 0, 7, 9}, {"Nitgen NTG_7", "Nitgen NTG_9"}, {0, 0, 0, 7, 0}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.ids));
        resetScript();
        log.clear();
        scripted([&](Script& s) { s.ids = entry.ids; });
        ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
        // One pass makes the readers, the next zeroes their entries, and
        // the third enumeration shows what the second pass left behind.
        ASSERT_TRUE(waitForPasses(4));
        EXPECT_EQ(added(), entry.readers);
        EXPECT_EQ(read([](Script& s) { return s.leftBehind; }), entry.leftBehind);
        ASSERT_EQ(module.stop(), CAPTURE_OK);
    }
}

// An enumeration that succeeds with devices but no id array says nothing
// about them: the pass changes nothing. With no devices and no array it is
// an empty list, which removes every reader.
TEST_F(NitgenScripted, AnEnumerationWithoutIdsChangesNothing) {
    scripted([](Script& s) { s.ids = {1, 2}; });
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_2"));
    scripted([](Script& s) { s.nullIds = true; });
    ASSERT_TRUE(waitForPasses(5));
    EXPECT_EQ(log.total(EVENT_READER_REMOVED), 0u);
    EXPECT_EQ(added().size(), 2u);
    scripted([](Script& s) { s.ids.clear(); });
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Nitgen NTG_1"));
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Nitgen NTG_2"));
}

TEST_F(NitgenScripted, RemovalsOfAPassPrecedeItsArrivals) {
    scripted([](Script& s) { s.ids = {1, 2}; });
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_2"));
    log.clear();
    scripted([](Script& s) { s.ids = {3, 2, 0, 1}; });
    ASSERT_TRUE(waitForPasses(2));
    EXPECT_EQ(added(), std::vector<std::string>{"Nitgen NTG_3"});
    log.clear();
    scripted([](Script& s) { s.ids = {5, 4}; });
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_4"));
    std::vector<std::pair<int32_t, std::string>> events;
    for (const olmtest::Event& event : log.events()) events.emplace_back(event.code, event.name);
    EXPECT_EQ(events, (std::vector<std::pair<int32_t, std::string>>{{EVENT_READER_REMOVED, "Nitgen NTG_1"},
                                                                    {EVENT_READER_REMOVED, "Nitgen NTG_2"},
                                                                    {EVENT_READER_REMOVED, "Nitgen NTG_3"},
                                                                    {EVENT_READER_ADDED, "Nitgen NTG_5"},
                                                                    {EVENT_READER_ADDED, "Nitgen NTG_4"}}));
}

// The model text is read from the first description record of the pass that
// makes the reader, at most 19 characters of it, terminated, even when the
// library's text has no terminator in its field.
TEST_F(NitgenScripted, ModelTextComesFromTheFirstRecordCutTo19Characters) {
    const std::string unterminated(sizeof(NitgenDeviceDescription::model), 'x');
    scripted([&](Script& s) {
        s.ids = {1, 2};
        s.descriptions = {description(unterminated.c_str()), description("Second")};
    });
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_2"));
    scripted([](Script& s) {
        s.ids = {3, 1, 2};
        s.descriptions = {description("Third Model"), description("Other")};
    });
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_3"));
    scripted([](Script& s) {
        s.ids = {3, 1, 2, 4};
        s.descriptions.clear();  // the library gave no description array
    });
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Nitgen NTG_4"));

    const struct {
        const char* name;
        const char* model;
    } expected[] = {{"Nitgen NTG_1", "xxxxxxxxxxxxxxxxxxx"},
                    {"Nitgen NTG_2", "xxxxxxxxxxxxxxxxxxx"},
                    {"Nitgen NTG_3", "Third Model"},
                    {"Nitgen NTG_4", ""}};
    for (const auto& entry : expected) {
        ReaderInfo info{};
        ASSERT_EQ(module.getReaderInfo(entry.name, &info), CAPTURE_OK) << entry.name;
        EXPECT_STREQ(info.model, entry.model) << entry.name;
        EXPECT_EQ(std::string(info.description), std::string("Nitgen ") + entry.model) << entry.name;
    }
}

// A geometry that cannot make a frame is a failed open: the device is
// closed again after each attempt and getImageSize stays -4.
TEST_F(NitgenScripted, UnusableGeometryFailsTheOpen) {
    const struct {
        int32_t width;
        int32_t height;
    } cases[] = {{0, 292}, {248, 0}, {-248, 292}, {248, -1}, {65536, 65536}, {46341, 46341}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.width) + " x " + std::to_string(entry.height));
        resetScript();
        log.clear();
        scripted([&](Script& s) {
            s.width = entry.width;
            s.height = entry.height;
        });
        startWithDevice();
        // Tried again after a pause; each attempt closes what it opened.
        ASSERT_TRUE(eventually([] { return read([](Script& s) { return s.closes; }) >= 2; }));
        int32_t width = 0, height = 0;
        EXPECT_EQ(module.getImageSize(kOne.c_str(), &width, &height), CAPTURE_NOT_STARTED);
        ASSERT_EQ(module.stop(), CAPTURE_OK);
        EXPECT_EQ(read([](Script& s) { return s.closes; }), read([](Script& s) { return s.opens; }));
    }
}

// The handler takes the image only from a record that is valid, has an
// image and a status, and whose status is 0; anything else is refused with
// 4, and that placement gives no image while its finger events still go out.
TEST_F(NitgenScripted, ImageHandlerTakesOnlyGoodRecords) {
    static const std::vector<uint8_t> frame = olmtest::stripedFrame(248, 292);
    static const uint32_t ok = 0;
    static const uint32_t failed = 3;
    const struct {
        const char* name;
        NitgenImageHandlerRecord record;
        int32_t result;
    } cases[] = {
        {"good", {1, 0, frame.data(), &ok}, 0},
        {"not valid", {0, 0, frame.data(), &ok}, 4},
        {"failed status", {1, 0, frame.data(), &failed}, 4},
        {"no image", {1, 0, nullptr, &ok}, 4},
        {"no status", {1, 0, frame.data(), nullptr}, 4},
    };
    startWithDevice();
    startCaptureAndWaitOpen();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        log.clear();
        scripted([&](Script& s) {
            s.handlerResults.clear();
            s.captures = 0;
            const NitgenImageHandlerRecord record = entry.record;
            s.onCapture = [record](NitgenCaptureOptions* options) {
                return options->imageEntry.handler(&record, options->imageEntry.context);
            };
            s.finger = 1;
        });
        ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, kOne));
        ASSERT_TRUE(eventually([] { return !read([](Script& s) { return s.handlerResults.empty(); }); }));
        scripted([](Script& s) { s.finger = 0; });
        ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, kOne));
        EXPECT_EQ(read([](Script& s) { return s.handlerResults; }), std::vector<int32_t>{entry.result});
        EXPECT_EQ(read([](Script& s) { return s.captures; }), 1);
        if (entry.result == 0) {
            EXPECT_EQ(log.codesOf(kOne),
                      (std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_IMAGE, EVENT_FINGER_REMOVED}));
            ASSERT_EQ(log.count(EVENT_IMAGE, kOne), 1u);
            EXPECT_TRUE(log.eventsOf(kOne)[1].pixels == frame);
        } else {
            EXPECT_EQ(log.codesOf(kOne), (std::vector<int32_t>{EVENT_FINGER_PLACED, EVENT_FINGER_REMOVED}));
        }
    }
}

// The capture options, byte for byte, and the arguments of the capture.
TEST_F(NitgenScripted, CaptureOptionsRecordLayout) {
    int32_t emptyResult = -1;
    scripted([&](Script& s) {
        s.onCapture = [&emptyResult](NitgenCaptureOptions* options) {
            emptyResult = options->emptyEntry.handler(nullptr, nullptr);
            return 0;
        };
    });
    startWithDevice();
    startCaptureAndWaitOpen();
    scripted([](Script& s) { s.finger = 1; });
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, kOne));
    ASSERT_TRUE(eventually([] { return !read([](Script& s) { return s.handlerResults.empty(); }); }));

    const std::vector<uint8_t> bytes = read([](Script& s) { return s.options; });
    ASSERT_EQ(bytes.size(), 96u);
    EXPECT_EQ(at<uint32_t>(bytes, 0), 96u);
    EXPECT_EQ(at<uint32_t>(bytes, 4), 1u);
    EXPECT_EQ(at<uint64_t>(bytes, 8), 0u);
    EXPECT_EQ(at<uint64_t>(bytes, 16), 0u);
    EXPECT_EQ(at<uint32_t>(bytes, 24), 0u);
    EXPECT_EQ(at<uint32_t>(bytes, 28), 0u);
    EXPECT_NE(at<uint64_t>(bytes, 32), 0u);
    EXPECT_NE(at<uint64_t>(bytes, 40), 0u);
    EXPECT_EQ(at<uint32_t>(bytes, 48), 1u);
    EXPECT_EQ(at<uint32_t>(bytes, 52), 0u);
    EXPECT_NE(at<uint64_t>(bytes, 56), 0u);
    EXPECT_NE(at<uint64_t>(bytes, 32), at<uint64_t>(bytes, 56));
    EXPECT_EQ(at<uint64_t>(bytes, 64), at<uint64_t>(bytes, 40)) << "both handlers get the reader as context";
    EXPECT_EQ(at<uint64_t>(bytes, 72), 0u);
    EXPECT_EQ(at<uint64_t>(bytes, 80), 0u);
    EXPECT_EQ(at<uint64_t>(bytes, 88), 0u);
    EXPECT_EQ(emptyResult, 0);
    EXPECT_EQ(read([](Script& s) { return s.purpose; }), 6);
    EXPECT_EQ(read([](Script& s) { return s.timeout; }), -1);
    EXPECT_TRUE(read([](Script& s) { return s.slotsGiven; }));
}

}  // namespace
