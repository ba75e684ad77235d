// Bad input, for every brand: from the host (null and unknown names, null
// records and pointers) and from devices (absurd geometry, over-long texts,
// frames without a finger). Each gets a result code or is ignored, never a
// crash, and the reader goes on working afterwards.
#include <gtest/gtest.h>

#include <PluginHarness.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ReliabilitySupport.h"

namespace {

using olmrel::Brand;
using olmtest::EventLog;

class BadInput : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        sim = std::make_unique<olmtest::Simulator>(brand.simulatorFile);
        sim->reset();
        plugin = std::make_unique<olmtest::Plugin>(brand.pluginFile);
        ASSERT_EQ(module().start(EventLog::callback()), CAPTURE_OK);
    }
    void TearDown() override {
        module().stop();
        plugin.reset();
        sim->reset();
    }
    CaptureModule& module() { return plugin->module(); }

    // Attaches the device, waits for its reader and switches capture on.
    void attachCapturing(const std::string& device, const std::string& name, int width = 0, int height = 0,
                         int dpi = 0) {
        const size_t before = log.count(EVENT_READER_ADDED, name);
        ASSERT_EQ(sim->attach(device, width, height, dpi), 0) << width << "x" << height << " at " << dpi;
        ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name, before + 1)) << name;
        ASSERT_EQ(module().startCapture(name.c_str()), CAPTURE_OK);
    }
    void detach(const std::string& device, const std::string& name) {
        const size_t before = log.count(EVENT_READER_REMOVED, name);
        ASSERT_EQ(sim->detach(device), 0);
        ASSERT_TRUE(log.waitFor(EVENT_READER_REMOVED, name, before + 1)) << name;
    }
    bool imageArrived(const std::string& name, const std::vector<uint8_t>& frame) {
        return olmtest::eventually([&] {
            for (const olmtest::Event& event : log.eventsOf(name))
                if (event.code == EVENT_IMAGE && event.pixels == frame) return true;
            return false;
        });
    }
    void callsGrow(const char* operation, long by) {
        const long before = sim->calls(operation);
        EXPECT_TRUE(olmtest::eventually([&] { return sim->calls(operation) >= before + by; })) << operation;
    }
    // A finger placed on the reader reaches the host, byte for byte.
    void expectCaptures(const std::string& device, const std::string& name, int width, int height, uint32_t tag) {
        const auto frame = olmrel::fingerFrame(width, height, tag, 3);
        const size_t lifted = log.count(EVENT_FINGER_REMOVED, name);
        ASSERT_EQ(sim->place(device, frame.data()), 0);
        EXPECT_TRUE(imageArrived(name, frame)) << name << " " << width << "x" << height;
        ASSERT_EQ(sim->lift(device), 0);
        EXPECT_TRUE(log.waitFor(EVENT_FINGER_REMOVED, name, lifted + 1)) << name;
    }

    const Brand& brand = olmrel::brands()[GetParam()];
    std::unique_ptr<olmtest::Simulator> sim;
    std::unique_ptr<olmtest::Plugin> plugin;
    EventLog log;
};

