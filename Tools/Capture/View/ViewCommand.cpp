/*
 * Registers the view subcommand and runs it: options become a list of plug-ins, a hub that drives
 * them and a web server on top, and the main thread then sleeps until a signal ends the run.
 * Parsing fills one shared options object, which the returned callable reads later. The order of
 * steps matters: the signal watch exists before any other thread, the server object before the
 * modules start, and the server stops before the hub.
 */
#include "ViewCommand.h"

#include <csignal>

#include <olm/BrandTable.h>
#include <olm/CaptureHost.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <olm/platform/Program.h>
#include "ViewHub.h"

namespace olm::capture {

namespace {

// The defaults and exit numbers here are plain text, so a change to either in the code must be
// repeated by hand.
const char* const VIEW_HELP =
    "Usage: olm-capture view [--plugin P ...] [--port N] [--listen ADDRESS]\n"
    "\n"
    "Starts the plug-ins' modules and a web server, and prints the address to open\n"
    "in a browser on this machine. The page shows the plug-ins and their readers as\n"
    "they come and go, each reader's description, capture switch, finger state and\n"
    "last image with the analysis behind the verdict and its quality figures, and a\n"
    "log of events. Where a plug-in's vendor library is the simulator beside it, the\n"
    "page attaches and detaches simulated devices, places the synthetic finger or an\n"
    "uploaded PGM or PNG, lifts it and makes a vendor operation fail once.\n"
    "Ctrl-C stops every module and the server.\n"
    "\n"
    "Options:\n"
    "  -p, --plugin P    a plug-in to run: a path, or " OLM_BRAND_WORDS
    ";\n"
    "                    repeat for more (default: every plug-in found)\n"
    "  --port N          the port to listen on (default 8080; 0: any free port)\n"
    "  --listen ADDRESS  the address to listen on (default 127.0.0.1, this machine\n"
    "                    only); another address lets other machines drive the readers\n"
    "\n"
    "The page follows a stream of server-sent events, which never ends; a client\n"
    "that waits for the network to go quiet (a headless browser's\n"
    "--virtual-time-budget) opens ADDRESS?poll=1000 instead, and the page then\n"
    "asks for the state every 1000 ms.\n"
    "\n"
    "With --listen 0.0.0.0 (or ::) the address printed is this machine's loopback\n"
    "one, followed by one that other machines can reach.\n"
    "\n"
    "Exit status:\n"
    "  130  stopped by {interrupt}, after a clean stop\n"
    "  143  stopped by {terminate}, after a clean stop\n"
    "  1    an error (no plug-in, an address not of this machine)\n"
    "  2    a wrong command line, the port in use among them (\"port N is in use\";\n"
    "       --port 0 takes any free port)\n";

}  // namespace

// CLI11 keeps references to the option fields and writes them while parsing, after this function
// has returned. The callable shares ownership of the object, so it must be kept until parsing is
// done.
Command addViewCommand(CLI::App& app) {
    auto options = std::make_shared<ViewOptions>();
    CLI::App* command = tools::addCommand(app, "view", "watch readers in a browser", VIEW_HELP);
    command->add_option("-p,--plugin", options->plugins)->check(tools::notEmpty());
    command->add_option("--port", options->port)->check(tools::wholeNumber(0, 65535));
    command->add_option("--listen", options->listen)->check(tools::notEmpty());
    return {command, [options] { return runView(*options); }};
}

int runView(const ViewOptions& options) {
    std::vector<std::string> paths;
    // The first folder that holds a plug-in wins and later ones are not searched: with A empty, B
    // holding two and C three, B's two are run.
    if (options.plugins.empty()) {
        for (const std::string& folder : defaultPluginFolders()) {
            paths = host::pluginsIn(folder);
            if (!paths.empty()) break;
        }
        if (paths.empty())
            throw host::Error(platform::platformText("no plug-ins ({plugins}) in ") + joined(candidatePluginFolders()));
    } else {
        for (const std::string& plugin : options.plugins) paths.push_back(locatePlugin(plugin));
    }
    // Simulator controls only for plug-ins whose vendor library is our simulator.
    std::vector<ViewPlugin> plugins;
    for (const std::string& path : paths) plugins.push_back({path, boundSimulator(path), missingVendorFile(path)});

    // SIGINT and SIGTERM (console events on Windows) wake this thread. The
    // watch exists before any other thread, so every thread leaves the
    // signals to it; a second interrupt while stopping ends the process.
    std::mutex interruptMutex;  // guards interruptSignal
    std::condition_variable interrupted;
    int interruptSignal = 0;
    platform::InterruptWatch interrupts(
        [&](int signal) {
            {
                std::lock_guard<std::mutex> lock(interruptMutex);
                // Only the first signal is kept, because it decides the exit status; 0 means that
                // none has come.
                if (interruptSignal == 0) interruptSignal = signal;
            }
            interrupted.notify_all();
        },
        [](int signal) { return signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED; });

    // Declared before the server, so that it is destroyed after it on every way out, exceptions
    // included. It throws if no plug-in loads.
    ViewHub hub(plugins);
    std::unique_ptr<ViewServer> bound;
    try {
        // Built before the hub starts, so that a port in use is reported before a module runs.
        bound = std::make_unique<ViewServer>(hub, options);
    } catch (const ViewPortInUse& error) {
        // The help counts a port in use as a wrong command line, hence the change of error type.
        throw UsageError(std::string("--port: ") + error.what());
    }
    ViewServer& server = *bound;
    hub.start();
    server.start();
    std::printf("olm-capture view: open %s in a browser (Ctrl-C stops)\n", server.address().c_str());
    if (!isLoopbackAddress(options.listen)) {
        const std::string other = server.otherMachinesAddress();
        if (!other.empty()) std::printf("olm-capture view: other machines open %s\n", other.c_str());
    }
    // A piped stdout is buffered; without the flush its reader would not get the address while
    // this thread waits.
    std::fflush(stdout);
    if (!isLoopbackAddress(options.listen))
        std::fprintf(stderr, "olm-capture view: warning: listening on %s: other machines can drive the readers\n",
                     options.listen.c_str());

    int signal = 0;
    {
        std::unique_lock<std::mutex> lock(interruptMutex);
        // The predicate also catches a signal that came before the wait began.
        interrupted.wait(lock, [&] { return interruptSignal != 0; });
        signal = interruptSignal;
    }
    std::printf("olm-capture view: stopping\n");
    std::fflush(stdout);
    // The reverse of the start order: the hub still runs while the server stops.
    server.stop();
    hub.stop();
    std::printf("olm-capture view: stopped\n");
    return signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED;
}

}  // namespace olm::capture
