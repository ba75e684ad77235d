// The plug-in's module and reader linked with a scripted vendor library of
// this test's own, for what the simulator never does: device records with a
// width or height that is not positive or more pixels than an image record
// can count, and a device listing slow enough to catch a reader waiting for
// the module lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PluginHarness.h"
#include "SecugenVendor.h"

namespace {

struct FakeDevice {
    uint32_t id;
    int32_t width;
    int32_t height;
};

// The scripted library's state, shared by all its objects and the test.
struct FakeLibrary {
    std::mutex mutex;  // guards devices
    std::vector<FakeDevice> devices;
    std::atomic<long> listings{0};
    std::atomic<long> grabs{0};
    std::atomic<long> destroyed{0};
    std::atomic<long> dirtyRecords{0};  // device records not zero-filled by the caller
    std::atomic<int> slowListings{0};   // listings still to be delayed
    // A listing that succeeds but says nothing usable: a negative count, or a
    // count without its entries.
    enum Odd { NONE, NEGATIVE_COUNT, NO_ENTRIES };
    std::atomic<int> odd{NONE};

    void reset(std::vector<FakeDevice> attached) {
        std::lock_guard<std::mutex> lock(mutex);
        devices = std::move(attached);
        listings = 0;
        grabs = 0;
        destroyed = 0;
        dirtyRecords = 0;
        slowListings = 0;
        odd = NONE;
    }
};

FakeLibrary& fake() {
    static FakeLibrary library;
    return library;
}

// Lists fake().devices; opens any listed id; grabs a uniform frame.
// Each object is used by one thread at a time.
class FakeObject final : public SecugenVendorObject {
public:
    int32_t destroy(int32_t) override {
        ++fake().destroyed;
        delete this;
        return SECUGEN_OK;
    }
    int32_t setDeviceKind(int32_t) override { return SECUGEN_OK; }
    int32_t initialise(int32_t, int32_t, int32_t) override { return SECUGEN_OK; }
    int32_t listDevices(int32_t* count, SecugenDeviceEntry** entries) override {
        ++fake().listings;
        // Like a slow bus query: long enough for every capturing reader to
        // come back from its pause and wait for the module lock.
        if (fake().slowListings.fetch_sub(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(fake().mutex);
        list_.clear();
        for (const FakeDevice& device : fake().devices) {
            SecugenDeviceEntry entry{};
            entry.id = device.id;
            list_.push_back(entry);
        }
        *count = int32_t(list_.size());
        *entries = list_.data();
        if (fake().odd == FakeLibrary::NEGATIVE_COUNT) *count = -1;
        if (fake().odd == FakeLibrary::NO_ENTRIES) *entries = nullptr;
        return SECUGEN_OK;
    }
    int32_t openDevice(uint32_t id) override {
        std::lock_guard<std::mutex> lock(fake().mutex);
        for (const FakeDevice& device : fake().devices)
            if (device.id == id) open_ = device;
        return SECUGEN_OK;
    }
    int32_t closeDevice() override { return SECUGEN_OK; }
    int32_t getDeviceRecord(SecugenDeviceRecord* record) override {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
        for (size_t i = 0; i < sizeof *record; ++i)
            if (bytes[i] != 0) {
                ++fake().dirtyRecords;
                break;
            }
        record->imageWidth = open_.width;
        record->imageHeight = open_.height;
        record->imageResolution = 500;
        return SECUGEN_OK;
    }
    int32_t grabImage(uint8_t* buffer) override {
        ++fake().grabs;
        std::memset(buffer, 200, size_t(open_.width) * size_t(open_.height));
        return SECUGEN_OK;
    }
    int32_t placeholder1() override { return 1; }
    int32_t placeholder4() override { return 1; }
    int32_t placeholder9() override { return 1; }
    int32_t placeholder10() override { return 1; }
    int32_t placeholder11() override { return 1; }

private:
    std::vector<SecugenDeviceEntry> list_;
    FakeDevice open_{};
};

}  // namespace

extern "C" int32_t CreateSGFPMObject(SecugenVendorObject** object) {
    *object = new FakeObject();
    return SECUGEN_OK;
}

namespace {

TEST(SecugenScriptedVendorTest, ImpossibleGeometryIsAFailedOpen) {
    const std::vector<FakeDevice> impossible = {
        {1, 0, 300}, {2, 260, 0}, {3, -260, 300}, {4, 260, -1}, {5, 65536, 65536}, {6, 46341, 46341},
    };
    const FakeDevice sound = {7, 260, 300};
    std::vector<FakeDevice> attached = impossible;
    attached.push_back(sound);
    fake().reset(attached);
    olmtest::EventLog log;
    CaptureModule& module = *getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    ASSERT_EQ(module.start(olmtest::EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", impossible.size() + 1));

    // Each impossible reader stays without a device (its open is tried again
    // now and then).
    const long before = fake().listings.load();
    ASSERT_TRUE(olmtest::eventually([&] { return fake().listings.load() > before; }));
    for (const FakeDevice& device : impossible) {
        const std::string name = "Secugen SCG_" + std::to_string(device.id);
        int32_t width = 0, height = 0;
        EXPECT_EQ(module.getImageSize(name.c_str(), &width, &height), CAPTURE_NOT_STARTED) << name;
    }

    const std::string soundName = "Secugen SCG_7";
    ASSERT_EQ(module.startCapture(soundName.c_str()), CAPTURE_OK);
    const long listings = fake().listings.load();
    const long grabs = fake().grabs.load();
    EXPECT_TRUE(olmtest::eventually([&] { return fake().grabs.load() >= grabs + 3; }));
    EXPECT_TRUE(olmtest::eventually([&] { return fake().listings.load() > listings; }));
    int32_t width = 0, height = 0;
    EXPECT_EQ(module.getImageSize(soundName.c_str(), &width, &height), CAPTURE_OK);
    EXPECT_EQ(width, 260);
    EXPECT_EQ(height, 300);
    EXPECT_EQ(fake().dirtyRecords.load(), 0);

    ASSERT_EQ(module.stop(), CAPTURE_OK);
    // The module's object and every reader's: nothing left behind.
    EXPECT_EQ(fake().destroyed.load(), long(impossible.size()) + 2);
}

// The watch thread stops a reader that is gone without holding the module
// lock: that reader's capture thread may be waiting for the lock, and
// stopping it waits for that thread.
TEST(SecugenScriptedVendorTest, AGoneReaderIsStoppedWithoutTheModuleLock) {
    fake().reset({{1, 260, 300}, {2, 260, 300}});
    olmtest::EventLog log;
    CaptureModule& module = *getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    ASSERT_EQ(module.start(olmtest::EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", 2));
    ASSERT_EQ(module.startCapture("Secugen SCG_1"), CAPTURE_OK);
    ASSERT_EQ(module.startCapture("Secugen SCG_2"), CAPTURE_OK);
    const long grabs = fake().grabs.load();
    ASSERT_TRUE(olmtest::eventually([&] { return fake().grabs.load() >= grabs + 4; }));

    {
        std::lock_guard<std::mutex> lock(fake().mutex);
        fake().devices = {{1, 260, 300}};
        fake().slowListings = 1;
    }
    EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Secugen SCG_2"));
    const long after = fake().grabs.load();
    EXPECT_TRUE(olmtest::eventually([&] { return fake().grabs.load() >= after + 2; }));
    EXPECT_EQ(module.stop(), CAPTURE_OK);
}

// A listing that succeeds with a negative count or without its entries says
// nothing about the devices: such a pass changes nothing.
TEST(SecugenScriptedVendorTest, OddButSuccessfulListingsChangeNothing) {
    for (int odd : {int(FakeLibrary::NEGATIVE_COUNT), int(FakeLibrary::NO_ENTRIES)}) {
        SCOPED_TRACE(odd);
        fake().reset({{1, 260, 300}, {2, 260, 300}});
        olmtest::EventLog log;
        CaptureModule& module = *getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
        ASSERT_EQ(module.start(olmtest::EventLog::callback()), CAPTURE_OK);
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "", 2));
        fake().odd = odd;
        const long listings = fake().listings.load();
        ASSERT_TRUE(olmtest::eventually([&] { return fake().listings.load() >= listings + 2; },
                                        olmtest::kWait + std::chrono::seconds(4)));
        EXPECT_EQ(log.total(EVENT_READER_REMOVED), 0u);
        EXPECT_EQ(log.total(EVENT_READER_ADDED), 2u);
        EXPECT_EQ(module.stop(), CAPTURE_OK);
    }
}

}  // namespace
