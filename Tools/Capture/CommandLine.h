// The command line of olm-capture: options of one subcommand, the errors a
// wrong command line gives, and where the tool looks for plug-ins. Used by
// the tool's main thread only.
#ifndef OLM_CAPTURE_COMMAND_LINE_H
#define OLM_CAPTURE_COMMAND_LINE_H

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace olm::capture {

// Exit statuses of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;       // an error: plug-in, reader, result code, file
constexpr int EXIT_USAGE = 2;        // a wrong command line
constexpr int EXIT_INTERRUPTED = 130;  // capture stopped by Ctrl-C before it was done

// A wrong command line; what() is one line without the program name.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options given to one subcommand: "--name value", "--name=value" for
// the options that take a value, "--name" for flags, anything else positional.
// --help is always known. Throws UsageError for an unknown option, a missing
// value or too many positional arguments.
class Options {
public:
    Options(const std::string& command, const std::vector<std::string>& arguments,
            const std::set<std::string>& valued, const std::set<std::string>& flags, size_t maxPositional);

    const std::string& command() const { return command_; }
    bool help() const { return has("help"); }
    bool has(const std::string& name) const;
    std::string text(const std::string& name, const std::string& fallback) const;
    // Every value given to an option that may be repeated, in order.
    std::vector<std::string> texts(const std::string& name) const;
    // A whole number from min to max; throws UsageError naming the option otherwise.
    long number(const std::string& name, long fallback, long min, long max) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::string command_;
    std::map<std::string, std::string> values_;  // the last value of each
    std::map<std::string, std::vector<std::string>> allValues_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
};

// The folder that holds the running olm-capture.
std::string toolFolder();

// Where plug-ins are looked for, in order: the tool's own ../plugins (a build
// tree), the installed plug-in folder relative to the tool, and the installed
// plug-in folder of the configured prefix. Only folders that exist.
std::vector<std::string> defaultPluginFolders();

}  // namespace olm::capture

#endif
