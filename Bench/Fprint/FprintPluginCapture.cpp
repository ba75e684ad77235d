// The fprint plug-in's side of the overhead benchmark: loads the plug-in as
// a host does, switches capture on for the first reader and times N images
// (EVENT_IMAGE), from the end of the first to the end of the last, as
// FprintBareCapture does with libfprint alone. Also reports the processor
// time this process used while the module ran idle (capture off) for a
// second. Run under umockdev-run with an ioctl recording.
#include <olm/CaptureInterface.h>
#include <olm/platform/Platform.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mutex;  // guards the three below
std::condition_variable changed;
std::string reader;
int images = 0;
Clock::time_point firstImage, lastImage;

void onEvent(int32_t event, const char* name, void*, intptr_t) {
    std::lock_guard<std::mutex> lock(mutex);
    if (event == EVENT_READER_ADDED && reader.empty()) reader = name;
    if (event == EVENT_IMAGE) {
        if (++images == 1) firstImage = Clock::now();
        lastImage = Clock::now();
    }
    changed.notify_all();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PLUGIN [COUNT]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 20;
    std::string error;
    void* library = olm::platform::loadLibrary(argv[1], &error);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto modules = reinterpret_cast<GetModulesFunction>(olm::platform::librarySymbol(library, "getModules"));
    CaptureModule* module = modules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    if (module->start(onEvent) != CAPTURE_OK) return 1;
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [] { return !reader.empty(); })) return 1;
    const std::string name = reader;
    lock.unlock();

    // Idle: the reader's device open, capture off.
    int32_t width = 0, height = 0;
    while (module->getImageSize(name.c_str(), &width, &height) != CAPTURE_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double idleBegan = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idleCpu = cpuSeconds() - idleBegan;

    module->startCapture(name.c_str());
    lock.lock();
    const bool done = changed.wait_for(lock, std::chrono::seconds(60), [&] { return images > count; });
    const double ms = std::chrono::duration<double, std::milli>(lastImage - firstImage).count() / double(images - 1);
    lock.unlock();
    module->stop();
    if (!done) {
        std::fprintf(stderr, "only %d images\n", images);
        return 1;
    }
    std::printf("plugin %.3f\nidle-cpu %.4f\n", ms, idleCpu);
    return 0;
}
