// olm-capture watch: prints a plug-in's events as they arrive, placing and
// lifting the simulated finger on its simulated reader. Main thread only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <olm/BrandTable.h>

#include "LiveSession.h"

namespace olm::capture {

namespace {

using namespace live;

struct WatchOptions : SessionOptions {
    double seconds = 0;
};

const char* const WATCH_HELP =
    "Usage: olm-capture watch --plugin P [--seconds N] [--json] [--no-simulate] [--place FILE]\n"
    "\n"
    "Starts the plug-in's module and prints each event as it arrives, with the time\n"
    "it arrived, until Ctrl-C or N seconds. Capture is switched on for each reader\n"
    "as it arrives, so that placing and lifting a finger show too.\n"
    "\n"
    "Options:\n"
    "  -p, --plugin P  a path, or " OLM_BRAND_WORDS
    "\n"
    "  -s, --seconds N stop after N seconds, fractions allowed (default: run until\n"
    "                  Ctrl-C)\n"
    "  --json          one JSON object per line on standard output, for scripts:\n"
    "                  first {\"time\":...,\"event\":\"start\",\"schema\":1,...}, then\n"
    "                  {\"time\":\"2026-01-02T03:04:05.678Z\",\"event\":\"reader-added\",\"reader\":\"...\"}\n"
    "                  (events: reader-added, reader-removed, finger-placed,\n"
    "                  finger-removed, image with width, height and resolution),\n"
    "                  error with its message, and at the end done, or interrupted\n"
    "                  with the signal and the exit status; other messages go to\n"
    "                  standard error\n"
    "  --no-simulate   do not drive the simulated reader; wait for real ones\n"
    "  --place FILE    the simulated finger is this PGM or PNG image (the simulated\n"
    "                  device takes its geometry) instead of a synthetic print\n"
    "\n"
    "Exit status: 0 after N seconds, 1 on an error, 2 for a wrong command line,\n"
    "130 when stopped by {interrupt}, 143 by {terminate}, each after a clean stop.\n";

int watch(const WatchOptions& options, const Printer& out) {
    const double seconds = options.seconds;
    Session session(options, out);
    SimulatedReader* simulated = session.simulated();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", seconds);
    out.note(seconds > 0 ? std::string("watching for ") + shown + " s (Ctrl-C stops)" : "watching until Ctrl-C");
    session.start();

    const Clock::time_point end =
        seconds > 0 ? deadlineAfter(long(std::lround(seconds * 1000))) : Clock::time_point::max();
    std::string simulatedReader;  // the reader of our simulated device, once it arrived
    // When to place and lift the simulated finger; NEVER while not planned.
    Clock::time_point placeAt = NEVER, liftAt = NEVER;
    while (!session.interrupted()) {
        const Clock::time_point wake = std::min({end, placeAt, liftAt});
        std::optional<Item> item = session.next(wake);
        const Clock::time_point now = Clock::now();
        if (!item) {
            if (now >= placeAt) {
                placeAt = NEVER;
                simulated->place();
            } else if (now >= liftAt) {
                liftAt = NEVER;
                simulated->lift();
            } else if (now >= end) {
                break;
            }
            continue;
        }
        if (isEvent(*item, host::EventKind::ReaderAdded)) {
            // Capture on, so that the reader's finger events show too.
            try {
                session.plugin().startCapture(item->event.reader);
            } catch (const host::CaptureError& error) {
                out.note(std::string("note: ") + error.what());
            }
            if (simulated != nullptr && simulatedReader.empty()) {
                simulatedReader = item->event.reader;
                placeAt = now + SIMULATED_PLACE_DELAY;
            }
        } else if (isEvent(*item, host::EventKind::Image) && item->event.reader == simulatedReader) {
            liftAt = now + SIMULATED_LIFT_DELAY;
        } else if (isEvent(*item, host::EventKind::ReaderRemoved) && item->event.reader == simulatedReader) {
            simulatedReader.clear();
        }
    }
    // Ctrl-C is watch's usual end: the removal of the device is still shown.
    session.finish(simulatedReader, true);
    if (session.interrupted()) return interruptedEnd(out, session.interruptSignal());
    out.record("done", tools::Record::object());
    return EXIT_OK;
}

}  // namespace

Command addWatchCommand(CLI::App& app) {
    auto options = std::make_shared<WatchOptions>();
    CLI::App* command = tools::addCommand(app, "watch", "print a plug-in's events", WATCH_HELP);
    addSessionOptions(*command, *options);
    command->add_option("-s,--seconds", options->seconds)->transform(tools::secondsFrom(0, 31 * 24 * 3600));
    return {command, [options] { return withPrinter(*options, watch); }};
}

}  // namespace olm::capture
