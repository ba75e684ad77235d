// Every vendor operation of every brand made to fail, once and for good,
// through the simulator at the point where the plug-in calls it; for each,
// the reaction the host must see (result codes, the events it gets and does
// not get) and the recovery once the fault is healed, after the restart or
// re-plugging that the plug-in needs, where it needs one.
//
// A count of n fails the next n calls of the operation, so for an operation
// that the plug-in calls at two points (Futronic opens a device once to read
// its serial number, then again to capture), n = 2 reaches the second point.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ReliabilitySupport.h"

namespace {

using olmrel::Brand;
using olmtest::EventLog;

// What the host sees when the operation fails.
enum class Reaction {
    StartFails,       // module start returns CAPTURE_ERROR; a later start (healed) works
    StopFails,        // module stop returns CAPTURE_ERROR; the readers stay; stop and start again recover
    DiscoveryPauses,  // nothing arrives or leaves while the listing fails; once healed, both are seen
    SkipsDevice,      // the device gets no reader while the fault lasts, then gets one without a restart
    EmptySerial,      // the reader comes and captures, with an empty serial text
    DeadReader,       // the reader comes but never opens its device while the fault lasts; re-plugging recovers
    OpenRetried,      // the reader's open fails, is tried again and works: it captures without a re-plug
    GrabFails,        // no finger is seen while the fault lasts; capture goes on once healed
    NoImage,          // the finger events come, the image does not
    Harmless,         // a result the plug-in does not examine: everything works
    NoRemovals,       // removals are not reported until the module is started again
    ListedRemovals,   // the library's notification is lost; the watch loop reports removals
};

const char* reactionName(Reaction reaction) {
    switch (reaction) {
        case Reaction::StartFails: return "StartFails";
        case Reaction::StopFails: return "StopFails";
        case Reaction::DiscoveryPauses: return "DiscoveryPauses";
        case Reaction::SkipsDevice: return "SkipsDevice";
        case Reaction::EmptySerial: return "EmptySerial";
        case Reaction::DeadReader: return "DeadReader";
        case Reaction::OpenRetried: return "OpenRetried";
        case Reaction::GrabFails: return "GrabFails";
        case Reaction::NoImage: return "NoImage";
        case Reaction::Harmless: return "Harmless";
        case Reaction::NoRemovals: return "NoRemovals";
        case Reaction::ListedRemovals: return "ListedRemovals";
    }
    return "?";
}

struct Fault {
    size_t brand;  // index into olmrel::brands()
    const char* operation;
    int count;  // calls to fail; -1 every call until healed
    Reaction reaction;
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << olmrel::brands()[fault.brand].word << " " << fault.operation << " x" << fault.count << " "
         << reactionName(fault.reaction);
}

constexpr size_t SUPREMA = 0, FUTRONIC = 1, NITGEN = 2, SECUGEN = 3;

const Fault kFaults[] = {
    {SUPREMA, "libraryInit", 1, Reaction::StartFails},
    {SUPREMA, "libraryInit", -1, Reaction::StartFails},
    {SUPREMA, "libraryUninit", 1, Reaction::StopFails},
    {SUPREMA, "libraryUninit", -1, Reaction::StopFails},
    {SUPREMA, "setDeviceCallback", 1, Reaction::ListedRemovals},
    {SUPREMA, "setDeviceCallback", -1, Reaction::ListedRemovals},
    {SUPREMA, "deviceCount", 1, Reaction::DiscoveryPauses},
    {SUPREMA, "deviceCount", -1, Reaction::DiscoveryPauses},
    {SUPREMA, "deviceHandle", 1, Reaction::SkipsDevice},
    {SUPREMA, "deviceHandle", -1, Reaction::SkipsDevice},
    {SUPREMA, "deviceIdText", 1, Reaction::SkipsDevice},
    {SUPREMA, "deviceIdText", -1, Reaction::SkipsDevice},
    {SUPREMA, "readParameter", 1, Reaction::EmptySerial},
    {SUPREMA, "readParameter", -1, Reaction::EmptySerial},
    {SUPREMA, "writeParameter", 1, Reaction::OpenRetried},
    {SUPREMA, "writeParameter", -1, Reaction::DeadReader},
    {SUPREMA, "imageGeometry", 1, Reaction::OpenRetried},
    {SUPREMA, "imageGeometry", -1, Reaction::DeadReader},
    {SUPREMA, "grabImage", 1, Reaction::GrabFails},
    {SUPREMA, "grabImage", -1, Reaction::GrabFails},
    {SUPREMA, "copyImage", 1, Reaction::GrabFails},
    {SUPREMA, "copyImage", -1, Reaction::GrabFails},
    {SUPREMA, "frameDone", 1, Reaction::Harmless},
    {SUPREMA, "frameDone", -1, Reaction::Harmless},
    {SUPREMA, "abortCapture", 1, Reaction::Harmless},
    {SUPREMA, "abortCapture", -1, Reaction::Harmless},

    {FUTRONIC, "ftrScanGetInterfaces", 1, Reaction::DiscoveryPauses},
    {FUTRONIC, "ftrScanGetInterfaces", -1, Reaction::DiscoveryPauses},
    {FUTRONIC, "ftrScanOpenDeviceOnInterface", 1, Reaction::EmptySerial},  // the serial read
    {FUTRONIC, "ftrScanOpenDeviceOnInterface", 2, Reaction::OpenRetried},  // and the capture
    {FUTRONIC, "ftrScanOpenDeviceOnInterface", -1, Reaction::DeadReader},
    {FUTRONIC, "ftrScanGetSerialNumber", 1, Reaction::EmptySerial},
    {FUTRONIC, "ftrScanGetSerialNumber", -1, Reaction::EmptySerial},
    {FUTRONIC, "ftrScanCloseDevice", 1, Reaction::Harmless},
    {FUTRONIC, "ftrScanCloseDevice", -1, Reaction::Harmless},
    {FUTRONIC, "ftrScanGetImageSize", 1, Reaction::OpenRetried},
    {FUTRONIC, "ftrScanGetImageSize", -1, Reaction::DeadReader},
    {FUTRONIC, "ftrScanSetOptions", 1, Reaction::OpenRetried},
    {FUTRONIC, "ftrScanSetOptions", -1, Reaction::DeadReader},
    {FUTRONIC, "ftrScanGetImage2", 1, Reaction::GrabFails},
    {FUTRONIC, "ftrScanGetImage2", -1, Reaction::GrabFails},

    // NBioAPI_Init: before the module's start it is the module's handle,
    // after it a new reader's. Each reader terminates its own handle before
    // the module terminates its own, so x2 reaches the module's.
    {NITGEN, "NBioAPI_Init", 1, Reaction::StartFails},
    {NITGEN, "NBioAPI_Init", -1, Reaction::StartFails},
    {NITGEN, "NBioAPI_Init", 1, Reaction::OpenRetried},
    {NITGEN, "NBioAPI_Terminate", 2, Reaction::StopFails},
    {NITGEN, "NBioAPI_Terminate", -1, Reaction::StopFails},
    {NITGEN, "NBioAPI_EnumerateDeviceEx", 1, Reaction::DiscoveryPauses},
    {NITGEN, "NBioAPI_EnumerateDeviceEx", -1, Reaction::DiscoveryPauses},
    {NITGEN, "NBioAPI_OpenDevice", 1, Reaction::OpenRetried},
    {NITGEN, "NBioAPI_OpenDevice", -1, Reaction::DeadReader},
    {NITGEN, "NBioAPI_GetDeviceInfo", 1, Reaction::OpenRetried},
    {NITGEN, "NBioAPI_GetDeviceInfo", -1, Reaction::DeadReader},
    {NITGEN, "NBioAPI_CheckFinger", 1, Reaction::GrabFails},
    {NITGEN, "NBioAPI_CheckFinger", -1, Reaction::GrabFails},
    {NITGEN, "NBioAPI_Capture", 1, Reaction::NoImage},
    {NITGEN, "NBioAPI_Capture", -1, Reaction::NoImage},
    {NITGEN, "NBioAPI_CloseDevice", 1, Reaction::Harmless},
    {NITGEN, "NBioAPI_CloseDevice", -1, Reaction::Harmless},

    // CreateSGFPMObject: before the module's start it is the module's object,
    // after it a new reader's (DeadReader injects once the module runs).
    {SECUGEN, "CreateSGFPMObject", 1, Reaction::StartFails},
    {SECUGEN, "CreateSGFPMObject", -1, Reaction::StartFails},
    {SECUGEN, "CreateSGFPMObject", 1, Reaction::DeadReader},
    {SECUGEN, "op0", 1, Reaction::Harmless},
    {SECUGEN, "op0", -1, Reaction::Harmless},
    {SECUGEN, "op2", 1, Reaction::OpenRetried},
    {SECUGEN, "op2", -1, Reaction::DeadReader},
    {SECUGEN, "op3", 1, Reaction::StartFails},
    {SECUGEN, "op3", -1, Reaction::StartFails},
    {SECUGEN, "op5", 1, Reaction::DiscoveryPauses},
    {SECUGEN, "op5", -1, Reaction::DiscoveryPauses},
    {SECUGEN, "op6", 1, Reaction::OpenRetried},
    {SECUGEN, "op6", -1, Reaction::DeadReader},
    {SECUGEN, "op7", 1, Reaction::Harmless},
    {SECUGEN, "op7", -1, Reaction::Harmless},
    {SECUGEN, "op8", 1, Reaction::OpenRetried},
    {SECUGEN, "op8", -1, Reaction::DeadReader},
    {SECUGEN, "op12", 1, Reaction::GrabFails},
    {SECUGEN, "op12", -1, Reaction::GrabFails},
};

// One plug-in and its simulator, as a host loads them, for one fault.
class VendorFault : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        sim = std::make_unique<olmtest::Simulator>(brand.simulatorFile);
        sim->reset();
        plugin = std::make_unique<olmtest::Plugin>(brand.pluginFile);
        ASSERT_GE(sim->calls(fault.operation), 0) << "the simulator does not know " << fault.operation;
    }
    void TearDown() override {
        sim->fail(fault.operation, 0);
        module().stop();
        plugin.reset();
        sim->reset();
    }

    CaptureModule& module() { return plugin->module(); }
    std::string name(size_t index) const { return brand.readerName(index); }
    const std::string& device(size_t index) const { return brand.devices[index]; }
    void inject() { ASSERT_EQ(sim->fail(fault.operation, fault.count), 0); }
    void heal() { ASSERT_EQ(sim->fail(fault.operation, 0), 0); }
    bool always() const { return fault.count < 0; }

    // Watching for something that must not happen: two of the brand's watch
    // passes, or the given number of further calls of a vendor operation.
    void quietly() const { std::this_thread::sleep_for(std::chrono::milliseconds(brand.quietMs())); }
    void callsGrow(const char* operation, long by) const {
        const long before = sim->calls(operation);
        EXPECT_TRUE(olmtest::eventually([&] { return sim->calls(operation) >= before + by; }))
            << operation << " was not called " << by << " more times";
    }

    void startAndAnnounce(size_t index) {
        const size_t before = log.count(EVENT_READER_ADDED, name(index));
        ASSERT_EQ(sim->attach(device(index)), 0);
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name(index), before + 1)) << name(index);
    }
    void replug(size_t index) {
        const size_t removed = log.count(EVENT_READER_REMOVED, name(index));
        ASSERT_EQ(sim->detach(device(index)), 0);
        ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name(index), removed + 1)) << name(index);
        startAndAnnounce(index);
    }

    bool imageArrived(const std::string& reader, const std::vector<uint8_t>& frame) {
        return olmtest::eventually([&] {
            for (const olmtest::Event& event : log.eventsOf(reader))
                if (event.code == EVENT_IMAGE && event.pixels == frame) return true;
            return false;
        });
    }
    // Capture on the reader delivers a placed frame, byte for byte, and the
    // lifting is reported.
    void expectCaptures(size_t index) {
        const int32_t started = module().startCapture(name(index).c_str());
        ASSERT_TRUE(started == CAPTURE_OK || started == CAPTURE_ALREADY_STARTED) << started;
        const auto frame = nextFrame();
        const size_t lifted = log.count(EVENT_FINGER_REMOVED, name(index));
        ASSERT_EQ(sim->place(device(index), frame.data()), 0);
        EXPECT_TRUE(imageArrived(name(index), frame)) << name(index) << " delivered no image";
        ASSERT_EQ(sim->lift(device(index)), 0);
        EXPECT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name(index), lifted + 1)) << name(index);
    }
    std::vector<uint8_t> nextFrame() { return olmrel::fingerFrame(brand.defaultWidth, brand.defaultHeight, tag_++, 1); }
    // getImage on a reader that cannot capture answers CAPTURE_NOT_STARTED at
    // once, so that a host loop of "time-out, try again" neither spins nor
    // hangs on it.
    void expectTurnedAway(size_t index) {
        std::vector<uint8_t> buffer(size_t(brand.defaultWidth) * size_t(brand.defaultHeight));
        ImageRecord timed{};
        timed.pixels = buffer.data();
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(module().getImage(name(index).c_str(), 3000, &timed), CAPTURE_NOT_STARTED);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000)) << "waited for nothing";
        ImageRecord unlimited{};
        unlimited.pixels = buffer.data();
        auto call =
            std::async(std::launch::async, [&] { return module().getImage(name(index).c_str(), 0, &unlimited); });
        if (call.wait_for(olmtest::kWait) != std::future_status::ready) {
            ADD_FAILURE() << "a getImage without time-out hangs on a reader that cannot capture";
            module().stop();  // releases it
        }
        EXPECT_EQ(call.get(), CAPTURE_NOT_STARTED);
    }
    bool deviceOpen(size_t index) {
        return olmtest::eventually([&] {
            int32_t width = 0, height = 0;
            return module().getImageSize(name(index).c_str(), &width, &height) == CAPTURE_OK;
        });
    }
    bool registered(size_t index) {
        ReaderInfo info{};
        return module().getReaderInfo(name(index).c_str(), &info) == CAPTURE_OK;
    }
    std::string serial(size_t index) {
        ReaderInfo info{};
        EXPECT_EQ(module().getReaderInfo(name(index).c_str(), &info), CAPTURE_OK);
        return info.serial != nullptr ? info.serial : "(null)";
    }

    const Fault fault = GetParam();
    const Brand& brand = olmrel::brands()[fault.brand];
    std::unique_ptr<olmtest::Simulator> sim;
    std::unique_ptr<olmtest::Plugin> plugin;
    EventLog log;

