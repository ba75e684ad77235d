/*
 * Turns CLI11's parsing into a small contract: an exit status to return, or nothing when the
 * program is to go on. describe() installs the help text and the shared flags on an app, and
 * addCommand() does the same for a subcommand under its parent's name, so the parent has to be
 * described first. parse() then translates the exceptions that CLI11 throws into output and a
 * status, sending errors through printError(). The validators run inside that parse and report a
 * bad value by returning a message, an empty string meaning that the value is accepted.
 */
#include "CommandLine.h"

#include <olm/platform/Program.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace olm::tools {

namespace {

// The innermost subcommand that the parse reached, for "see ... --help".
std::string commandPath(const CLI::App& app) {
    std::string path = app.get_name();
    const CLI::App* current = &app;
    for (;;) {
        // Goes one level down per round, following the first subcommand seen on the command line,
        // and ends at the level where none was given.
        const std::vector<const CLI::App*> chosen =
            current->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
        if (chosen.empty()) return path;
        current = chosen.front();
        path += " " + current->get_name();
    }
}

// Line breaks become spaces and trailing spaces go, so "a\nb\n" gives "a b" and an error stays on
// one line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

const char* toolsVersion() { return OLM_TOOLS_VERSION; }

void describe(CLI::App& app, const std::string& program, const std::string& text) {
    // Help texts name files, folders and signals with marks (platformText).
    const std::string helpText = platform::platformText(text);
    // The text is captured by value because CLI11 calls the formatter later, after this function
    // has returned.
    app.formatter_fn([helpText](const CLI::App*, const std::string&, CLI::AppFormatMode) { return helpText; });
    app.set_help_flag("-h,--help");
    // Otherwise an argument such as "/tmp" could be taken for an option on systems where CLI11
    // accepts the slash form.
    app.allow_windows_style_options(false);
    // A flag is given or not: "--json=yes" is refused, not read as true.
    app.option_defaults()->disable_flag_override();
    // A subcommand keeps the name it was added under; commandPath() relies on that.
    if (app.get_parent() == nullptr) app.name(program);
    // Every command answers --version, as the program does.
    app.set_version_flag("-V,--version", program + " " + toolsVersion());
}

CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& summary, const std::string& helpText) {
    CLI::App* command = app.add_subcommand(name, summary);
    describe(*command, app.get_name(), helpText);
    return command;
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        // CLI11 signals help and version requests by throwing too. Their classes derive from
        // ParseError, so their handlers must stand before the general one.
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return EXIT_OK;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s\n", version.what());
        return EXIT_OK;
    } catch (const CLI::ParseError& error) {
        // The message is flattened before the hint is added, so a line break at its end leaves no
        // gap in front of "(see".
        printError(app.get_name(), oneLine(error.what()) + " (see " + commandPath(app) + " --help)");
        return EXIT_USAGE;
    }
}

void printError(const std::string& program, const std::string& message) {
    // Output already written goes out first, which keeps the order right when both streams end in
    // the same terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: %s\n", program.c_str(), oneLine(message).c_str());
    std::fflush(stderr);
}

CLI::Validator wholeNumber(long min, long max) {
    const std::string expected = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, expected](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so "12x" leaves end at the "x".
            // Empty text leaves end at the terminator and needs its own test, and an overflow
            // yields a clamped value that only errno reveals.
            if (text.empty() || *end != '\0' || errno == ERANGE || value < min || value > max)
                return "invalid value \"" + text + "\": " + expected;
            return std::string();
        },
        "N");
}

CLI::Validator secondsFrom(double min, double max) {
    auto shown = [](double value) {
        char text[32];
        // Whole numbers avoid %g, which would show 1000000 as 1e+06.
        std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%g", value);
        return std::string(text);
    };
    const std::string expected =
        "expected seconds from " + shown(min) + " to " + shown(max) + " (\"1.5\", \"1.5s\" or \"1500ms\")";
    return CLI::Validator(
        [min, max, expected](std::string& text) -> std::string {
            // A unit is optional: "ms" or "s"; a bare number is in seconds.
            std::string number = text;
            double scale = 1;
            // "ms" is tested before "s" because it ends in the same letter. A unit without a
            // number, such as "ms", is cut to "m" by the second branch and refused below.
            if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
                number.resize(number.size() - 2);
                scale = 0.001;
            } else if (number.size() > 1 && number.back() == 's') {
                number.pop_back();
            }
            char* end = nullptr;
            errno = 0;
            // "1500ms" becomes 1500 * 0.001 = 1.5. strtod also accepts "nan" and "inf"; a NaN
            // would pass both range comparisons, hence the isfinite test.
            const double value = std::strtod(number.c_str(), &end) * scale;
            if (number.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < min ||
                value > max)
                return "invalid value \"" + text + "\": " + expected;
            // Hand the option its value in seconds.
            char seconds[40];
            // Seventeen significant digits bring back the same double when CLI11 converts the text
            // again.
            std::snprintf(seconds, sizeof seconds, "%.17g", value);
            text = seconds;
            return std::string();
        },
        "SECONDS");
}

CLI::Validator notEmpty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty value is not accepted" : ""; }, "");
}

}  // namespace olm::tools