// Every name-taking operation, with a null name and with names no reader
// has, answers CAPTURE_READER_NOT_FOUND; null records and pointers with a
// known name answer CAPTURE_ERROR.
TEST_P(BadInput, NamesAndRecordsFromTheHost) {
    const std::string name = brand.readerName(0);
    attachCapturing(brand.devices[0], name);
    ASSERT_TRUE(olmtest::eventually([&] {
        int32_t width = 0, height = 0;
        return module().getImageSize(name.c_str(), &width, &height) == CAPTURE_OK;
    }));

    const std::string suffix = name.substr(name.find(' ') + 1);
    std::string highBytes = std::string(brand.moduleName) + suffix;
    highBytes.back() = char(0xB1);
    const std::vector<std::string> unknown = {
        "",
        " ",
        suffix,                                                   // no blank
        name + " ",                                               // trailing blank
        std::string(brand.moduleName),                            // nothing after the blank
        std::string(brand.moduleName) + " " + suffix,             // two blanks
        highBytes,                                                // a byte above 127
        std::string(brand.moduleName) + "\xe2\x80\x8b" + suffix,  // multi-byte text
        name + std::string(4096, '0'),                            // longer than any reader's
        std::string(100000, 'x') + " " + suffix + "x",
        name + "\n",
    };
    std::vector<uint8_t> buffer(size_t(brand.defaultWidth) * size_t(brand.defaultHeight));
    ImageRecord record{};
    record.pixels = buffer.data();
    ReaderInfo info{};
    int32_t width = 0, height = 0;
    auto everyOperation = [&](const char* text) {
        SCOPED_TRACE(text != nullptr ? "name of " + std::to_string(std::strlen(text)) + " bytes" : "null name");
        EXPECT_EQ(module().startCapture(text), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().stopCapture(text), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getImage(text, 1, &record), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getImage(text, 0, nullptr), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().reservedA(text, 0), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().reservedB(text, -1), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getReaderInfo(text, &info), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getReaderInfo(text, nullptr), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getImageSize(text, &width, &height), CAPTURE_READER_NOT_FOUND);
        EXPECT_EQ(module().getImageSize(text, nullptr, nullptr), CAPTURE_READER_NOT_FOUND);
    };
    everyOperation(nullptr);
    for (const std::string& text : unknown) everyOperation(text.c_str());

    // The known name with null records and pointers. The waits end at once:
    // nothing is placed, and a null record is refused before any wait.
    EXPECT_EQ(module().getImage(name.c_str(), 0, nullptr), CAPTURE_ERROR);
    ImageRecord noPixels{};
    EXPECT_EQ(module().getImage(name.c_str(), 0, &noPixels), CAPTURE_ERROR);
    EXPECT_EQ(module().getReaderInfo(name.c_str(), nullptr), CAPTURE_ERROR);
    EXPECT_EQ(module().getImageSize(name.c_str(), nullptr, &height), CAPTURE_ERROR);
    EXPECT_EQ(module().getImageSize(name.c_str(), &width, nullptr), CAPTURE_ERROR);
    EXPECT_EQ(module().getImageSize(name.c_str(), nullptr, nullptr), CAPTURE_ERROR);
    EXPECT_EQ(module().reservedA(name.c_str(), INTPTR_MIN), CAPTURE_NOT_SUPPORTED);
    EXPECT_EQ(module().reservedB(name.c_str(), INTPTR_MAX), CAPTURE_NOT_SUPPORTED);

    EXPECT_TRUE(log.eventsOf("").empty());
    expectCaptures(brand.devices[0], name, brand.defaultWidth, brand.defaultHeight, 1);
}

