// olm-capture: lists plug-ins and USB devices, watches a plug-in's events and
// captures fingerprint images through it, with its simulated reader when no
// real one is attached.
#include <olm/BrandTable.h>
#include <olm/CaptureHost.h>
#include <olm/platform/Program.h>

#include <cstdio>

#include "Commands.h"
#include "Detect.h"

namespace olm::capture {
namespace {

// Turns a command line into one run of one command. main hands the arguments to run, where each
// add function registers a parser with the app and returns a Command that pairs it with the
// function to call. Nothing of a command runs until the whole line has been parsed; then the one
// whose parser was used is called and its result becomes the exit status. A wrong command line
// found here is thrown as a UsageError, which main turns into one error line and its own status.
const char* const MAIN_HELP =
    "Usage: olm-capture COMMAND [OPTIONS]\n"
    "\n"
    "Loads the Olm fingerprint-capture plug-ins as a host application does and\n"
    "drives them from the command line.\n"
    "\n"
    "Commands:\n"
    "  plugins [DIR]        list the plug-ins, their modules and the USB devices they serve\n"
    "  usb                  list the attached USB devices and the plug-in that serves each\n"
    "  watch --plugin P     start a plug-in's module and print its events as they arrive\n"
    "  capture --plugin P   wait for a reader, capture fingerprint images, write them\n"
    "  check --plugin P     check that a plug-in keeps the host contract, step by step\n"
    "  view                 watch readers and fingers live in a browser, drive simulated readers\n"
    "  detect ARGS          the finger-presence analysis on image files (as olm-detect)\n"
    "  help [COMMAND]       show this text, or a command's\n"
    "\n"
    "Every command takes --help (-h); olm-capture --version (-V) shows the version.\n"
    "Options take their value as \"--opt value\" or \"--opt=value\". A plug-in P is a\n"
    "path to its file or a brand word (" OLM_BRAND_WORDS
    "),\n"
    "looked up in the folders of OLM_PLUGIN_PATH\n"
    "(separated by {separator}), the tool's own ../plugins, then the installed\n"
    "plug-in folder.\n"
    "\n"
    "Where the plug-in's vendor library is a simulator\n"
    "({simulator} beside {plugin}), watch and capture\n"
    "drive it so that they show a complete capture on a machine with no reader: one\n"
    "device attached, a finger placed after a moment and lifted after the image, the\n"
    "device detached at the end.\n"
    "\n"
    "Example:\n"
    "  olm-capture capture --plugin futronic --out futronic.png\n"
    "\n"
    "Exit status: 0 on success, 1 on an error (one line on standard error),\n"
    "2 for a wrong command line, 130 when stopped by {interrupt} and 143 when\n"
    "stopped by {terminate}, each after a clean stop.\n";

const char* const DETECT_HELP =
    "Usage: olm-capture detect ARGS\n"
    "\n"
    "Runs the finger-presence analysis on image files exactly as olm-detect ARGS\n"
    "does: the same output and exit status. See olm-capture detect --help for its\n"
    "options.\n";

const char* const HELP_HELP =
    "Usage: olm-capture help [COMMAND]\n"
    "\n"
    "Shows the help text of olm-capture, or of one of its commands.\n";

// Gives nullptr when no command has the name. Both callers test for that and throw a UsageError
// that repeats the word.
CLI::App* commandNamed(CLI::App& app, const std::string& name) {
    const std::vector<CLI::App*> found = app.get_subcommands([&name](CLI::App* sub) { return sub->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

Command addDetectCommand(CLI::App& app) {
    auto arguments = std::make_shared<std::vector<std::string>>();
    CLI::App* command = tools::addCommand(app, "detect", "the finger-presence analysis (olm-detect)", DETECT_HELP);
    // Everything after "detect", --help and --version included, belongs to olm-detect.
    command->set_help_flag();
    command->set_version_flag();
    // Parsing stops at the first word this parser does not know, and that word and all after it
    // stay in remaining() for the function below.
    command->prefix_command();
    command->allow_extras();
    // The function keeps only a pointer to the parser, which the app owns, so it must be called
    // while the app still exists.
    return {command, [command]() -> int {
                std::vector<std::string> arguments = command->remaining();
                // These pointers lead into the local strings, which live until detectMain returns.
                // The closing null is not counted: "detect --help" gives a count of 2, for
                // olm-detect and --help.
                std::vector<char*> argv;
                std::string program = "olm-detect";
                argv.push_back(program.data());
                for (std::string& argument : arguments) argv.push_back(argument.data());
                argv.push_back(nullptr);
                return detect::detectMain(int(argv.size() - 1), argv.data());
            }};
}

Command addHelpCommand(CLI::App& app) {
    CLI::App* command = tools::addCommand(app, "help", "show help", HELP_HELP);
    // The word after "help" is a command's name, not that command itself.
    command->prefix_command();
    return {command, [&app, command] {
                const std::vector<std::string> rest = command->remaining();
                if (rest.empty()) {
                    // The raw text holds marks such as {separator}, so it goes through
                    // platformText before it is printed.
                    std::fputs(platform::platformText(MAIN_HELP).c_str(), stdout);
                    return EXIT_OK;
                }
                if (rest.size() > 1) throw UsageError("help takes one command (see olm-capture help --help)");
                CLI::App* chosen = commandNamed(app, rest[0]);
                if (chosen == nullptr) throw UsageError("no command \"" + rest[0] + "\" (see olm-capture --help)");
                // For "help detect" this prints the text registered here, whereas "detect --help"
                // is passed on to olm-detect.
                std::fputs(chosen->help().c_str(), stdout);
                return EXIT_OK;
            }};
}

// The order matters: the commands must be registered before the first word can be looked up, and
// that lookup comes before the parse so that its message is the one shown. The app is declared
// first because the commands point to parsers it owns.
int run(int argc, char** argv) {
    CLI::App app;
    tools::describe(app, PROGRAM, MAIN_HELP);
    // One command at a time: a later word that names another command is an
    // argument of the first ("help capture").
    app.require_subcommand(0, 1);
    // The commands in the order of the help text; a new one is a line here.
    const std::vector<Command> commands = {
        addPluginsCommand(app), addUsbCommand(app),  addWatchCommand(app),  addCaptureCommand(app),
        addCheckCommand(app),   addViewCommand(app), addDetectCommand(app), addHelpCommand(app),
    };
    // A word that names no command would otherwise read as a missing one.
    if (argc > 1 && argv[1][0] != '-' && commandNamed(app, argv[1]) == nullptr)
        throw UsageError("no command \"" + std::string(argv[1]) + "\" (see olm-capture --help)");
    // A status here means the parser has already given the answer, such as help, a version or an
    // error, and no command may run after it.
    if (std::optional<int> status = tools::parse(app, argc, argv)) return *status;
    // At most one command is accepted for a line, so the first parser found in use is the only
    // one.
    for (const Command& command : commands)
        if (command.parser->parsed()) return command.run();
    // Reached by olm-capture alone, since the parser itself accepts a line with no command.
    throw UsageError("no command given (see olm-capture --help)");
}

}  // namespace
}  // namespace olm::capture

int main(int argc, char** argv) {
    using namespace olm::capture;
    try {
        // Made inside the try, so that an exception from it is reported like any other, and kept
        // until run returns, because run works on the values it hands out.
        olm::platform::ProgramArguments arguments(argc, argv);
        return run(arguments.count(), arguments.values());
    } catch (const UsageError& error) {
        // Handlers are tried in order, so this one stands before the general one to give a wrong
        // command line its own status.
        olm::tools::printError(PROGRAM, error.what());
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        olm::tools::printError(PROGRAM, error.what());
        return EXIT_FAILED;
    }
}
