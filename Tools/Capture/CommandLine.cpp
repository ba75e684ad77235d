/*
 * Sorts the words of one command into valued options, flags and positional arguments, and finds
 * the folders in which plug-ins are looked for. The constructor of Options does all the sorting
 * and throws UsageError at the first word it cannot place, so the lookups afterwards only read
 * what it stored. Numbers are the exception: they stay text until asked for, and a bad one throws
 * only then. The folder search starts from where the running program lies and drops candidates
 * that do not exist or repeat an earlier one.
 */
#include "CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace olm::capture {

// valued and flags hold names without their dashes. An option in neither set is refused, and so is
// a positional argument beyond maxPositional.
Options::Options(const std::string& command, const std::vector<std::string>& arguments,
                 const std::set<std::string>& valued, const std::set<std::string>& flags, size_t maxPositional)
    : command_(command) {
    const std::string seeHelp = " (see olm-capture " + command + " --help)";
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Words shorter than three characters count as positional even with dashes, so "-" and
        // "--" do, and so does a short option such as "-p". "--" does not end the options here.
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            if (positional_.size() >= maxPositional)
                throw UsageError("unexpected argument \"" + argument + "\" for " + command + seeHelp);
            positional_.push_back(argument);
            continue;
        }
        std::string name = argument.substr(2);
        std::string value;
        // Only the first equals sign divides name and value, so --out=a=b gives out the value
        // "a=b".
        const size_t equals = name.find('=');
        const bool inlineValue = equals != std::string::npos;
        if (inlineValue) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        if (valued.count(name) != 0) {
            if (!inlineValue) {
                if (i + 1 >= arguments.size()) throw UsageError("option --" + name + " needs a value" + seeHelp);
                // Takes the next word whatever it looks like and steps past it: in "--out --json"
                // the value of out is "--json".
                value = arguments[++i];
            }
            // A repeated option overwrites its value here, while the list below keeps each one in
            // order. After "--out a --out b", text gives b and texts gives a and b.
            values_[name] = value;
            allValues_[name].push_back(value);
        } else if (flags.count(name) != 0 || name == "help") {
            if (inlineValue) throw UsageError("option --" + name + " takes no value" + seeHelp);
            flags_.insert(name);
        } else {
            throw UsageError("unknown option --" + name + " for " + command + seeHelp);
        }
    }
}

bool Options::has(const std::string& name) const { return flags_.count(name) != 0 || values_.count(name) != 0; }

// The fallback stands in only for an option that was not given. "--name=" stores an empty value,
// and that is what comes back.
std::string Options::text(const std::string& name, const std::string& fallback) const {
    auto found = values_.find(name);
    return found != values_.end() ? found->second : fallback;
}

std::vector<std::string> Options::texts(const std::string& name) const {
    auto found = allValues_.find(name);
    return found != allValues_.end() ? found->second : std::vector<std::string>();
}

// The range applies to a value from the command line. The fallback is returned as it is, even
// outside min and max.
long Options::number(const std::string& name, long fallback, long min, long max) const {
    auto found = values_.find(name);
    if (found == values_.end()) return fallback;
    const std::string& text = found->second;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test, because strtol then stops at the closing zero as it does
    // after a good number. The test of *end catches text left over, as in "12x".
    if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max)
        throw UsageError("invalid value \"" + text + "\" for --" + name + ": expected a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    return value;
}

std::string toolFolder() {
    char path[PATH_MAX];
    // readlink does not add a closing zero, so one byte of the buffer is held back for it. The
    // link in /proc names the running program's file, whatever folder the program was started
    // from.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string folder(path);
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

std::vector<std::string> defaultPluginFolders() {
    const std::string tool = toolFolder();
    // In order of preference, as the result keeps this order.
    const std::vector<std::string> candidates = {
        tool + "/../plugins",
        tool + "/" + OLM_CAPTURE_PLUGINS_FROM_TOOL,
        OLM_CAPTURE_INSTALLED_PLUGINS,
    };
    std::vector<std::string> folders;
    std::vector<std::string> seen;  // canonical paths, to list each folder once
    for (const std::string& folder : candidates) {
        char canonical[PATH_MAX];
        // Resolves links and ".." so that one folder reached by two paths compares equal. It fails
        // for a path that does not exist, and such a candidate is skipped without an error, so the
        // result can be empty.
        if (realpath(folder.c_str(), canonical) == nullptr) continue;
        struct stat status {};
        if (stat(canonical, &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
        seen.emplace_back(canonical);
        folders.push_back(canonical);
    }
    return folders;
}

}  // namespace olm::capture
