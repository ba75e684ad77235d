// A host on the host library (libOlmHost): loads an installed plug-in,
// attaches a device in its simulated vendor library, places a finger and
// waits for the image, which comes as an event since no getImage waits.
//
//   olm-example-library-host [PLUGIN_FOLDER [BRAND]]
//
// Built by examples/CMakeLists.txt, it knows the installed plug-in folder
// (OLM_PLUGIN_FOLDER); built with pkg-config alone, give it the folder:
// $(pkg-config --variable=plugindir olm-capture).
#include <olm/CaptureHost.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

// Events from the plug-in's threads, taken by the main thread.
class Events {
public:
    void push(const olm::host::Event& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        arrived_.notify_all();
    }
    // The next event of that kind within ten seconds; throws when none came.
    olm::host::Event waitFor(olm::host::EventKind kind) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (!events_.empty()) {
                olm::host::Event event = events_.front();
                events_.pop_front();
                if (event.kind == kind) return event;
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
                throw olm::host::Error(std::string("no ") + olm::host::eventKindName(kind) + " event");
        }
    }

private:
    std::mutex mutex_;  // guards events_
    std::condition_variable arrived_;
    std::deque<olm::host::Event> events_;
};

}  // namespace

int main(int argc, char** argv) {
    std::printf("built with libOlmHost %s, running with %s\n", OLM_HOST_VERSION, olm::host::version());
#ifdef OLM_PLUGIN_FOLDER
    const std::string folder = argc > 1 ? argv[1] : OLM_PLUGIN_FOLDER;
#else
    if (argc < 2) {
        std::fprintf(stderr, "usage: olm-example-library-host PLUGIN_FOLDER [BRAND]\n");
        return 2;
    }
    const std::string folder = argv[1];
#endif
    const std::string brand = argc > 2 ? argv[2] : "nitgen";
    try {
        const std::string path = olm::host::findPlugin(brand, {folder});
        const std::string device = olm::host::brandOfPlugin(path)->simulatedDevice;
        // The simulator (beside the plug-in, or in ../simulators) before the
        // plug-in, which then takes the library of that name already loaded.
        olm::host::Simulator simulator(olm::host::findSimulator(path));
        olm::host::Plugin plugin(path);
        Events events;
        if (!simulator.attach(device)) throw olm::host::Error("the simulator refused device " + device);
        plugin.start([&events](const olm::host::Event& event) { events.push(event); });
        const std::string reader = events.waitFor(olm::host::EventKind::ReaderAdded).reader;
        plugin.startCapture(reader);
        simulator.place(device);
        const olm::host::Event image = events.waitFor(olm::host::EventKind::Image);
        if (image.image.pixels.size() != size_t(image.image.width) * size_t(image.image.height) ||
            image.image.pixels.empty())
            throw olm::host::Error("the image's pixels do not match its geometry");
        simulator.lift(device);
        simulator.detach(device);
        events.waitFor(olm::host::EventKind::ReaderRemoved);
        plugin.stop();
        std::printf("%s: image of %d x %d pixels at %d dpi from %s\n", path.c_str(), image.image.width,
                    image.image.height, image.image.resolution, reader.c_str());
        return 0;
    } catch (const olm::host::Error& error) {
        std::fprintf(stderr, "olm-example-library-host: %s\n", error.what());
        return 1;
    }
}
