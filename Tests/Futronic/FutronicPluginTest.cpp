// What only the Futronic plug-in does (what every brand does is in
// Tests/EndToEnd), loaded with dlopen as a host loads it, driving the
// simulated scanner library through its control interface: naming; the
// vendor failures of its own; where the library file is found; a library
// that cannot be loaded or lacks a function; and scanners that report odd
// states, serials and geometry.
// (What the libraries export is checked by olm-plugin-exports; see
// CMakeLists.txt.)
//
// The watch loop lists the interfaces every two seconds, so arrivals and
// removals take up to that long. To show that something does not happen,
// the tests wait for the library to be listed again a few times (or for a
// number of grabs) rather than for a fixed time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "FutronicTestSupport.h"

namespace {

using futronictest::Control;
using futronictest::PluginAt;
using futronictest::testLibraryPath;
using olmtest::EventLog;
using olmtest::eventually;
using olmtest::pluginPath;

constexpr const char* kFS3 = "Futronic FS_3";
constexpr int kWidth = 320;
constexpr int kHeight = 480;

// Stops a module when the test leaves, also on a failed assertion, so that no
// thread of it outlives its library.
class StopOnExit {
public:
    explicit StopOnExit(CaptureModule& module) : module_(module) {}
    ~StopOnExit() { module_.stop(); }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

private:
    CaptureModule& module_;
};

// Waits until the library's interfaces have been listed `passes` more times:
// proof that the watch loop went round (and everything it would have done in
// those passes is done).
template <class Simulator>
bool waitForListings(const Simulator& simulator, long passes) {
    const long target = simulator.calls("ftrScanGetInterfaces") + passes;
    return eventually([&] { return simulator.calls("ftrScanGetInterfaces") >= target; },
                      olmtest::kWait + std::chrono::milliseconds(2000 * passes));
}

std::string serialOf(CaptureModule& module, const char* fullName) {
    ReaderInfo info{};
    if (module.getReaderInfo(fullName, &info) != CAPTURE_OK) return "<no reader>";
    return info.serial;
}

bool imageSizeIs(CaptureModule& module, const char* fullName, int32_t width, int32_t height) {
    int32_t w = 0;
    int32_t h = 0;
    return module.getImageSize(fullName, &w, &h) == CAPTURE_OK && w == width && h == height;
}

class FutronicPlugin : public ::testing::Test {
protected:
    // Loaded before the plug-in and held, so its state outlives the module's
    // stops (the plug-in releases its library on every stop).
    olmtest::Simulator simulator{futronictest::kSimulatorFile};
    olmtest::Plugin plugin{futronictest::kPluginFile};
    CaptureModule& module = plugin.module();
    EventLog log;

    void SetUp() override { simulator.reset(); }
    void TearDown() override {
        module.stop();
        simulator.reset();
    }
};

// Readers are named after their interface, up to the widest, FS_127; each
// start loads the library afresh and announces every attached scanner again.
TEST_F(FutronicPlugin, ReadersAreNamedAfterTheirInterfaceAndComeBackAfterARestart) {
    struct Reader {
        const char* device;
        const char* fullName;
        const char* serial;
    };
    const Reader readers[] = {{"0", "Futronic FS_0", "FS000SIM"},
                              {"99", "Futronic FS_99", "FS099SIM"},
                              {"127", "Futronic FS_127", "FS127SIM"}};
    for (const Reader& reader : readers) ASSERT_EQ(simulator.attach(reader.device), 0);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
        for (const Reader& reader : readers) {
            ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, reader.fullName, size_t(start))) << reader.fullName;
            EXPECT_EQ(serialOf(module, reader.fullName), reader.serial);
        }
        EXPECT_EQ(module.stop(), CAPTURE_OK);
        EXPECT_EQ(serialOf(module, "Futronic FS_0"), "<no reader>");
    }
    EXPECT_EQ(log.events().size(), 6u) << "arrivals only";
}

// A scanner whose device cannot be opened, sized or set up still gets its
// reader, once: getImageSize answers -4, the device is closed again after
// each attempt, and the open is tried again now and then. It is replaced
// after it has been unplugged.
struct OpenFailure {
    const char* operation;
    const char* serial;  // the construction's open shares the failure
    long sizeCalls;
    long optionCalls;
    long closeCalls;
};
void PrintTo(const OpenFailure& failure, std::ostream* out) { *out << failure.operation; }

