// What every program of ours shares on its command line, on top of CLI11:
// --help with our own text, --version, one line per error with status 2,
// "--opt value" and "--opt=value", and the exit statuses. Used by each
// program's main thread only.
//
// A program builds a CLI::App, describes it (and each subcommand) with
// describe(), adds its options with CLI11's add_option/add_flag (the value
// checks below give messages in our words), and calls parse():
//
//     CLI::App app;
//     olm::tools::describe(app, "olm-detect", USAGE);
//     app.add_flag("--tsv", tsv);
//     if (auto status = olm::tools::parse(app, argc, argv)) return *status;
#ifndef OLM_TOOLS_COMMAND_LINE_H
#define OLM_TOOLS_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace olm::tools {

// Exit statuses of our programs.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;         // an error: plug-in, reader, result code, file
constexpr int EXIT_USAGE = 2;          // a wrong command line
constexpr int EXIT_INTERRUPTED = 130;  // stopped by SIGINT (Ctrl-C), after a clean stop
constexpr int EXIT_TERMINATED = 143;   // stopped by SIGTERM, after a clean stop

// The version of the programs, as "0.1.0".
const char* toolsVersion();

// Gives app (a program, or one of its subcommands) our help text, shown by
// --help and -h, and our conventions: --version and -V, answered with
// "<program> <version>" by the program and each of its commands alike, and
// for a program (no parent) the name used in messages. Marks such as
// {plugins} in the text become this system's words (platformText in
// Platform.h).
void describe(CLI::App& app, const std::string& program, const std::string& helpText);

// Adds a subcommand described by its own help text and returns it.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& summary, const std::string& helpText);

// Parses the command line. Returns nothing when the program is to go on;
// otherwise the status to exit with, after printing the help text or version
// (0) or one line "<program>: error: <message> (see <program> [command] --help)"
// on standard error (2).
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

// One line on standard error: "<program>: error: <message>".
void printError(const std::string& program, const std::string& message);

// Value checks for add_option(...)->check(...), whose messages name the value
// and what is expected, in our words.
// A whole number from min to max.
CLI::Validator wholeNumber(long min, long max);
// A duration from min to max seconds, fractions allowed, with an optional
// unit: "1.5", "1.5s" and "1500ms" are the same. Every duration option of our
// programs takes it, so a bare number means seconds everywhere. It rewrites
// the value, so add it with ->transform(), not ->check().
CLI::Validator secondsFrom(double min, double max);
// A value that is not empty.
CLI::Validator notEmpty();

}  // namespace olm::tools

#endif
