// Hot-plug on the fprint plug-in: a recorded device added to and removed
// from a umockdev test bed while the module runs. Runs under
// umockdev-wrapper, so that the helper the plug-in starts sees the test bed
// this process makes (UMOCKDEV_DIR, inherited) instead of the machine's
// devices.
//
// Seen with Debian's libfprint 1.94.5: the helper that watches the device
// arrive aborts inside libfprint (a GLib-ERROR from g_string_set_size in a
// driver callback) on this replay; the module then removes nothing (the
// reader was not announced yet), starts a new helper, and that one finds the
// device. Either way the reader arrives while the module runs, which is what
// this test asks.
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FprintProtocol.h"
#include "PluginHarness.h"
#include "ThreadState.h"

namespace {

using namespace std::chrono_literals;
using olmtest::EventLog;

const std::string kFolder = std::string(OLM_FPRINT_RECORDINGS) + "/aes3500";
const char kSysfs[] =
    "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0/0000:02:02.0/0000:39:00.0/usb3/3-1/3-1.1/3-1.1.3";
const char kNode[] = "/dev/bus/usb/003/004";

class FprintHotplug : public ::testing::Test {
protected:
    void SetUp() override {
        bed_ = umockdev_testbed_new();
        ASSERT_NE(bed_, nullptr);
        ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
    }
    void TearDown() override {
        EXPECT_EQ(module().stop(), CAPTURE_OK);
        g_object_unref(bed_);
    }
    void plugIn() {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_load_ioctl(bed_, kNode, (kFolder + "/capture.ioctl").c_str(), &error))
            << (error != nullptr ? error->message : "");
        ASSERT_TRUE(umockdev_testbed_add_from_file(bed_, (kFolder + "/device").c_str(), &error))
            << (error != nullptr ? error->message : "");
    }
    void unplug() {
        umockdev_testbed_uevent(bed_, kSysfs, "remove");
        umockdev_testbed_remove_device(bed_, kSysfs);
    }
    CaptureModule& module() { return plugin_.module(); }
    std::string eventsText() const {
        std::string text;
        for (const olmtest::Event& event : log_.events()) text += std::to_string(event.code) + " " + event.name + "; ";
        return text;
    }

    UMockdevTestbed* bed_ = nullptr;
    EventLog log_;
    olmtest::Plugin plugin_{"libOlmModuleFprint.so"};
};

TEST_F(FprintHotplug, ADeviceAddedAndRemovedWhileTheModuleRunsComesAndGoes) {
    // An empty test bed: no reader.
    EXPECT_FALSE(log_.waitFor(EVENT_READER_ADDED, "", 1, 1000ms));
    plugIn();
    ASSERT_TRUE(log_.waitFor(EVENT_READER_ADDED, "Fprint FP_0"));
    ASSERT_EQ(module().startCapture("Fprint FP_0"), CAPTURE_OK);
    ASSERT_TRUE(log_.waitFor(EVENT_IMAGE, "Fprint FP_0", 1, 20000ms));

    // Unplugged while a caller waits for the next placement: the caller is
    // released, the reader announced gone, the finger events still paired.
    std::atomic<int32_t> code{1};
    std::atomic<uint64_t> token{0};
    CaptureModule& captureModule = module();  // getModules is for one host thread at a time
    std::thread waiter([&] {
        std::vector<uint8_t> buffer(size_t(olm::fprint::MAX_IMAGE_WIDTH) * olm::fprint::MAX_IMAGE_HEIGHT);
        ImageRecord record{};
        record.pixels = buffer.data();
        token = olmtest::currentThreadToken();
        code = captureModule.getImage("Fprint FP_0", 0, &record);
    });
    ASSERT_TRUE(olmtest::eventually([&] { return token != 0 && olmtest::threadIsAsleep(token); }));
    unplug();
    const bool removed = log_.waitFor(EVENT_READER_REMOVED, "Fprint FP_0");
    waiter.join();
    ASSERT_TRUE(removed) << eventsText();
    // Released by the removal (CAPTURE_TIMEOUT), served by a placement
    // before it, or, had it come in only as the reader was leaving, turned
    // away (CAPTURE_NOT_STARTED).
    EXPECT_TRUE(code == CAPTURE_TIMEOUT || code == CAPTURE_OK || code == CAPTURE_NOT_STARTED) << code;
    EXPECT_EQ(module().startCapture("Fprint FP_0"), CAPTURE_READER_NOT_FOUND);
    int open = 0;
    for (int32_t event : log_.codesOf("Fprint FP_0")) {
        if (event == EVENT_FINGER_PLACED) {
            EXPECT_EQ(open++, 0);
        } else if (event == EVENT_FINGER_REMOVED) {
            EXPECT_EQ(--open, 0);
        }
    }
    EXPECT_EQ(open, 0);
}

// A host that loads the plug-in by a relative path and then changes its
// current folder: the plug-in still starts its helper, which it finds beside
// itself. Run in a process of its own (ctest: fprint.relative-path), where
// the plug-in is not loaded already by its full path.
TEST(FprintLoadedByRelativePath, StartsItsHelperAfterTheHostChangesFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    ASSERT_EQ(chdir(OLM_PLUGIN_DIR), 0);
    olmtest::Plugin plugin("./libOlmModuleFprint.so");
    CaptureModule& module = plugin.module();
    ASSERT_EQ(chdir("/"), 0);
    EventLog log;
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_OK) << "the helper was looked for in the new folder";
    EXPECT_EQ(module.stop(), CAPTURE_OK);
    std::filesystem::current_path(before);
}

}  // namespace
