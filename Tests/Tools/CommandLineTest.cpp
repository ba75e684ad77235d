// The command-line conventions every program of ours shares, on a small
// program of options.
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olm::tools {
namespace {

// Runs whole command lines through a small program of options and checks the status, both output
// streams and the stored values. parseLine builds a new parser for each line and gathers the
// outcome in a Parsed, so no case sees what an earlier one set. An empty status means the line was
// accepted and the program would go on, while a set one is the exit status to end with.
struct Parsed {
    std::optional<int> status;
    std::string out, err;
    long count = 1;
    double seconds = 0;
    std::string name;
    bool flag = false;
};

// The arguments come without the program name, which is put in front of them here. The options
// write straight into the fields of parsed, so one left out keeps the default from the struct, for
// example a count of 1.
Parsed parseLine(std::vector<std::string> arguments) {
    Parsed parsed;
    CLI::App app;
    describe(app, "olm-probe", "Usage: olm-probe [OPTIONS]\n");
    CLI::App* sub = addCommand(app, "sub", "a subcommand", "Usage: olm-probe sub\n");
    sub->add_option("-n,--count", parsed.count)->check(wholeNumber(1, 10));
    // A transform and not a check, because the text itself has to change: "1500ms" must become 1.5
    // before it can be stored as a double.
    sub->add_option("-s,--seconds", parsed.seconds)->transform(secondsFrom(0, 60));
    sub->add_option("--name", parsed.name)->check(notEmpty());
    sub->add_flag("--flag", parsed.flag);
    arguments.insert(arguments.begin(), "olm-probe");
    // Filled only after the program name is inserted: the pointers lead into the strings, and an
    // insertion can move those.
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    // Both captures are ended before the return, because GoogleTest allows one capture of a stream
    // at a time and the next case starts its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.status = parse(app, int(argv.size()), argv.data());
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

TEST(CommandLine, ValuesInEitherSpellingAndShortOptions) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"sub", "--count", "3", "--seconds", "1.5", "--name", "x", "--flag"},
          std::vector<std::string>{"sub", "--count=3", "--seconds=1.5", "--name=x", "--flag"},
          std::vector<std::string>{"sub", "-n", "3", "-s1.5", "--name", "x", "--flag"}}) {
        const Parsed parsed = parseLine(arguments);
        EXPECT_FALSE(parsed.status.has_value()) << parsed.err;
        EXPECT_EQ(parsed.count, 3);
        EXPECT_DOUBLE_EQ(parsed.seconds, 1.5);
        EXPECT_EQ(parsed.name, "x");
        EXPECT_TRUE(parsed.flag);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

// Every duration takes seconds, or a unit of ms or s.
TEST(CommandLine, DurationsAreSecondsOrCarryTheirUnit) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"2", 2}, {"1.5", 1.5}, {"1.5s", 1.5}, {"1500ms", 1.5}, {"250ms", 0.25}, {"0ms", 0}, {"60s", 60}};
    for (const auto& [text, seconds] : cases) {
        const Parsed parsed = parseLine({"sub", "--seconds", text});
        EXPECT_FALSE(parsed.status.has_value()) << text << ": " << parsed.err;
        EXPECT_DOUBLE_EQ(parsed.seconds, seconds) << text;
    }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: olm-probe [OPTIONS]\n"},
        {{"-h"}, "Usage: olm-probe [OPTIONS]\n"},
        {{"sub", "--help"}, "Usage: olm-probe sub\n"},
        {{"sub", "--count", "2", "-h"}, "Usage: olm-probe sub\n"},
        {{"--version"}, std::string("olm-probe ") + toolsVersion() + "\n"},
        {{"-V"}, std::string("olm-probe ") + toolsVersion() + "\n"},
        // A command answers as its program does.
        {{"sub", "--version"}, std::string("olm-probe ") + toolsVersion() + "\n"},
        {{"sub", "--count", "2", "-V"}, std::string("olm-probe ") + toolsVersion() + "\n"},
    };
    for (const auto& [arguments, out] : cases) {
        const Parsed parsed = parseLine(arguments);
        EXPECT_EQ(parsed.status, std::optional<int>(EXIT_OK)) << arguments[0];
        EXPECT_EQ(parsed.out, out);
        EXPECT_EQ(parsed.err, "");
    }
}

TEST(CommandLine, ErrorsAreOneLineWithStatusTwo) {
    // Each message is a piece to be found in the error line, not always the whole of it. 61000ms
    // is 61 seconds, so it fails on the range and not on its unit.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"sub", "--count", "0"},
         "--count: invalid value \"0\": expected a whole number from 1 to 10 "
         "(see olm-probe sub --help)"},
        {{"sub", "--count", "99999999999999999999"}, "--count: invalid value \"99999999999999999999\""},
        {{"sub", "--seconds", "nan"}, "--seconds: invalid value \"nan\": expected seconds from 0 to 60"},
        {{"sub", "--seconds", "61"}, "expected seconds from 0 to 60"},
        {{"sub", "--seconds", "61000ms"}, "--seconds: invalid value \"61000ms\""},
        {{"sub", "--seconds", "ms"}, "--seconds: invalid value \"ms\""},
        {{"sub", "--seconds", "5m"}, "--seconds: invalid value \"5m\""},
        {{"sub", "--name", ""}, "--name: an empty value is not accepted"},
        {{"sub", "--name"}, "--name"},
        {{"sub", "--flag=yes"}, "flag"},
        {{"sub", "--frob"}, "--frob (see olm-probe sub --help)"},
        {{"sub", "-Z"}, "-Z"},
        {{"--frob"}, "--frob (see olm-probe --help)"},
    };
    for (const auto& [arguments, message] : cases) {
        const Parsed parsed = parseLine(arguments);
        EXPECT_EQ(parsed.status, std::optional<int>(EXIT_USAGE)) << message;
        EXPECT_EQ(parsed.out, "");
        EXPECT_EQ(parsed.err.rfind("olm-probe: error: ", 0), 0u) << parsed.err;
        // The first newline must also be the last character. Empty output would pass here, as npos
        // equals a size of zero minus one, but the prefix check above fails on it.
        EXPECT_EQ(parsed.err.find('\n'), parsed.err.size() - 1) << "one line: " << parsed.err;
        EXPECT_NE(parsed.err.find(message), std::string::npos) << parsed.err;
    }
}

}  // namespace
}  // namespace olm::tools
