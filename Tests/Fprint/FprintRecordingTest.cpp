// The fprint plug-in on recordings of real readers. Each test runs in a
// process of its own under umockdev-run with one recording (the CMake file
// says which), so each starts with the recording unplayed: the device is
// there, its first capture gives the recorded image, and what follows is
// whatever the replay makes of a second one. FPRINT_RECORDING names the
// recording's folder, FPRINT_PCAP says whether it is a pcapng replay (which
// stops answering after the recorded capture).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FprintProtocol.h"
#include "ImageFiles.h"
#include "PluginHarness.h"
#include "ThreadState.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using olmtest::EventLog;

struct Recording {
    std::string folder;  // the recording's folder
    std::string driver;  // its libfprint driver: the folder's name
    std::string name;    // the device's name as libfprint gives it
    bool pcap = false;   // a pcapng replay, silent after the recorded capture
};

const std::map<std::string, std::string> kNames = {
    {"aes3500", "AuthenTec AES3500"},
    {"nb1010", "NextBiometrics NB-1010-U"},
    {"upektc_img", "Upek TouchChip Fingerprint Co"},  // its 38 characters cut to the 29 the field holds
    {"egis0570", "Egis Technology Inc. (aka. Li"},
};

Recording recording() {
    const char* driver = std::getenv("FPRINT_RECORDING");
    if (driver == nullptr) throw std::runtime_error("FPRINT_RECORDING is not set: run under umockdev-run (ctest does)");
    Recording r;
    r.driver = driver;
    r.folder = std::string(OLM_FPRINT_RECORDINGS) + "/" + driver;
    r.name = kNames.at(driver);
    r.pcap = std::getenv("FPRINT_PCAP") != nullptr && std::string(std::getenv("FPRINT_PCAP")) == "1";
    return r;
}

olm::tools::GreyImage recordedImage(const Recording& r) {
    olm::tools::GreyImage image;
    std::string error;
    if (!olm::tools::readGreyImage(r.folder + "/capture.png", image, error)) throw std::runtime_error(error);
    return image;
}

// The counts a stop must return to: threads of this process, its open
// descriptors, its children.
size_t entriesOf(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
            pid_t pid;
            while (in >> pid) pids.push_back(pid);
        }
        closedir(dir);
    }
    return pids;
}

class FprintRecording : public ::testing::Test {
protected:
    void SetUp() override {
        rec_ = recording();
        // A thread made and joined first: a sanitizer's run time starts a
        // thread of its own with the first one, which must not count.
        std::thread([] {}).join();
        threadsBefore_ = entriesOf("/proc/self/task");
        fdsBefore_ = entriesOf("/proc/self/fd");
        ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
        ASSERT_TRUE(log_.waitFor(EVENT_READER_ADDED, "")) << "no reader for the recorded device";
        reader_ = log_.events().front().name;
    }
    void TearDown() override {
        if (started_) stopModule();
    }
    CaptureModule& module() { return plugin_.module(); }
    // Stops the module and checks that it ended (a helper that does not quit
    // is killed after a grace of under a second, so a stop that hangs shows
    // as many seconds; a slow machine only adds a little) and left no thread,
    // descriptor or child process behind.
    void stopModule() {
        const auto began = Clock::now();
        EXPECT_EQ(module().stop(), CAPTURE_OK);
        const auto took = Clock::now() - began;
        started_ = false;
        EXPECT_LT(took, 15000ms) << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms";
        EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore_) << "threads left behind";
        EXPECT_EQ(entriesOf("/proc/self/fd"), fdsBefore_) << "descriptors left behind";
        EXPECT_TRUE(children().empty()) << "a helper process left behind";
    }
    void waitForSize() {
        int32_t width = 0, height = 0;
        ASSERT_TRUE(
            olmtest::eventually([&] { return module().getImageSize(reader_.c_str(), &width, &height) == CAPTURE_OK; }));
        EXPECT_EQ(width, olm::fprint::MAX_IMAGE_WIDTH);
        EXPECT_EQ(height, olm::fprint::MAX_IMAGE_HEIGHT);
    }
    // Finger events of the reader pair up: PLACED, at most one IMAGE,
    // REMOVED, and again; nothing of a placement outside its pair.
    void expectPaired() {
        int open = 0, images = 0;
        for (int32_t code : log_.codesOf(reader_)) {
            if (code == EVENT_FINGER_PLACED) {
                EXPECT_EQ(open, 0) << "PLACED inside a placement";
                open = 1;
                images = 0;
            } else if (code == EVENT_IMAGE) {
                EXPECT_EQ(open, 1) << "IMAGE outside a placement";
                EXPECT_EQ(++images, 1) << "two images in one placement";
            } else if (code == EVENT_FINGER_REMOVED) {
                EXPECT_EQ(open, 1) << "REMOVED without PLACED";
                open = 0;
            }
        }
        EXPECT_EQ(open, 0) << "a placement left open";
    }
    void expectRecordedImage(const ImageRecord& record, const std::vector<uint8_t>& pixels) {
        const olm::tools::GreyImage expected = recordedImage(rec_);
        EXPECT_EQ(record.width, expected.width);
        EXPECT_EQ(record.height, expected.height);
        EXPECT_EQ(record.size, expected.width * expected.height);
        EXPECT_EQ(record.resolution, olm::fprint::DEFAULT_RESOLUTION_DPI);
        EXPECT_EQ(record.channels, 1);
        ASSERT_GE(pixels.size(), expected.pixels.size());
        EXPECT_TRUE(std::equal(expected.pixels.begin(), expected.pixels.end(), pixels.begin()))
            << "the image differs from the recorded one";
    }

    Recording rec_;
    EventLog log_;
    olmtest::Plugin plugin_{"libOlmModuleFprint.so"};
    std::string reader_;
    bool started_ = true;
    size_t threadsBefore_ = 0, fdsBefore_ = 0;
};