class FutronicOpenFailure : public FutronicPlugin, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(FutronicOpenFailure, ReaderStaysRegisteredWithoutADevice) {
    const OpenFailure& failure = GetParam();
    ASSERT_EQ(simulator.fail(failure.operation, -1), 0);
    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3));
    ASSERT_TRUE(waitForListings(simulator, 2));

    EXPECT_EQ(log.count(EVENT_READER_ADDED, kFS3), 1u);
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(module.getImageSize(kFS3, &width, &height), CAPTURE_NOT_STARTED);
    EXPECT_EQ(module.startCapture(kFS3), CAPTURE_OK);
    EXPECT_EQ(serialOf(module, kFS3), failure.serial);
    // The open is tried again after a pause; each attempt takes the steps up
    // to the failing one and closes what it opened.
    ASSERT_TRUE(eventually([&] { return simulator.calls("ftrScanOpenDeviceOnInterface") >= 3; }))
        << "the open was not tried again";
    ASSERT_EQ(module.stop(), CAPTURE_OK);
    const long attempts = simulator.calls("ftrScanOpenDeviceOnInterface") - 1;
    EXPECT_EQ(simulator.calls("ftrScanGetImageSize"), failure.sizeCalls * attempts);
    EXPECT_EQ(simulator.calls("ftrScanSetOptions"), failure.optionCalls * attempts);
    EXPECT_EQ(simulator.calls("ftrScanCloseDevice"), failure.closeCalls == 0 ? 0 : attempts + 1);
    EXPECT_EQ(simulator.calls("ftrScanGetImage2"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3, 2));

    ASSERT_EQ(simulator.fail(failure.operation, 0), 0);
    ASSERT_EQ(simulator.detach("3"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, kFS3));
    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3, 3));
    EXPECT_TRUE(eventually([&] { return imageSizeIs(module, kFS3, kWidth, kHeight); }));
}

INSTANTIATE_TEST_SUITE_P(EachStep, FutronicOpenFailure,
                         ::testing::Values(OpenFailure{"ftrScanOpenDeviceOnInterface", "", 0, 0, 0},
                                           OpenFailure{"ftrScanGetImageSize", "FS003SIM", 1, 0, 2},
                                           OpenFailure{"ftrScanSetOptions", "FS003SIM", 1, 1, 2}),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) {
                             return std::string(info.param.operation);
                         });

// Without a serial number the reader is made all the same, and works.
struct SerialFailure {
    const char* operation;
    int count;
};
void PrintTo(const SerialFailure& failure, std::ostream* out) { *out << failure.operation << " x " << failure.count; }

class FutronicSerialFailure : public FutronicPlugin, public ::testing::WithParamInterface<SerialFailure> {};

TEST_P(FutronicSerialFailure, ReaderHasAnEmptySerialAndWorks) {
    ASSERT_EQ(simulator.fail(GetParam().operation, GetParam().count), 0);
    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3));
    EXPECT_EQ(serialOf(module, kFS3), "");
    EXPECT_TRUE(eventually([&] { return imageSizeIs(module, kFS3, kWidth, kHeight); }));
}

INSTANTIATE_TEST_SUITE_P(EachCause, FutronicSerialFailure,
                         ::testing::Values(SerialFailure{"ftrScanOpenDeviceOnInterface", 1},
                                           SerialFailure{"ftrScanGetSerialNumber", -1}),
                         [](const ::testing::TestParamInfo<SerialFailure>& info) {
                             return std::string(info.param.operation);
                         });