private:
    uint32_t tag_ = 0;
};

TEST_P(VendorFault, HostSeesTheDocumentedReactionAndRecovery) {
    switch (fault.reaction) {
        case Reaction::StartFails: {
            ASSERT_EQ(sim->attach(device(0)), 0);
            inject();
            EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ERROR);
            EXPECT_EQ(module().stop(), CAPTURE_NOT_STARTED);
            if (always()) {
                EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ERROR);
                heal();
            }
            EXPECT_TRUE(log.events().empty()) << "a module that failed to start sent events";
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name(0)));
            expectCaptures(0);
            break;
        }
        case Reaction::StopFails: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            expectCaptures(0);
            inject();
            EXPECT_EQ(module().stop(), CAPTURE_ERROR);
            EXPECT_EQ(log.count(EVENT_READER_REMOVED, name(0)), 0u);
            // The stopped reader stays registered.
            EXPECT_TRUE(registered(0));
            heal();
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            quietly();
            EXPECT_EQ(log.count(EVENT_READER_ADDED, name(0)), 1u) << "a still registered reader was announced again";
            ASSERT_EQ(module().stop(), CAPTURE_OK);
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name(0), 2));
            expectCaptures(0);
            break;
        }
        case Reaction::DiscoveryPauses: {
            // Device 0 leaves and device 1 comes while the listing fails.
            // Suprema still hears of the departure from its notification (the
            // reader of device 1 may then take the name of device 0's), so
            // the arrivals are counted over all names.
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            const long before = sim->calls(fault.operation);
            const size_t added = log.total(EVENT_READER_ADDED);
            inject();
            ASSERT_TRUE(olmtest::eventually([&] { return sim->calls(fault.operation) > before; }));
            ASSERT_EQ(sim->detach(device(0)), 0);
            ASSERT_EQ(sim->attach(device(1)), 0);
            if (always()) {
                quietly();
                EXPECT_EQ(log.total(EVENT_READER_ADDED), added) << "a reader added on a failed listing";
                if (brand.id != olmrel::BrandId::Suprema) {
                    EXPECT_EQ(log.count(EVENT_READER_REMOVED, name(0)), 0u) << "a reader removed on a failed listing";
                }
                EXPECT_GT(sim->calls(fault.operation), before + 1) << "the watch loop ended";
                heal();
            }
            EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, name(0))) << "the departure was never reported";
            EXPECT_TRUE(olmtest::eventually([&] { return log.total(EVENT_READER_ADDED) > added; }))
                << "the arrival was never reported";
            EXPECT_EQ(module().start(EventLog::callback()), CAPTURE_ALREADY_STARTED);
            break;
        }
        case Reaction::SkipsDevice: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            inject();
            ASSERT_EQ(sim->attach(device(0)), 0);
            if (always()) {
                callsGrow(fault.operation, 3);
                EXPECT_EQ(log.count(EVENT_READER_ADDED, name(0)), 0u);
                heal();
            }
            ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name(0)));
            expectCaptures(0);
            break;
        }
        case Reaction::EmptySerial: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            inject();
            startAndAnnounce(0);
            EXPECT_EQ(serial(0), "");
            expectCaptures(0);
            heal();
            replug(0);
            EXPECT_NE(serial(0), "");
            expectCaptures(0);
            break;
        }
        case Reaction::DeadReader: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            const long before = sim->calls(fault.operation);
            inject();
            startAndAnnounce(0);
            ASSERT_TRUE(olmtest::eventually([&] { return sim->calls(fault.operation) > before; }));
            EXPECT_EQ(module().startCapture(name(0).c_str()), CAPTURE_OK);
            ASSERT_EQ(sim->place(device(0)), 0);
            quietly();
            int32_t width = 0, height = 0;
            EXPECT_EQ(module().getImageSize(name(0).c_str(), &width, &height), CAPTURE_NOT_STARTED);
            EXPECT_EQ(log.count(EVENT_FINGER_PLACED, name(0)), 0u);
            EXPECT_EQ(log.count(EVENT_IMAGE, name(0)), 0u);
            expectTurnedAway(0);
            if (std::string(fault.operation) == "NBioAPI_GetDeviceInfo") {
                EXPECT_GT(sim->calls("NBioAPI_CloseDevice"), 0) << "the opened device was not closed";
            }
            heal();
            ASSERT_EQ(sim->lift(device(0)), 0);
            replug(0);
            expectCaptures(0);
            break;
        }
        case Reaction::OpenRetried: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            const long before = sim->calls(fault.operation);
            inject();
            startAndAnnounce(0);
            ASSERT_TRUE(olmtest::eventually([&] { return sim->calls(fault.operation) > before; }));
            EXPECT_TRUE(deviceOpen(0)) << "the open was not tried again";
            expectCaptures(0);
            EXPECT_EQ(log.count(EVENT_READER_ADDED, name(0)), 1u);
            break;
        }
        case Reaction::GrabFails: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            ASSERT_EQ(module().startCapture(name(0).c_str()), CAPTURE_OK);
            ASSERT_TRUE(deviceOpen(0));
            inject();
            const auto frame = nextFrame();
            ASSERT_EQ(sim->place(device(0), frame.data()), 0);
            if (always()) {
                callsGrow(brand.grabOperation, 10);
                EXPECT_EQ(log.count(EVENT_FINGER_PLACED, name(0)), 0u) << "a finger seen through failing grabs";
                EXPECT_EQ(log.count(EVENT_IMAGE, name(0)), 0u);
                heal();
            }
            EXPECT_TRUE(imageArrived(name(0), frame));
            ASSERT_EQ(sim->lift(device(0)), 0);
            ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name(0)));
            expectCaptures(0);
            break;
        }
        case Reaction::NoImage: {
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            ASSERT_EQ(module().startCapture(name(0).c_str()), CAPTURE_OK);
            ASSERT_TRUE(deviceOpen(0));
            inject();
            for (int placement = 0; placement < (always() ? 2 : 1); ++placement) {
                const size_t placed = log.count(EVENT_FINGER_PLACED, name(0));
                const size_t lifted = log.count(EVENT_FINGER_REMOVED, name(0));
                ASSERT_EQ(sim->place(device(0), nextFrame().data()), 0);
                ASSERT_TRUE(log.waitFor(EVENT_FINGER_PLACED, name(0), placed + 1));
                callsGrow(brand.grabOperation, 3);  // the capture call has returned
                EXPECT_EQ(log.count(EVENT_IMAGE, name(0)), 0u) << "an image from a failed capture";
                ASSERT_EQ(sim->lift(device(0)), 0);
                ASSERT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name(0), lifted + 1));
            }
            {
                // A caller waits, so the placement is kept from the host for
                // it; the capture fails and the caller's time-out ends while
                // the finger rests. The lifting must not bring a finger-removed
                // for a placement the host never saw placed.
                if (!always()) inject();
                const size_t placed = log.count(EVENT_FINGER_PLACED, name(0));
                const size_t lifted = log.count(EVENT_FINGER_REMOVED, name(0));
                std::vector<uint8_t> buffer(size_t(brand.defaultWidth) * size_t(brand.defaultHeight));
                ImageRecord record{};
                record.pixels = buffer.data();
                auto call =
                    std::async(std::launch::async, [&] { return module().getImage(name(0).c_str(), 1500, &record); });
                callsGrow(brand.grabOperation, 3);  // the caller waits by now
                ASSERT_EQ(sim->place(device(0), nextFrame().data()), 0);
                EXPECT_EQ(call.get(), CAPTURE_TIMEOUT);
                ASSERT_EQ(sim->lift(device(0)), 0);
                callsGrow(brand.grabOperation, 3);  // the lifting has been seen
                EXPECT_EQ(log.count(EVENT_FINGER_REMOVED, name(0)) - lifted,
                          log.count(EVENT_FINGER_PLACED, name(0)) - placed)
                    << "finger events that do not pair up";
            }
            heal();
            expectCaptures(0);
            break;
        }
        case Reaction::Harmless: {
            inject();
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            expectCaptures(0);
            EXPECT_EQ(module().stopCapture(name(0).c_str()), CAPTURE_OK);
            ASSERT_EQ(sim->detach(device(0)), 0);
            ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name(0)));
            EXPECT_EQ(module().stop(), CAPTURE_OK);
            EXPECT_GT(sim->calls(fault.operation), 0) << fault.operation << " was never called";
            heal();
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            expectCaptures(0);
            break;
        }
        case Reaction::NoRemovals: {
            inject();
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            ASSERT_EQ(sim->detach(device(0)), 0);
            quietly();
            EXPECT_EQ(log.count(EVENT_READER_REMOVED, name(0)), 0u);
            EXPECT_TRUE(registered(0)) << "the unreported reader should still be registered";
            heal();
            ASSERT_EQ(module().stop(), CAPTURE_OK);
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            ASSERT_EQ(sim->detach(device(0)), 0);
            EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, name(0)));
            break;
        }
        case Reaction::ListedRemovals: {
            inject();
            ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
            startAndAnnounce(0);
            ASSERT_EQ(sim->detach(device(0)), 0);
            EXPECT_TRUE(log.waitFor(EVENT_READER_REMOVED, name(0)));
            EXPECT_FALSE(registered(0));
            heal();
            startAndAnnounce(0);
            expectCaptures(0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, VendorFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             std::string name = std::string(olmrel::brands()[info.param.brand].word) + "_" +
                                                info.param.operation + "_" +
                                                (info.param.count < 0 ? std::string("always")
                                                                      : "x" + std::to_string(info.param.count)) +
                                                "_" + reactionName(info.param.reaction);
                             return name;
                         });

}  // namespace