TEST_F(FprintRecording, ReaderAppearsWithTheDevicesInfo) {
    EXPECT_EQ(reader_, "Fprint FP_0");
    ReaderInfo info{};
    ASSERT_EQ(module().getReaderInfo(reader_.c_str(), &info), CAPTURE_OK);
    EXPECT_STREQ(info.name, "Fprint FP_0");
    EXPECT_EQ(std::string(info.description), rec_.name);
    EXPECT_STREQ(info.vendor, "libfprint");
    EXPECT_EQ(std::string(info.model), rec_.driver);
    EXPECT_NE(std::string(info.serial).find("500 dpi where libfprint gives none"), std::string::npos) << info.serial;
    waitForSize();
}

TEST_F(FprintRecording, WaitingGetImageGetsTheRecordedPixels) {
    waitForSize();
    std::vector<uint8_t> buffer(size_t(olm::fprint::MAX_IMAGE_WIDTH) * olm::fprint::MAX_IMAGE_HEIGHT, 0xA5);
    ImageRecord record{};
    record.pixels = buffer.data();
    ASSERT_EQ(module().startCapture(reader_.c_str()), CAPTURE_OK);
    // The reader asks libfprint for a capture at its next pass, long after
    // this call has begun to wait.
    ASSERT_EQ(module().getImage(reader_.c_str(), 20000, &record), CAPTURE_OK);
    EXPECT_EQ(record.pixels, buffer.data());
    expectRecordedImage(record, buffer);
    // Nothing written past the image.
    const size_t size = size_t(record.size);
    EXPECT_TRUE(std::all_of(buffer.begin() + long(size), buffer.end(), [](uint8_t v) { return v == 0xA5; }));
    EXPECT_EQ(module().stopCapture(reader_.c_str()), CAPTURE_OK);
    stopModule();
    expectPaired();
}

TEST_F(FprintRecording, EventsCarryTheRecordedImageInPairs) {
    ASSERT_EQ(module().startCapture(reader_.c_str()), CAPTURE_OK);
    ASSERT_TRUE(log_.waitFor(EVENT_IMAGE, reader_, 1, 20000ms));
    ASSERT_TRUE(log_.waitFor(EVENT_FINGER_REMOVED, reader_, 1));
    const std::vector<int32_t> codes = log_.codesOf(reader_);
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(codes[1], EVENT_FINGER_PLACED);
    EXPECT_EQ(codes[2], EVENT_IMAGE);
    EXPECT_EQ(codes[3], EVENT_FINGER_REMOVED);
    for (const olmtest::Event& event : log_.eventsOf(reader_)) {
        if (event.code != EVENT_IMAGE) continue;
        expectRecordedImage(event.record, event.pixels);
        EXPECT_FALSE(event.dataNull);
        break;
    }
    stopModule();
    expectPaired();
}