// A failed grab says nothing about the finger: neither a lifted nor a placed
// finger is reported while grabs fail, and both are once they work again.
TEST_F(FutronicPlugin, FailedGrabsGiveNoVerdict) {
    using Clock = std::chrono::steady_clock;
    // After 2.5 s of nothing but failed grabs the reader takes its device for
    // dead and opens it again, which ends the placement; a removal sooner
    // than that after the grabs began to fail came from a failed grab.
    constexpr std::chrono::milliseconds kReopenAfter{2500};
    // When each removal arrived, taken on the plug-in's thread; shared with
    // the hook, which the log keeps beyond this body.
    struct Removals {
        std::mutex mutex;
        std::vector<Clock::time_point> at;
    };
    const auto removals = std::make_shared<Removals>();
    log.onEvent([removals](const olmtest::Event& event) {
        if (event.code != EVENT_FINGER_REMOVED) return;
        std::lock_guard<std::mutex> lock(removals->mutex);
        removals->at.push_back(Clock::now());
    });

    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3));
    ASSERT_EQ(module.startCapture(kFS3), CAPTURE_OK);
    const std::vector<uint8_t> placed = olmtest::stripedFrame(kWidth, kHeight);
    ASSERT_EQ(simulator.place("3", placed.data()), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kFS3));

    auto failingGrabs = [&](int grabs) {
        const long target = simulator.calls("ftrScanGetImage2") + grabs;
        return eventually([&] { return simulator.calls("ftrScanGetImage2") >= target; });
    };
    const Clock::time_point failingSince = Clock::now();
    ASSERT_EQ(simulator.fail("ftrScanGetImage2", -1), 0);
    ASSERT_EQ(simulator.lift("3"), 0);
    // A failed grab is followed by the capture pause (50 ms), where an
    // immediate retry made millions a second. Grab before+1 comes after
    // `since` and each later one 50 ms or more after the one before, so a
    // slower machine only lengthens the span.
    constexpr long kGrabs = 20;
    const Clock::time_point since = Clock::now();
    const long before = simulator.calls("ftrScanGetImage2");
    ASSERT_TRUE(eventually([&] { return simulator.calls("ftrScanGetImage2") >= before + kGrabs; }));
    auto msSince = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    EXPECT_GE(msSince(since, Clock::now()), 50 * (kGrabs - 1)) << "failed grabs are retried without a pause";
    {
        std::lock_guard<std::mutex> lock(removals->mutex);
        for (const Clock::time_point at : removals->at)
            EXPECT_GE(msSince(failingSince, at), kReopenAfter.count()) << "a failed grab ended the placement";
    }
    ASSERT_EQ(simulator.fail("ftrScanGetImage2", 0), 0);
    ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, kFS3));

    ASSERT_EQ(simulator.fail("ftrScanGetImage2", -1), 0);
    ASSERT_EQ(simulator.place("3", placed.data()), 0);
    ASSERT_TRUE(failingGrabs(30));
    EXPECT_EQ(log.count(EVENT_FINGER_PLACED, kFS3), 1u);
    ASSERT_EQ(simulator.fail("ftrScanGetImage2", 0), 0);
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, kFS3, 2));
    EXPECT_EQ(log.count(EVENT_FINGER_PLACED, kFS3), 2u);
}

// A library without ftrScanGetInterfaces: the module starts, finds nothing
// and stays started. The real plug-in, started beside it, shows the time
// that went by: two of its watch passes.
TEST_F(FutronicPlugin, LibraryWithoutTheListingFindsNoReader) {
    Control missing(testLibraryPath(futronictest::kMissingSimulatorFile));
    missing.reset();
    ASSERT_EQ(missing.attach("4"), 0);
    PluginAt missingPlugin(testLibraryPath(futronictest::kMissingPluginFile));
    CaptureModule& missingModule = missingPlugin.module();
    ASSERT_NE(&missingModule, &module);
    ASSERT_EQ(missingModule.start(EventLog::callback()), CAPTURE_OK);
    StopOnExit stopMissing(missingModule);

    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3));
    ASSERT_EQ(simulator.detach("3"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, kFS3));

    EXPECT_EQ(log.count(EVENT_READER_ADDED, "Futronic FS_4"), 0u);
    EXPECT_EQ(missing.calls("ftrScanGetInterfaces"), 0);
    EXPECT_EQ(missing.calls("ftrScanOpenDeviceOnInterface"), 0);
    EXPECT_EQ(missingModule.start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
    EXPECT_EQ(missingModule.stop(), CAPTURE_OK);
    missing.reset();
}

TEST(FutronicBinding, LibraryThatCannotBeLoadedFailsEveryStart) {
    PluginAt plugin(testLibraryPath(futronictest::kNowherePluginFile));
    CaptureModule& module = plugin.module();
    EventLog log;
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ERROR);
    EXPECT_EQ(module.start(EventLog::callback()), CAPTURE_ERROR);
    EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
    ReaderInfo info{};
    EXPECT_EQ(module.getReaderInfo("Futronic FS_0", &info), CAPTURE_READER_NOT_FOUND);
}

