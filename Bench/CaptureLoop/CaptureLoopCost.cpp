// Measures what a started module costs its host process: CPU time per second
// of wall time, for each brand with its simulated reader at its default
// geometry, in three states: started with no reader, one reader capturing
// with no finger, and one reader capturing with a finger held.
//
//   build-release/bin/olm-loop-cost [seconds per state, default 5]
#include <time.h>

#include <PluginHarness.h>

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
};

const Brand kBrands[] = {
    {"libOlmModuleSuprema.so", "libOlmSimSuprema.so", "SIM-0001", "Suprema Biomini_0"},
    {"libOlmModuleFutronic.so", "libOlmSimFutronic.so", "3", "Futronic FS_3"},
    {"libOlmModuleNitgen.so", "libOlmSimNitgen.so", "1", "Nitgen NTG_1"},
    {"libOlmModuleSecugen.so", "libOlmSimSecugen.so", "2", "Secugen SCG_2"},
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::printf("%-24s %14s %18s %18s\n", "plug-in", "idle module", "capturing, empty", "capturing, finger");
    for (const Brand& brand : kBrands) {
        try {
            olmtest::Simulator simulator(brand.simulator);
            olmtest::Plugin plugin(brand.plugin);
            CaptureModule& module = plugin.module();
            simulator.reset();
            if (module.start(&ignoreEvent) != CAPTURE_OK) throw std::runtime_error("start failed");
            const double idle = measure(seconds);

            simulator.attach(brand.device);
            int32_t width = 0, height = 0;
            if (!olmtest::eventually([&] { return module.getImageSize(brand.reader, &width, &height) == CAPTURE_OK; }))
                throw std::runtime_error("the reader did not come up");
            module.startCapture(brand.reader);
            const double empty = measure(seconds);

            simulator.place(brand.device);
            const double finger = measure(seconds);

            module.stop();
            simulator.reset();
            std::printf("%-24s %13.3f%% %17.3f%% %17.3f%%   (%dx%d)\n", brand.plugin, idle, empty, finger, width,
                        height);
        } catch (const std::exception& error) {
            std::printf("%-24s not measured: %s\n", brand.plugin, error.what());
        }
    }
    return 0;
}
