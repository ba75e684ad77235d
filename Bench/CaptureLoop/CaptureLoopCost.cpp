// Measures what a started module costs its host process: CPU time per second
// of wall time, for each brand with its simulated reader at its default
// geometry, in three states: started with no reader, one reader capturing
// with no finger, and one reader capturing with a finger held.
//
// Beside each state it measures, in the same run, the wake floor: what bare
// threads cost that do nothing but wake at the paces the module's threads
// kept in that state (the watch loop's listing calls and the capture loop's
// grabs per second, counted by the simulator while the state was measured).
// A loop cannot cost less than its wake-ups; the ratio says what it spends
// beyond them.
//
// Runs on its main thread; the floor's sleepers are its only other threads.
#include <time.h>

#include <CommandLine.h>
#include <PluginHarness.h>
#include <olm/BrandTable.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const USAGE =
    "Usage: olm-loop-cost [--seconds S] [--plugin BRAND]...\n"
    "\n"
    "CPU a started module costs its host process, per brand, beside the wake floor\n"
    "of bare threads woken at the same paces, measured in the same run:\n"
    "  idle       the module started, no reader attached\n"
    "  no finger  one simulated reader capturing, nothing on it\n"
    "  finger     the same reader with a finger held on it\n"
    "\n"
    "Options:\n"
    "  --seconds S      seconds measured per state and per floor (default 5)\n"
    "  --plugin BRAND   a brand with a simulator; repeat for several (default: all)\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "\n"
    "Plug-ins and simulated vendor libraries are taken from the build's plugins/\n"
    "folder. Use the release build for figures: build-release/bin/olm-loop-cost.\n";

// A brand with a simulator, from the brand table: its files, the device
// attached, the full name of its reader, and the simulated operations the
// watch loop (once a pass) and the capture loop (one of them once a pass) call.
struct Brand {
    const char* word;
    std::string plugin;
    std::string simulator;
    const char* device;
    std::string reader;
    const char* listing;
    std::vector<const char*> grabbing;
};

std::vector<Brand> simulatedBrands() {
    std::vector<Brand> made;
    for (const olm::brands::Brand& row : olm::brands::kBrands) {
        if (*row.simulator == '\0') continue;
        Brand brand{row.word,   std::string("lib") + row.plugin + ".so",  std::string("lib") + row.simulator + ".so",
                    row.device, std::string(row.name) + " " + row.reader, row.listing,
                    {}};
        for (const char* const* op = row.grabbing; *op != nullptr; ++op) brand.grabbing.push_back(*op);
        made.push_back(brand);
    }
    return made;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Percent of one core the process spent over the given wall time, and the
// calls of the given simulator operations per second meanwhile.
struct Measured {
    double percent = 0;
    double listingsPerSecond = 0;
    double grabsPerSecond = 0;
};

Measured measure(double seconds, const olmtest::Simulator* simulator, const Brand* brand) {
    auto grabs = [&] {
        long n = 0;
        if (simulator != nullptr)
            for (const char* op : brand->grabbing) n = std::max(n, simulator->calls(op));
        return n;
    };
    const long listingsBefore = simulator != nullptr ? simulator->calls(brand->listing) : 0;
    const long grabsBefore = grabs();
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    Measured m;
    m.percent = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    if (simulator != nullptr) {
        m.listingsPerSecond = double(simulator->calls(brand->listing) - listingsBefore) / wall;
        m.grabsPerSecond = double(grabs() - grabsBefore) / wall;
    }
    return m;
}

// What threads that only wake, one at each of the given rates (per second;
// zero: no thread), cost on this machine over the given wall time.
double wakeFloor(const std::vector<double>& rates, double seconds) {
    std::atomic<bool> going{true};
    std::vector<std::thread> sleepers;
    for (double rate : rates) {
        if (rate <= 0) continue;
        const auto period = std::chrono::duration<double>(1.0 / rate);
        sleepers.emplace_back([&going, period] {
            auto next = std::chrono::steady_clock::now();
            while (going.load()) {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all started
    const double cost = measure(seconds, nullptr, nullptr).percent;
    going.store(false);
    for (std::thread& t : sleepers) t.join();
    return cost;
}

void ignoreEvent(int32_t, const char*, void*, intptr_t) {}

// Lets a change settle before it is measured: the simulator draws a frame
// once per placement, and the first passes after a change do one-off work.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

void printRow(const char* plugin, const char* state, const Measured& m, double floor, const std::string& note) {
    const double ratio = floor > 0 ? m.percent / floor : 0;
    std::printf("%-10s %-10s %9.3f%% %9.1f %9.1f %9.3f%% %7.2fx  %s\n", plugin, state, m.percent, m.listingsPerSecond,
                m.grabsPerSecond, floor, ratio, note.c_str());
    std::fflush(stdout);
}

// Measures one brand; false when it could not be measured.
bool measureBrand(const Brand& brand, double seconds) {
    try {
        olmtest::Simulator simulator(brand.simulator);
        olmtest::Plugin plugin(brand.plugin);
        CaptureModule& module = plugin.module();
        simulator.reset();
        if (module.start(&ignoreEvent) != CAPTURE_OK) throw std::runtime_error("start failed");
        settle();
        const Measured idle = measure(seconds, &simulator, &brand);
        const double idleFloor = wakeFloor({idle.listingsPerSecond}, seconds);
        printRow(brand.word, "idle", idle, idleFloor, "");

        simulator.attach(brand.device);
        int32_t width = 0, height = 0;
        if (!olmtest::eventually(
                [&] { return module.getImageSize(brand.reader.c_str(), &width, &height) == CAPTURE_OK; }))
            throw std::runtime_error("the reader did not come up");
        if (module.startCapture(brand.reader.c_str()) != CAPTURE_OK) throw std::runtime_error("startCapture failed");
        settle();
        const Measured empty = measure(seconds, &simulator, &brand);
        const double emptyFloor = wakeFloor({empty.listingsPerSecond, empty.grabsPerSecond}, seconds);
        printRow(brand.word, "no finger", empty, emptyFloor, std::to_string(width) + "x" + std::to_string(height));

        simulator.place(brand.device);
        settle();
        const Measured finger = measure(seconds, &simulator, &brand);
        const double fingerFloor = wakeFloor({finger.listingsPerSecond, finger.grabsPerSecond}, seconds);
        printRow(brand.word, "finger", finger, fingerFloor, "");

        module.stop();
        simulator.reset();
        return true;
    } catch (const std::exception& error) {
        olm::tools::printError("olm-loop-cost", std::string(brand.word) + " not measured: " + error.what());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app;
    olm::tools::describe(app, "olm-loop-cost", USAGE);
    double seconds = 5.0;
    std::vector<std::string> brands;
    app.add_option("--seconds", seconds)->transform(olm::tools::secondsFrom(0.1, 3600));
    const std::vector<Brand> known = simulatedBrands();
    std::vector<std::string> words;
    for (const Brand& brand : known) words.push_back(brand.word);
    app.add_option("--plugin", brands)->check(CLI::IsMember(words));
    if (auto status = olm::tools::parse(app, argc, argv)) return *status;

    std::printf("%-10s %-10s %10s %9s %9s %10s %8s\n", "plug-in", "state", "cpu", "lists/s", "grabs/s", "wake floor",
                "ratio");
    bool all = true;
    for (const Brand& brand : known) {
        bool wanted = brands.empty();
        for (const std::string& b : brands) wanted = wanted || b == brand.word;
        if (wanted) all = measureBrand(brand, seconds) && all;
    }
    return all ? olm::tools::EXIT_OK : olm::tools::EXIT_FAILED;
}