// Devices of absurd geometry and resolution come and go without harm; where
// the frame is large enough to hold a finger, it is delivered byte for byte,
// by event and to a caller whose buffer is exactly the reported size.
TEST_P(BadInput, AbsurdGeometryFromDevices) {
    struct Shape {
        int width, height, dpi;
    };
    const Shape shapes[] = {{1, 1, 0}, {1, 4096, 0},  {4096, 1, 0}, {7, 13, 1}, {2048, 2048, 100000},
                            {0, 0, 1}, {0, 0, 100000}};
    const std::string& device = brand.devices[0];
    const std::string name = brand.readerName(0);
    uint32_t tag = 10;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " +
                     std::to_string(shape.dpi) + " dpi");
        attachCapturing(device, name, shape.width, shape.height, shape.dpi);
        const int width = shape.width != 0 ? shape.width : brand.defaultWidth;
        const int height = shape.height != 0 ? shape.height : brand.defaultHeight;
        int32_t reportedWidth = 0, reportedHeight = 0;
        ASSERT_TRUE(olmtest::eventually(
            [&] { return module().getImageSize(name.c_str(), &reportedWidth, &reportedHeight) == CAPTURE_OK; }));
        EXPECT_EQ(reportedWidth, width);
        EXPECT_EQ(reportedHeight, height);

        ReaderInfo info{};
        ASSERT_EQ(module().getReaderInfo(name.c_str(), &info), CAPTURE_OK);
        EXPECT_EQ(std::string(info.name), name);
        EXPECT_LT(strnlen(info.description, 30), 30u);
        EXPECT_LT(strnlen(info.model, 20), 20u);  // a long model text is cut to its buffer

        const auto frame = olmrel::fingerFrame(width, height, tag++, 5);
        const bool fingerSized = width >= 40 && height >= 40;
        if (fingerSized) {
            expectCaptures(device, name, width, height, tag++);
            // A caller with a buffer of exactly the reported size. A
            // placement that comes before the caller waits goes out as an
            // event instead: then lift and place again.
            std::vector<uint8_t> exact(size_t(width) * size_t(height));
            ImageRecord record{};
            record.pixels = exact.data();
            std::atomic<bool> done{false};
            int32_t result = CAPTURE_ERROR;
            std::thread caller([&] {
                result = module().getImage(name.c_str(), 20000, &record);
                done.store(true);
            });
            for (int round = 0; round < 5 && !done.load(); ++round) {
                const size_t images = log.count(EVENT_IMAGE, name);
                ASSERT_EQ(sim->place(device, frame.data()), 0);
                olmtest::eventually([&] { return done.load() || log.count(EVENT_IMAGE, name) > images; });
                ASSERT_EQ(sim->lift(device), 0);
                callsGrow(brand.grabOperation, 3);
            }
            caller.join();
            EXPECT_EQ(result, CAPTURE_OK);
            EXPECT_EQ(exact, frame);
        } else {
            // Too small for a finger: frames come and go without a word.
            ASSERT_EQ(sim->place(device, frame.data()), 0);
            callsGrow(brand.grabOperation, 5);
            EXPECT_EQ(log.count(EVENT_IMAGE, name), 0u);
            ASSERT_EQ(sim->lift(device), 0);
        }
        detach(device, name);
    }
    // Geometry the simulated device itself refuses never reaches the plug-in.
    EXPECT_EQ(sim->attach(device, -1, 10, 0), -1);
    EXPECT_EQ(sim->attach(device, 100000, 10, 0), -1);
}

// Frames of the wrong content (flat grey, black, white, noise, a finger
// that covers a sliver of the sensor) raise no image, and the next real
// finger is delivered as usual.
TEST_P(BadInput, FramesWithoutAFinger) {
    const std::string& device = brand.devices[0];
    const std::string name = brand.readerName(0);
    attachCapturing(device, name);
    const int width = brand.defaultWidth, height = brand.defaultHeight;
    std::vector<std::vector<uint8_t>> wrong = {olmrel::flatFrame(width, height, 0),
                                               olmrel::flatFrame(width, height, 255),
                                               olmrel::flatFrame(width, height, 128)};
    std::vector<uint8_t> noise(size_t(width) * size_t(height));
    uint32_t state = 12345;
    for (uint8_t& pixel : noise) pixel = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    wrong.push_back(noise);
    std::vector<uint8_t> sliver = olmrel::flatFrame(width, height, 215);
    const auto print = olmrel::fingerFrame(width, height, 77, 0);
    for (int y = 0; y < 6; ++y) std::memcpy(&sliver[size_t(y) * width], &print[size_t(y) * width], size_t(width));
    wrong.push_back(sliver);
    for (const auto& frame : wrong) {
        ASSERT_EQ(sim->place(device, frame.data()), 0);
        callsGrow(brand.grabOperation, 4);
        ASSERT_EQ(sim->lift(device), 0);
        callsGrow(brand.grabOperation, 2);
    }
    EXPECT_EQ(log.count(EVENT_IMAGE, name), 0u);
    // Nitgen's own finger check sees every placement; the others see none.
    if (brand.id != olmrel::BrandId::Nitgen) {
        EXPECT_EQ(log.count(EVENT_FINGER_PLACED, name), 0u);
    }
    expectCaptures(device, name, width, height, 2);
}