// A folder of its own, removed with what it holds.
class TemporaryFolder {
public:
    TemporaryFolder() {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("olm-futronic-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) path_ = candidate.generic_string();
        }
    }
    ~TemporaryFolder() {
        for (const std::string& file : files_) std::remove(file.c_str());
        std::error_code error;
        if (!path_.empty()) std::filesystem::remove(path_, error);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    // Copies source into the folder under its own file name; the new path.
    std::string copy(const std::string& source) {
        const std::string target = path_ + source.substr(source.rfind('/'));
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary);
        out << in.rdbuf();
        files_.push_back(target);
        return target;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// The plug-in, copied alone into a folder of its own, finds no library there,
// not even with a library of that name in the current directory; once the
// library is put beside it, the next start loads it.
TEST(FutronicBinding, LibraryIsLoadedFromThePluginsOwnFolderOnEveryStart) {
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string pluginCopy = folder.copy(pluginPath(futronictest::kPluginFile));
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(OLM_PLUGIN_DIR), 0);
    PluginAt plugin(pluginCopy);
    CaptureModule& module = plugin.module();
    EventLog log;
    const int32_t withoutLibrary = module.start(EventLog::callback());
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(withoutLibrary, CAPTURE_ERROR);

    Control simulator(folder.copy(pluginPath(futronictest::kSimulatorFile)));
    ASSERT_EQ(simulator.attach("3"), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    StopOnExit stop(module);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, kFS3));
    EXPECT_EQ(serialOf(module, kFS3), "FS003SIM");
    EXPECT_EQ(module.stop(), CAPTURE_OK);
}

// The odd test library: scanners that report states other than 0 and 1, a
// serial number that fills its buffer, and geometry that cannot be a frame.
class FutronicOddLibrary : public ::testing::Test {
protected:
    Control odd{testLibraryPath(futronictest::kOddSimulatorFile)};
    PluginAt plugin{testLibraryPath(futronictest::kOddPluginFile)};
    CaptureModule& module = plugin.module();
    EventLog log;

    void SetUp() override { odd.reset(); }
    void TearDown() override {
        module.stop();
        odd.reset();
    }
};

TEST_F(FutronicOddLibrary, StatesOtherThanAttachedOrEmptyAreIgnored) {
    ASSERT_EQ(odd.attach("5"), 0);
    ASSERT_EQ(odd.attach("6"), 0);
    ASSERT_EQ(odd.place("6"), 0);  // interface 6 now reports 2
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Futronic FS_5"));

    ASSERT_EQ(odd.place("5"), 0);  // interface 5 reports 2 while its reader is registered
    ASSERT_TRUE(waitForListings(odd, 2));
    EXPECT_EQ(log.count(EVENT_READER_ADDED, "Futronic FS_6"), 0u) << "2 creates no reader";
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, "Futronic FS_5"), 0u) << "2 removes no reader";

    ASSERT_EQ(odd.lift("6"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Futronic FS_6"));
    ASSERT_EQ(odd.detach("5"), 0);
    ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, "Futronic FS_5"));
    EXPECT_EQ(log.count(EVENT_READER_ADDED, "Futronic FS_5"), 1u);
    EXPECT_EQ(log.count(EVENT_READER_REMOVED, "Futronic FS_6"), 0u);
}

TEST_F(FutronicOddLibrary, AbsurdGeometryFailsTheOpenAndTheSerialIsTerminated) {
    ASSERT_EQ(odd.attach("5"), 0);            // 320 x 480
    ASSERT_EQ(odd.attach("10", 0, 0, 1), 0);  // width 0
    ASSERT_EQ(odd.attach("11", 0, 0, 2), 0);  // width -320
    ASSERT_EQ(odd.attach("12", 0, 0, 3), 0);  // 65536 x 65536
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    const char* absurd[] = {"Futronic FS_10", "Futronic FS_11", "Futronic FS_12"};
    for (const char* name : absurd) ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name)) << name;
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Futronic FS_5"));
    EXPECT_TRUE(eventually([&] { return imageSizeIs(module, "Futronic FS_5", kWidth, kHeight); }));
    // Four opens to read serials and four by the capture loops; all but the
    // sound scanner's device closed again.
    EXPECT_TRUE(eventually(
        [&] { return odd.calls("ftrScanOpenDeviceOnInterface") == 8 && odd.calls("ftrScanCloseDevice") == 7; }));
    EXPECT_EQ(odd.calls("ftrScanSetOptions"), 1) << "only the sound scanner gets that far";

    for (const char* name : absurd) {
        int32_t width = 0;
        int32_t height = 0;
        EXPECT_EQ(module.getImageSize(name, &width, &height), CAPTURE_NOT_STARTED) << name;
    }
    EXPECT_EQ(serialOf(module, "Futronic FS_5"), "ODDSERIA") << "cut at the buffer's last byte";
    EXPECT_EQ(module.stop(), CAPTURE_OK);
    EXPECT_EQ(odd.calls("ftrScanCloseDevice"), 8);
}

}  // namespace
