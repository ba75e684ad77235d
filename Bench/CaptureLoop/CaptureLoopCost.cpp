// Measures what a started module costs its host process: CPU time per second
// of wall time, for each brand with its simulated reader at its default
// geometry, in three states: started with no reader, one reader capturing
// with no finger, and one reader capturing with a finger held.
//
//   build-release/bin/olm-loop-cost [seconds per state, default 5] [plug-in file]
#include <time.h>

#include <PluginHarness.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct Brand {
    const char* plugin;
    const char* simulator;
    const char* device;
    const char* reader;
    int watchWakeMs;  // how often the idle module's watch thread wakes
};

// Nitgen's watch loop has no pause of its own: it wakes as each ~10 ms
// enumeration of the library returns.
const Brand kBrands[] = {
    {"libOlmModuleSuprema.so", "libOlmSimSuprema.so", "SIM-0001", "Suprema Biomini_0", 30},
    {"libOlmModuleFutronic.so", "libOlmSimFutronic.so", "3", "Futronic FS_3", 2000},
    {"libOlmModuleNitgen.so", "libOlmSimNitgen.so", "1", "Nitgen NTG_1", 10},
    {"libOlmModuleSecugen.so", "libOlmSimSecugen.so", "2", "Secugen SCG_2", 2000},
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Percent of one core the process spent over the next `seconds` of wall time.
double measure(double seconds) {
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    return 100.0 * (processCpuSeconds() - cpuBefore) / wall;
}

void ignoreEvent(int32_t, const char*, void*, intptr_t) {}

// The floor under any loop paced like the module's: what a thread that does
// nothing but wake every `ms` milliseconds costs on this machine.
double wakeFloor(int ms, double seconds) {
    std::atomic<bool> going{true};
    std::thread sleeper([&] {
        while (going.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    const double cost = measure(seconds);
    going.store(false);
    sleeper.join();
    return cost;
}

// Lets a change settle before it is measured: the simulator draws a frame
// once per placement, and the first passes after a change do one-off work.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::printf("%-24s %14s %14s %18s %18s\n", "plug-in", "idle module", "(wake floor)", "capturing, empty",
                "capturing, finger");
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Brand& brand : kBrands) {
        if (!only.empty() && only != brand.plugin) continue;
        try {
            olmtest::Simulator simulator(brand.simulator);
            olmtest::Plugin plugin(brand.plugin);
            CaptureModule& module = plugin.module();
            simulator.reset();
            if (module.start(&ignoreEvent) != CAPTURE_OK) throw std::runtime_error("start failed");
            settle();
            const double idle = measure(seconds);

            simulator.attach(brand.device);
            int32_t width = 0, height = 0;
            if (!olmtest::eventually([&] { return module.getImageSize(brand.reader, &width, &height) == CAPTURE_OK; }))
                throw std::runtime_error("the reader did not come up");
            module.startCapture(brand.reader);
            settle();
            const double empty = measure(seconds);

            simulator.place(brand.device);
            settle();
            const double finger = measure(seconds);

            module.stop();
            simulator.reset();
            const double floor = wakeFloor(brand.watchWakeMs, seconds);
            std::printf("%-24s %13.3f%% %13.3f%% %17.3f%% %17.3f%%   (%dx%d)\n", brand.plugin, idle, floor, empty,
                        finger, width, height);
        } catch (const std::exception& error) {
            std::printf("%-24s not measured: %s\n", brand.plugin, error.what());
        }
    }
    return 0;
}
