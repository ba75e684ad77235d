// The C++ side of the Python package's speed comparison (speed.py): the same
// capture and the same analysis that the script times through olmcapture,
// timed here through the host library and the detector directly.
//
//   olm-python-baseline capture SUPREMA_PLUGIN COUNT   one capture after another
//   olm-python-baseline analyse FRAME_FILE COUNT    analyseFinger on a 320 x 480 cut
//
// Prints one number per line: microseconds per capture, or per analysis in
// batches of 100.
#include <olm/CaptureHost.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <olm/detector/FingerDetector.h>
#include "ImageFiles.h"

namespace {

namespace host = olm::host;
using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Waits until the simulated library has served a grab after the current one.
void nextGrab(host::Simulator& simulator, const char* operation) {
    const long seen = simulator.calls(operation);
    while (simulator.calls(operation) == seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

int captures(const std::string& path, int count) {
    host::Simulator simulator(host::simulatorBeside(path));
    const std::string device = host::brandOfPlugin(path)->simulatedDevice;
    host::Plugin plugin(path);
    // Grabs at once, so that a frame is taken when its grab is counted.
    simulator.set("grab-ms", 0);
    std::mutex mutex;  // guards reader, between the plug-in's thread and this one
    std::condition_variable arrived;
    std::string reader;
    plugin.start([&](const host::Event& event) {
        if (event.kind != host::EventKind::ReaderAdded) return;
        std::lock_guard<std::mutex> lock(mutex);
        reader = event.reader;
        arrived.notify_all();
    });
    simulator.attach(device);
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !reader.empty(); }))
            throw host::Error("no reader arrived");
    }
    plugin.startCapture(reader);
    for (;;) {
        try {
            plugin.imageSize(reader);
            break;
        } catch (const host::CaptureError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    for (int i = 0; i < count; ++i) {
        // Lifted and seen lifted; then, with the capture surely waiting, the
        // finger placed just after a grab, so that the grab that sees it
        // comes a full pace later in every round alike. Timed from the
        // placement to the image in hand.
        simulator.lift(device);
        nextGrab(simulator, "grabImage");
        nextGrab(simulator, "grabImage");
        Clock::time_point placed;
        std::thread placer([&] {
            nextGrab(simulator, "grabImage");
            nextGrab(simulator, "grabImage");
            placed = Clock::now();
            simulator.place(device);
        });
        const host::Image image = plugin.getImage(reader, 10000);
        const Clock::time_point done = Clock::now();
        placer.join();
        std::printf("%.1f\n", std::chrono::duration<double, std::micro>(done - placed).count());
        if (image.pixels.empty()) return 1;
    }
    plugin.stop();
    return 0;
}

int analyses(const std::string& file, int count) {
    olm::tools::GreyImage image;
    std::string error;
    if (!olm::tools::readGreyImage(file, image, error) || image.width < 480 || image.height < 480)
        throw host::Error(file + ": " + (error.empty() ? "smaller than 480 x 480" : error));
    // Columns 160 to 479 of the first 480 rows, as speed.py cuts them.
    olm::tools::GreyImage cut;
    cut.width = 320;
    cut.height = 480;
    for (int32_t y = 0; y < cut.height; ++y)
        for (int32_t x = 160; x < 480; ++x)
            cut.pixels.push_back(image.pixels[size_t(y) * size_t(image.width) + size_t(x)]);
    const ImageRecord record = olm::tools::imageRecordOf(cut);
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        int32_t marked = 0;
        for (int k = 0; k < 100; ++k) marked += olm::analyseFinger(record, false).marked;
        std::printf("%.3f\n", microsecondsSince(start) / 100);
        if (marked < 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: olm-python-baseline capture PLUGIN_PATH COUNT | analyse FRAME_FILE COUNT\n");
        return 2;
    }
    const std::string what = argv[1];
    const int count = std::atoi(argv[3]);
    try {
        if (what == "capture") return captures(argv[2], count);
        if (what == "analyse") return analyses(argv[2], count);
    } catch (const host::Error& error) {
        std::fprintf(stderr, "olm-python-baseline: %s\n", error.what());
        return 1;
    }
    return 2;
}