// A device library that writes its texts to the last byte of their buffers,
// without a terminator, and reports geometry no frame can have.
TEST(OddSupremaDevices, UnterminatedTextsAndImpossibleGeometry) {
    const std::string folder = OLM_RELIABILITY_PLUGIN_DIR;
    olmtest::Simulator sim(folder + "/libOlmRelOddSuprema.so");
    sim.reset();
    olmtest::Plugin plugin(folder + "/libOlmRelOddSupremaPlugin.so");
    CaptureModule& module = plugin.module();
    EventLog log;
    // "AB" and "ABAB" read alike once cut to 63 characters: one reader.
    ASSERT_EQ(sim.attach("AB"), 0);
    ASSERT_EQ(sim.attach("ABAB"), 0);
    for (int dpi = 1; dpi <= 6; ++dpi) ASSERT_EQ(sim.attach("W" + std::to_string(dpi), 0, 0, dpi), 0);
    ASSERT_EQ(module.start(EventLog::callback()), CAPTURE_OK);
    auto reader = [](int position) { return "Suprema Biomini_" + std::to_string(position); };
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, reader(0)));
    for (int dpi = 1; dpi <= 6; ++dpi) ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, reader(dpi + 1))) << dpi;
    // Every reader has tried to open its device, and a few passes went by.
    ASSERT_TRUE(olmtest::eventually([&] { return sim.calls("imageGeometry") >= 7 && sim.calls("deviceCount") >= 10; }));
    EXPECT_EQ(log.count(EVENT_READER_ADDED, reader(1)), 0u) << "two devices of one identifying text got two readers";

    ReaderInfo info{};
    ASSERT_EQ(module.getReaderInfo(reader(0).c_str(), &info), CAPTURE_OK);
    EXPECT_EQ(std::string(info.name), reader(0));
    EXPECT_EQ(strnlen(info.serial, 128), 127u) << "the serial text is not cut to its buffer";

    for (int dpi = 1; dpi <= 6; ++dpi) {
        int32_t width = 0, height = 0;
        const int32_t result = module.getImageSize(reader(dpi + 1).c_str(), &width, &height);
        if (dpi <= 4) {
            EXPECT_EQ(result, CAPTURE_NOT_STARTED) << "impossible geometry " << dpi << " was taken";
        } else {
            EXPECT_EQ(result, CAPTURE_OK) << dpi;
        }
    }
    // The readers that did open capture without harm, and the good one
    // delivers its frame.
    for (int position : {0, 6, 7}) EXPECT_EQ(module.startCapture(reader(position).c_str()), CAPTURE_OK);
    const auto frame = olmrel::fingerFrame(320, 480, 9, 9);
    ASSERT_EQ(sim.place("AB", frame.data()), 0);
    ASSERT_EQ(sim.place("W5", frame.data()), 0);
    ASSERT_EQ(sim.place("W6", frame.data()), 0);
    for (int position : {0, 6}) {
        EXPECT_TRUE(olmtest::eventually([&] {
            for (const olmtest::Event& event : log.eventsOf(reader(position)))
                if (event.code == EVENT_IMAGE && event.pixels == frame) return true;
            return false;
        })) << reader(position);
    }
    const long grabs = sim.calls("grabImage");
    ASSERT_TRUE(olmtest::eventually([&] { return sim.calls("grabImage") >= grabs + 6; }));
    EXPECT_EQ(log.count(EVENT_IMAGE, reader(7)), 0u) << "a 3 x 2 frame taken for a finger";
    EXPECT_EQ(module.stop(), CAPTURE_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryBrand, BadInput, ::testing::Range(size_t(0), size_t(4)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(olmrel::brands()[info.param].word);
                         });

}  // namespace