TEST_F(FprintRecording, EndOfTheRecordingIsACleanFailure) {
    ASSERT_EQ(module().startCapture(reader_.c_str()), CAPTURE_OK);
    ASSERT_TRUE(log_.waitFor(EVENT_FINGER_REMOVED, reader_, 1, 20000ms));
    // The recorded capture is over: the next placement is the replay's
    // business. A pcapng replay stops answering, libfprint's transfers time
    // out, and the caller ends at its time-out; an ioctl replay may answer.
    std::vector<uint8_t> buffer(size_t(olm::fprint::MAX_IMAGE_WIDTH) * olm::fprint::MAX_IMAGE_HEIGHT);
    ImageRecord record{};
    record.pixels = buffer.data();
    const auto began = Clock::now();
    const int32_t code = module().getImage(reader_.c_str(), 12000, &record);
    const auto took = Clock::now() - began;
    if (rec_.pcap)
        EXPECT_TRUE(code == CAPTURE_TIMEOUT || code == CAPTURE_NOT_STARTED) << code;
    else
        EXPECT_TRUE(code == CAPTURE_OK || code == CAPTURE_TIMEOUT || code == CAPTURE_NOT_STARTED) << code;
    EXPECT_LT(took, 15000ms);
    stopModule();
    expectPaired();
}

TEST_F(FprintRecording, StopReleasesAWaitingCallerPromptly) {
    ASSERT_EQ(module().startCapture(reader_.c_str()), CAPTURE_OK);
    ASSERT_TRUE(log_.waitFor(EVENT_FINGER_REMOVED, reader_, 1, 20000ms));
    std::atomic<int32_t> code{1};
    std::atomic<uint64_t> token{0};
    std::atomic<bool> returned{false};
    CaptureModule& captureModule = module();  // getModules is for one host thread at a time
    std::thread waiter([&] {
        std::vector<uint8_t> buffer(size_t(olm::fprint::MAX_IMAGE_WIDTH) * olm::fprint::MAX_IMAGE_HEIGHT);
        ImageRecord record{};
        record.pixels = buffer.data();
        token = olmtest::currentThreadToken();
        code = captureModule.getImage(reader_.c_str(), 0, &record);
        returned = true;
    });
    // Lets it wait (or be served by a placement); whatever it gets, stop
    // must end it.
    EXPECT_TRUE(olmtest::eventually([&] { return returned || (token != 0 && olmtest::threadIsAsleep(token)); }));
    stopModule();
    waiter.join();
    EXPECT_TRUE(code == CAPTURE_TIMEOUT || code == CAPTURE_OK) << code;
    expectPaired();
}

TEST_F(FprintRecording, HelperThatDiesIsARemovedReaderAndComesBack) {
    const std::vector<pid_t> helpers = children();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(module().startCapture(reader_.c_str()), CAPTURE_OK);
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(log_.waitFor(EVENT_READER_REMOVED, reader_));
    EXPECT_EQ(module().startCapture(reader_.c_str()), CAPTURE_READER_NOT_FOUND);
    // A new helper finds the device again.
    ASSERT_TRUE(log_.waitFor(EVENT_READER_ADDED, reader_, 2));
    stopModule();
    expectPaired();
}

// The command a user runs on a recorded reader writes the recorded image
// and succeeds: olm-capture capture, the plug-in found by its brand word.
TEST(FprintTool, CaptureWritesTheRecordedImage) {
    const Recording rec = recording();
    const std::string out = std::string(OLM_FPRINT_SCRATCH) + "/" + rec.driver + ".png";
    std::remove(out.c_str());
    const std::string command = std::string("'") + OLM_CAPTURE_TOOL +
                                "' capture --plugin fprint --no-simulate --timeout 30s --out '" + out + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    olm::tools::GreyImage written, expected = recordedImage(rec);
    std::string error;
    ASSERT_TRUE(olm::tools::readGreyImage(out, written, error)) << error;
    EXPECT_EQ(written.width, expected.width);
    EXPECT_EQ(written.height, expected.height);
    EXPECT_EQ(written.pixels, expected.pixels) << "the written image differs from the recorded one";
}

}  // namespace
