// olm-capture run as a person or a script runs it: a process of its own,
// its output, files and exit status, for every subcommand and its errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <olm/detector/FingerDetector.h>
#include "ImageFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child changes to the test's folder before execv, so this path must be absolute: a relative
// one would be looked up from that folder and the run would end with status 127. One test also
// puts it between single quotes in a shell command, so it must hold no single quote.
const std::string kTool = OLM_CAPTURE_TOOL;
const std::string kPlugins = OLM_PLUGIN_DIR;
const std::string kFingerprints = OLM_FINGERPRINT_DATA;

// A default-made ToolRun, with status -1, is what runTool returns when it cannot make its pipes.
// No finished process gives -1, so a test may also read it as "not run yet".
struct ToolRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // Set when the deadline passed and the process was killed. The status is then normally 137,
    // which is 128 + 9 for SIGKILL.
    bool timedOut = false;
};

// Reacts to standard output while the tool runs (for example by sending it a
// signal); gets the pid and everything printed so far.
using OutputWatcher = std::function<void(pid_t, const std::string&)>;

// Runs the tool with arguments in folder, killing it after the deadline.
// fileSizeLimit, when not 0, is the RLIMIT_FSIZE the tool runs under.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& folder, const OutputWatcher& watcher = {},
                std::chrono::seconds deadline = 120s, const std::string& tool = kTool, rlim_t fileSizeLimit = 0) {
    // execv wants an array of non-const char pointers that ends in a null pointer, and it does not
    // write to the strings, so the casts are sound. The pointers lead into the caller's strings,
    // which outlive the call. All this is built before fork, so the child has nothing left to
    // allocate and makes system calls alone.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string directory = folder.string();

    int out[2], err[2];
    // O_CLOEXEC shuts the four original pipe ends when the tool starts, while the copies that dup2
    // makes on descriptors 1 and 2 lack the flag and stay open. It matters too when a watcher runs
    // a second program from within this function: that program must not inherit the pipes of the
    // outer run.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // With /dev/null as its input the tool reads end of file at once, and cannot wait on or
        // take input from the terminal the tests run in.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // _exit, not exit: the child is still a copy of the test program and must not run its exit
        // handlers or write out its buffered output a second time. Status 127 is what a shell
        // gives for a command it cannot run, so 127 without output points at the folder or the
        // program path.
        if (chdir(directory.c_str()) != 0) _exit(127);
        if (fileSizeLimit != 0) {
            // The limit outlives execv and binds the tool alone, since it is set after fork. It
            // counts for regular files and not for pipes, so the tool's messages still get
            // through. A write past it fails with EFBIG if SIGXFSZ is ignored or handled;
            // otherwise that signal ends the process.
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its copies of the write ends. While it held one, read would never
    // report end of file, and each run would last until its deadline.
    close(out[1]);
    close(err[1]);

    ToolRun run;
    // The steady clock keeps the deadline right when the system's time of day is set during a run.
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int openPipes = 2;
    while (openPipes > 0) {
        // The time left is worked out anew on each pass, so a tool that prints without end still
        // meets its deadline. The cast cuts fractions off: with 0.9 ms left the count is 0, and
        // the run counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            // The kill leaves the loop with one or both pipes still open; the code after the loop
            // closes them and collects the dead process.
            kill(pid, SIGKILL);
            break;
        }
        // Zero means the time ran out and -1 an error such as an interrupting signal; both go back
        // to the top, where the deadline decides. poll passes over entries with a negative
        // descriptor, so a finished pipe can stay in the array as -1.
        if (poll(fds, 2, int(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // When the writer has gone and nothing is left to read, Linux reports POLLHUP without
            // POLLIN. Testing for POLLIN alone would never see that end, and the loop would spin
            // until the deadline. Serving both pipes in one loop also keeps the tool from blocking
            // on a full error pipe while the test waits for its standard output.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // Zero is end of file; a read error is treated the same way. The loop ends once both
            // pipes have come here, which needs every process holding a write end to close it,
            // including children the tool may have started.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openPipes;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buffer, size_t(n));
            // The watcher gets the whole text so far, not the new piece, so a phrase split over
            // two reads is still found. It is called again after each later read, so it must
            // remember for itself that it has acted. While it runs, no pipe is emptied and the
            // deadline is not looked at.
            if (i == 0 && watcher) watcher(pid, run.out);
        }
    }
    // A descriptor is still 0 or above here just after a time-out; those closed in the loop were
    // set to -1 and must not be closed twice.
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    // The end of both pipes does not prove that the process has ended, so its exit is awaited
    // here. This also collects it, so that no zombie stays behind.
    waitpid(pid, &status, 0);
    // The sum is the shell's convention: death by SIGINT gives 128 + 2 = 130. A tool that handles
    // SIGINT and exits with 130 gives the same number, so the status alone cannot tell a clean
    // stop from a kill; the signal tests look at the last output as well.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A newline at the end adds no empty line, while empty lines in between count: "a\n\nb\n" gives
// three entries and an empty text gives none. A size of 1 therefore means exactly one line, with
// or without its newline.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each line of a JSON stream, parsed; a line that does not parse fails the
// test. The first must be the start record.
std::vector<nlohmann::json> jsonRecords(const std::string& out) {
    // An empty output gives an empty vector and no failure here, so a caller must check the size
    // before it takes a record by index.
    std::vector<nlohmann::json> records;
    for (const std::string& line : lines(out)) {
        // The last argument turns exceptions off: a line that is not JSON comes back as a
        // discarded value. The checks below then record a failure that quotes the line, and the
        // remaining lines are still read.
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(record.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(record.is_object() && record.contains("time") && record.contains("event")) << line;
        records.push_back(std::move(record));
    }
    if (!records.empty()) {
        EXPECT_EQ(records[0]["event"], "start");
        EXPECT_EQ(records[0]["schema"], 1);
        EXPECT_EQ(records[0]["program"], "olm-capture");
    }
    return records;
}

// Sends the signal once, when standard output first shows the text.
OutputWatcher signalWhen(const std::string& text, int signal) {
    // A std::function may be copied, and each copy has a lambda of its own. The shared flag makes
    // all copies agree that the signal has gone out. It is needed because the output only grows:
    // once the text has appeared, every later call finds it again.
    auto sent = std::make_shared<bool>(false);
    return [sent, text, signal](pid_t pid, const std::string& out) {
        if (!*sent && contains(out, text)) {
            *sent = true;
            kill(pid, signal);
        }
    };
}

// A folder of its own for each test, in the build tree, removed afterwards.
class ToolTest : public testing::Test {
protected:
    // The folder name joins suite and test, so tests that run side by side in several processes do
    // not share files. Names of parameterised tests hold slashes, which become underscores:
    // Plugins/ToolCapture.X/suprema turns into Plugins_ToolCapture.X_suprema, one folder instead
    // of a nested path.
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        folder_ = fs::path(OLM_HOST_SCRATCH) / ("tool-" + name);
        // A failed test leaves its folder behind, so old files may still be here. Several tests
        // check exactly which files exist and need an empty start.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // After a failure the folder stays for inspection, until the next run of the same test
        // clears it in SetUp.
        if (!HasFailure()) fs::remove_all(folder_);
    }
    // Runs the tool under test in this test's folder with runTool's defaults: 120 seconds and no
    // file-size limit. Relative file names in the arguments therefore land in that folder. A test
    // that needs another program or a limit calls runTool itself.
    ToolRun run(const std::vector<std::string>& arguments, const OutputWatcher& watcher = {}) {
        return runTool(arguments, folder_, watcher);
    }
    fs::path file(const std::string& name) const { return folder_ / name; }

    // A flat grey frame in which no finger is found.
    std::string blankFrame() {
        // Writes a binary PGM: the header, then 64 x 64 = 4096 bytes of the one value 200. The
        // path returned is absolute if the scratch folder is, and the same on each call, so a
        // table may call this several times, both for an argument and for the message that quotes
        // it. The stream closes on return, before any tool reads the file.
        const std::string path = file("blank.pgm").string();
        std::ofstream out(path, std::ios::binary);
        out << "P5\n64 64\n255\n" << std::string(64 * 64, char(200));
        return path;
    }

    fs::path folder_;
};

// A function that returns a value cannot use ASSERT, so a failed read marks the test as failed and
// the caller goes on with whatever the image then holds. Callers should be ready for an image
// without pixels, as holdsFinger is.
olm::tools::GreyImage readImage(const fs::path& path) {
    olm::tools::GreyImage image;
    std::string error;
    EXPECT_TRUE(olm::tools::readGreyImage(path.string(), image, error)) << path << ": " << error;
    return image;
}

// The record borrows the image's pixels and copies nothing, so it is good only while the image
// lives; here it does not leave the function. The cast is there because the record's pointer is
// not const. An image without pixels gives false before the analysis is asked.
bool holdsFinger(const olm::tools::GreyImage& image) {
    ImageRecord record{};
    record.width = image.width;
    record.height = image.height;
    record.size = int32_t(image.pixels.size());
    record.pixels = const_cast<uint8_t*>(image.pixels.data());
    return !image.pixels.empty() && olm::isFingerPresent(record);
}

// The horizontal resolution in a PNG's pHYs chunk (pixels per metre), or 0.
uint32_t pngPixelsPerMetre(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Finds the chunk by its four-letter type. The next four bytes are the horizontal pixels per
    // unit, high byte first; the vertical figure and the unit are not read. The length check keeps
    // the loop inside the file even when it ends right after the type.
    const size_t at = bytes.find("pHYs");
    if (at == std::string::npos || at + 9 > bytes.size()) return 0;
    uint32_t value = 0;
    // The cast to uint8_t matters where char is signed: without it a byte such as 0xE5 would
    // become negative and overwrite the bits gathered so far. For 500 dpi, 500 / 0.0254 is about
    // 19685 pixels per metre, stored as 00 00 4C E5, and the shifts give 0x4CE5 = 19685 again.
    for (size_t i = at + 4; i < at + 8; ++i) value = (value << 8) | uint8_t(bytes[i]);
    return value;
}

// One row for each run of the capture test. The word is at once the --plugin argument, the stem of
// the output file and the suffix of the test's name, so it may hold only letters, digits and
// underscores.
struct BrandCase {
    const char* word;
    const char* reader;  // the simulated device's reader
    int width, height;
};

// Names a case by its brand in test output.
void PrintTo(const BrandCase& brand, std::ostream* out) { *out << brand.word; }

// The sizes are those of the frames the simulated readers deliver; the test compares them with the
// tool's text and with the file it wrote. A new row adds a test, and must name the reader exactly
// as the tool prints it.
const std::vector<BrandCase> kBrands = {
    {"suprema", "Suprema Biomini_0", 320, 480},
    {"futronic", "Futronic FS_3", 320, 480},
    {"nitgen", "Nitgen NTG_1", 248, 292},
    {"secugen", "Secugen SCG_2", 260, 300},
};

}  // namespace

// ---------------------------------------------------------------------------
// Help and wrong command lines

TEST_F(ToolTest, EveryCommandHasHelp) {
    // Each row pairs a command line with the text its standard output must start with. The version
    // rows stop after "0.", so a new minor version does not break them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: olm-capture COMMAND"},
        {{"help"}, "Usage: olm-capture COMMAND"},
        {{"help", "capture"}, "Usage: olm-capture capture"},
        {{"help", "detect"}, "Usage: olm-capture detect"},
        {{"plugins", "--help"}, "Usage: olm-capture plugins"},
        {{"usb", "--help"}, "Usage: olm-capture usb"},
        {{"watch", "--help"}, "Usage: olm-capture watch"},
        {{"capture", "--help"}, "Usage: olm-capture capture"},
        {{"capture", "--plugin", "nitgen", "--help"}, "Usage: olm-capture capture"},
        {{"capture", "-h"}, "Usage: olm-capture capture"},
        {{"view", "--help"}, "Usage: olm-capture view"},
        {{"help", "view"}, "Usage: olm-capture view"},
        {{"--version"}, "olm-capture 0."},
        {{"-V"}, "olm-capture 0."},
        // Each command answers --version too, before asking for its options.
        {{"capture", "--version"}, "olm-capture 0."},
        {{"watch", "-V"}, "olm-capture 0."},
        {{"check", "--version"}, "olm-capture 0."},
        {{"plugins", "--version"}, "olm-capture 0."},
        {{"usb", "--version"}, "olm-capture 0."},
        {{"view", "--version"}, "olm-capture 0."},
        {{"detect", "--version"}, "olm-detect 0."},
    };
    for (const auto& [arguments, usage] : cases) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 0) << arguments[0];
        // rfind with position 0 can match at the very start only, so a result of 0 means "starts
        // with". The same test is used for prefixes throughout this program.
        EXPECT_EQ(result.out.rfind(usage, 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(ToolTest, WrongCommandLinesGiveOneLineAndStatusTwo) {
    // Status 2 is for a command line that can be refused as it stands; work that was tried and
    // failed gives 1 and is tested separately. Each message is compared as a part of the error
    // line, so a row may leave out its tail.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"frob"}, "no command \"frob\" (see olm-capture --help)"},
        {{"help", "frob"}, "no command \"frob\""},
        {{"capture"}, "--plugin is required (see olm-capture capture --help)"},
        {{"watch", "--plugin"}, "--plugin: 1 required TEXT missing (see olm-capture watch --help)"},
        {{"capture", "--plugin", "nitgen", "--count", "0"},
         "--count: invalid value \"0\": expected a whole number from 1 to 1000"},
        {{"capture", "-p", "nitgen", "-n", "1x"}, "--count: invalid value \"1x\""},
        {{"watch", "--plugin", "nitgen", "--seconds", "soon"}, "--seconds: invalid value \"soon\": expected seconds"},
        {{"capture", "--plugin", "nitgen", "--timeout=-1"}, "--timeout: invalid value \"-1\""},
        {{"capture", "--plugin", "nitgen", "--frob"},
         "The following argument was not expected: --frob (see olm-capture capture --help)"},
        {{"capture", "--plugin=nitgen", "--json=yes"}, "json was given a disallowed flag override"},
        {{"capture", "--plugin", "nitgen", "--no-simulate", "--place", "x.pgm"}, "--no-simulate excludes --place"},
        {{"plugins", "a", "b"}, "The following argument was not expected: b (see olm-capture plugins --help)"},
        {{"usb", "--frob"}, "The following argument was not expected: --frob (see olm-capture usb --help)"},
        {{"--frob"}, "The following argument was not expected: --frob (see olm-capture --help)"},
        {{"view", "--port", "70000"}, "--port: invalid value \"70000\": expected a whole number from 0 to 65535"},
        {{"view", "--listen="}, "--listen: 1 required TEXT missing"},
        {{"view", "--frob"}, "The following argument was not expected: --frob (see olm-capture view --help)"},
        // The output is checked before a reader is even looked for.
        {{"capture", "--plugin", "nitgen", "--out", "/nowhere/finger.png"},
         "--out: cannot write /nowhere/finger.png: folder /nowhere does not exist"},
        {{"capture", "--plugin", "nitgen", "--out", "finger.jpg"},
         "--out: \"finger.jpg\" does not end in .png or .pgm"},
        {{"capture", "--plugin", "nitgen", "--out", "finger"}, "--out: \"finger\" does not end in .png or .pgm"},
        {{"capture", "--plugin", "nitgen", "--out", ""}, "--out: no file name given"},
        {{"capture", "--plugin", "nitgen", "--out", "-", "--count", "2"}, "standard output takes one image only"},
        {{"capture", "--plugin", "nitgen", "--out", "-", "--json"}, "--out - and --json would share standard output"},
        {{"capture", "--plugin", "nitgen", "--out", "blank.pgm/x.png"}, "folder blank.pgm is not a folder"},
        // Kernel file systems show folders that take no files, whoever asks.
        {{"capture", "--plugin", "nitgen", "--out", "/proc/x.png"}, "--out: cannot write /proc/x.png: folder /proc "},
        {{"capture", "--plugin", "nitgen", "--out", "/sys/x.png"}, "--out: cannot write /sys/x.png: folder /sys "},
        {{"capture", "--plugin", "nitgen", "--out", "folder.png"}, "--out: cannot write folder.png: it is a folder"},
        {{"capture", "--plugin", "nitgen", "--out", "full.png"},
         "--out: cannot write full.png (a link to /dev/full): it is not a regular file (a device, pipe or socket)"},
        {{"capture", "--plugin", "nitgen", "--out", "loop.png"},
         "--out: cannot write loop.png: its symbolic links do not end in a file"},
    };
    // The table's rows rely on these entries: an ordinary file used where a folder belongs, a
    // folder with an image's name, a link to a device, and a link that points to itself and so can
    // never be resolved. They must exist before the loop runs the tool.
    blankFrame();
    fs::create_directory(file("folder.png"));
    fs::create_symlink("/dev/full", file("full.png"));
    fs::create_symlink("loop.png", file("loop.png"));
    for (const auto& [arguments, message] : cases) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 2) << message;
        // An assertion, so the first row that prints more or less than one line ends the test; the
        // other checks only record their failure and let the remaining rows run.
        ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("olm-capture: error: ", 0), 0u) << result.err;
        EXPECT_TRUE(contains(result.err, message)) << result.err;
        // This holds for the row with --json too: a refused command line ends before the stream's
        // start record is printed.
        EXPECT_EQ(result.out, "") << message;
    }
    EXPECT_EQ(run({}).status, 2) << "no command at all";
    std::vector<std::string> left;
    // A folder is listed in no fixed order, hence the sort before the comparison. The exact list
    // shows that neither an image nor a trial file was left by any row, including the rows with a
    // good file name and another mistake.
    for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"blank.pgm", "folder.png", "full.png", "loop.png"}))
        << "no command line above may leave a file";
    // Replacing the link by a regular file would leave the same name in the list above, so its
    // kind is checked as well.
    EXPECT_TRUE(fs::is_symlink(file("full.png")));
}

// Every failure: one line on standard error, status 1, and no crash.
TEST_F(ToolTest, FailuresGiveOneLineAndStatusOne) {
    fs::create_directories(file("empty"));
    // A Futronic plug-in without the vendor file it loads when its module starts.
    fs::create_directories(file("lonely"));
    const std::string lonely = file("lonely/libOlmModuleFutronic.so").string();
    fs::copy_file(fs::path(kPlugins) / "libOlmModuleFutronic.so", lonely);
    // Two rows, one for capture and one for watch, expect this same text. It holds the folder of
    // the copied plug-in, so it has to be put together at run time.
    const std::string noVendorFile =
        "start: the vendor library refused, or a plug-in thread failed to start (CAPTURE_ERROR, -1): the plug-in "
        "loads its vendor library libOlmSimFutronic.so when its module starts, and libOlmSimFutronic.so is neither "
        "in the plug-in's folder " +
        file("lonely").string() + " nor found by the system's library search";
    // These command lines are well formed, and the failure comes from what the tool finds: an
    // unknown plug-in, a missing file, a reader that does not arrive. The short time-outs bound
    // the rows that really wait.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"capture", "--plugin", "acme"},
         "unknown plug-in \"acme\": give a path or one of suprema, futronic, nitgen, secugen, fprint"},
        {{"capture", "--plugin", "/nowhere/libOlmModuleNitgen.so"}, "no plug-in file /nowhere/libOlmModuleNitgen.so"},
        {{"watch", "--plugin", kPlugins + "/libOlmSimNitgen.so"}, "is no capture plug-in"},
        // A plug-in bound to the simulator, asked for a real reader: it says
        // so at once, not after the time-out (here none: waiting would never end).
        {{"capture", "--plugin", "nitgen", "--no-simulate", "--timeout", "0"},
         "--no-simulate: the plug-in is bound to our simulated vendor library libOlmSimNitgen.so, "
         "so no real reader can arrive through it: build it against the vendor's library with "
         "-DOLM_NITGEN_VENDOR_LIBRARY=... (see \"Using real readers\" in the README)"},
        {{"capture", "--plugin", "futronic", "--no-simulate", "--timeout", "0"}, "-DOLM_FUTRONIC_VENDOR_FILE=..."},
        {{"capture", "--plugin", "nitgen", "--reader", "Nitgen NTG_7", "--timeout", "1.5"},
         "reader Nitgen NTG_7 did not arrive within 1.5 s; readers that did: Nitgen NTG_1"},
        // A name that differs only in case ends the wait at once (well before 60 s).
        {{"capture", "--plugin", "nitgen", "--reader", "nitgen ntg_1", "--timeout", "60"},
         "reader nitgen ntg_1 did not arrive, but Nitgen NTG_1 did: reader names are compared exactly "
         "(--reader \"Nitgen NTG_1\")"},
        {{"capture", "--plugin", "suprema", "--place", blankFrame(), "--timeout", "1.5"},
         "no image within 1.5 s: " + blankFrame() +
             " holds no finger by the readers' finger-presence analysis, so "
             "the simulated reader never reports it placed nor takes its image (olm-capture detect " +
             blankFrame() + " shows the figures)"},
        {{"capture", "--plugin", "nitgen", "--place", "/nowhere.pgm"}, "cannot read /nowhere.pgm"},
        {{"plugins", file("empty").string()}, "no plug-ins (libOlmModule*.so) in " + file("empty").string()},
        {{"plugins", file("nowhere").string()}, "folder " + file("nowhere").string() + " does not exist"},
        {{"usb", "--sysfs", file("nowhere").string()}, "folder " + file("nowhere").string() + " does not exist"},
        {{"usb", "--plugins", file("nowhere").string()}, "folder " + file("nowhere").string() + " does not exist"},
        {{"capture", "--plugin", lonely, "--timeout", "1"}, noVendorFile},
        {{"watch", "--plugin", lonely, "--seconds", "1"}, noVendorFile},
        {{"view", "--plugin", "acme"}, "unknown plug-in \"acme\""},
        // An address of no interface of this machine (TEST-NET-1).
        {{"view", "--plugin", "nitgen", "--port", "0", "--listen", "192.0.2.1"}, "cannot listen on 192.0.2.1"},
    };
    for (const auto& [arguments, message] : cases) {
        const ToolRun result = run(arguments);
        // Standard output is not required to be empty here, since a run may have shown readers
        // before it failed; it goes into the failure text to help find the cause.
        EXPECT_EQ(result.status, 1) << message << "\n" << result.out << result.err;
        ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
        EXPECT_EQ(result.err.rfind("olm-capture: error: ", 0), 0u) << result.err;
        EXPECT_TRUE(contains(result.err, message)) << result.err;
    }
}

// With --json a failure ends the stream with an error record, after the
// start record, beside the line on standard error.
TEST_F(ToolTest, JsonStreamsEndFailuresWithAnErrorRecord) {
    const std::vector<std::vector<std::string>> cases = {
        {"capture", "--plugin", "nitgen", "--no-simulate", "--timeout", "0.5", "--json"},
        {"plugins", file("nowhere").string(), "--json"},
        {"usb", "--sysfs", file("nowhere").string(), "--json"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 1) << arguments[0];
        const std::vector<nlohmann::json> records = jsonRecords(result.out);
        // At least a start record and an error record are needed; without this check, back() could
        // be the start record itself, or there could be no record at all.
        ASSERT_GE(records.size(), 2u) << result.out;
        EXPECT_EQ(records[0]["command"], arguments[0]);
        EXPECT_EQ(records.back()["event"], "error") << result.out;
        const std::vector<std::string> errors = lines(result.err);
        ASSERT_FALSE(errors.empty());
        // The record holds the bare message and standard error the same text behind the program's
        // prefix. Only the last error line is compared, because with --json the lines meant for
        // people also go to standard error and may come first.
        EXPECT_EQ("olm-capture: error: " + records.back()["message"].get<std::string>(), errors.back());
    }
}

// ---------------------------------------------------------------------------
// plugins and usb

TEST_F(ToolTest, PluginsListsEachPluginWithItsModuleAndUsbIds) {
    // The rows are in order of file name, with the spaces that line up the module column. The
    // blank at the end of each module name is part of the name and must be kept. The two leading
    // spaces of a printed row are added at the comparison.
    const std::vector<std::string> expected = {
        "libOlmModuleFutronic.so    module \"Futronic \"  USB 1491:0020 1491:0080 1491:0088  bound to simulator "
        "libOlmSimFutronic.so",
        "libOlmModuleNitgen.so      module \"Nitgen \"  USB 0a86:0100 0a86:0602  bound to simulator libOlmSimNitgen.so",
        "libOlmModuleSecugen.so     module \"Secugen \"  USB 1162:1000 1162:2000  bound to simulator "
        "libOlmSimSecugen.so",
        "libOlmModuleSuprema.so     module \"Suprema \"  USB 16d1:0400 16d1:0402  bound to simulator "
        "libOlmSimSuprema.so",
    };
    // Run once without a folder, where the tool has to find its plug-ins itself, and once with the
    // folder given. Both must give the same list.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"plugins"}, std::vector<std::string>{"plugins", kPlugins}}) {
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> listed = lines(result.out);
        // The index of the first row that belongs to the expected list. Row 0 is the heading, so
        // it is 1; when the libfprint plug-in is built, its file name sorts before the others and
        // pushes them on to 2.
        size_t first = 1;
#ifdef OLM_HAVE_FPRINT
        // libfprint's USB ids, from its hardware database; no simulator.
        ASSERT_EQ(listed.size(), 2 + expected.size()) << result.out;
        EXPECT_EQ(listed[1].rfind("  libOlmModuleFprint.so      module \"Fprint \"  USB 08ff:", 0), 0u) << listed[1];
        EXPECT_FALSE(contains(listed[1], "simulator")) << listed[1];
        first = 2;
#else
        ASSERT_EQ(listed.size(), 1 + expected.size()) << result.out;
#endif
        EXPECT_EQ(listed[0].rfind("plug-ins in ", 0), 0u);
        EXPECT_TRUE(contains(listed[0], "plugins")) << "the tool's own ../plugins: " << listed[0];
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(listed[i + first], "  " + expected[i]);
    }

    const ToolRun json = run({"plugins", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<nlohmann::json> records = jsonRecords(json.out);
#ifdef OLM_HAVE_FPRINT
    const size_t fprint = 1;
    ASSERT_EQ(records.size(), 7u) << json.out;
    EXPECT_EQ(records[1]["file"], kPlugins + "/libOlmModuleFprint.so");
    EXPECT_TRUE(records[1]["simulator"].is_null());
#else
    const size_t fprint = 0;
    ASSERT_EQ(records.size(), 6u) << json.out;
#endif
    // The offset is 1 when the libfprint plug-in takes the first place and 0 otherwise. Without it
    // the records are start, four plug-ins and done, at 0 to 5; with it the plug-in looked at here
    // moves from 1 to 2, and done from 5 to 6.
    EXPECT_EQ(records[1 + fprint]["event"], "plugin");
    EXPECT_EQ(records[1 + fprint]["file"], kPlugins + "/libOlmModuleFutronic.so");
    EXPECT_EQ(records[1 + fprint]["module"], "Futronic ");
    EXPECT_EQ(records[1 + fprint]["usb"], nlohmann::json::array({"1491:0020", "1491:0080", "1491:0088"}));
    EXPECT_EQ(records[1 + fprint]["simulator"], "libOlmSimFutronic.so");
    EXPECT_EQ(records[5 + fprint]["event"], "done");
    EXPECT_EQ(records[5 + fprint]["plugins"], 4 + fprint);
}

// OLM_PLUGIN_PATH adds folders in front of the usual ones; when no folder
// holds a plug-in, every folder tried is named.
TEST_F(ToolTest, PluginPathAddsFoldersAndFailuresNameTheFoldersTried) {
    fs::create_directories(file("mine"));
    // The plug-in finds its vendor library in its own folder only.
    for (const char* name : {"libOlmModuleNitgen.so", "libOlmSimNitgen.so"})
        fs::copy_file(kPlugins + "/" + name, file("mine") / name);
    // The tool inherits this process's environment through fork and execv, so the variable is set
    // here and removed right after the run, before it can reach another one. The first of the two
    // folders was never created, so this also shows that a missing folder is passed over.
    setenv("OLM_PLUGIN_PATH", (file("empty-a").string() + ":" + file("mine").string()).c_str(), 1);
    const ToolRun found = run({"plugins"});
    unsetenv("OLM_PLUGIN_PATH");
    EXPECT_EQ(found.status, 0) << found.err;
    // The tool prints the folder with its links resolved, so the expected path is made canonical
    // too. Two lines, a heading and one plug-in, show that the search stops at the first folder
    // that holds any: the tool's usual folder has more.
    EXPECT_TRUE(contains(found.out, "plug-ins in " + fs::canonical(file("mine")).string() + ":\n")) << found.out;
    EXPECT_EQ(lines(found.out).size(), 2u) << found.out;

    // A copy of the tool with no plug-in near it.
    fs::create_directories(file("alone/bin"));
    // The tool also looks in ../plugins from its own place, so the original would always find the
    // built plug-ins. The copy sits in a folder without such a neighbour. Copying keeps the
    // permission bits, so the copy can be run.
    fs::copy_file(kTool, file("alone/bin/olm-capture"));
    setenv("OLM_PLUGIN_PATH", file("empty-b").string().c_str(), 1);
    const ToolRun none = runTool({"plugins"}, folder_, {}, 120s, file("alone/bin/olm-capture").string());
    unsetenv("OLM_PLUGIN_PATH");
    // The tool can still find plug-ins installed on the machine, which the test has no means of
    // hiding. Success then says nothing about the failure message, so the test is skipped instead
    // of failed.
    if (none.status == 0) GTEST_SKIP() << "plug-ins are installed on this machine: " << none.out;
    EXPECT_EQ(none.status, 1);
    for (const std::string& tried : {file("empty-b").string(), file("alone/bin").string() + "/../plugins"})
        EXPECT_TRUE(contains(none.err, tried)) << none.err;
    EXPECT_TRUE(contains(none.err, "(OLM_PLUGIN_PATH adds folders)")) << none.err;

    setenv("OLM_PLUGIN_PATH", file("empty-b").string().c_str(), 1);
    // The same search for a single plug-in, as capture does it, must also name the folders, with
    // the one from the variable first. The comma after it shows that more were tried.
    const ToolRun capture =
        runTool({"capture", "--plugin", "nitgen"}, folder_, {}, 120s, file("alone/bin/olm-capture").string());
    unsetenv("OLM_PLUGIN_PATH");
    EXPECT_EQ(capture.status, 1);
    EXPECT_TRUE(contains(capture.err, "libOlmModuleNitgen.so not found")) << capture.err;
    EXPECT_TRUE(contains(capture.err, "looked in " + file("empty-b").string() + ", ")) << capture.err;
}

// A machine without the simulators' package: the plug-ins that link their
// vendor library do not load, and the tool says which library is missing and
// goes on with the others; the Futronic plug-in, which loads its library at
// start, is listed.
TEST_F(ToolTest, PluginsWithoutTheirVendorLibrarySaySo) {
    // Copies the plug-ins without their simulated vendor libraries, which is the state of a
    // machine that lacks the simulators.
    fs::create_directories(file("production"));
    for (const char* brand : {"Suprema", "Futronic", "Nitgen", "Secugen"})
        fs::copy_file(kPlugins + "/libOlmModule" + brand + ".so",
                      file("production") / ("libOlmModule" + std::string(brand) + ".so"));
    const ToolRun listed = run({"plugins", file("production").string()});
    // One plug-in that cannot be loaded is enough for status 1, even though another is listed. The
    // list goes to standard output and the errors to standard error, so each is searched on its
    // own.
    EXPECT_EQ(listed.status, 1) << listed.err;
    EXPECT_TRUE(contains(listed.out, "libOlmModuleFutronic.so    module \"Futronic \"")) << listed.out;
    for (const char* brand : {"Suprema", "Nitgen", "Secugen"}) {
        const std::string plugin = file("production").string() + "/libOlmModule" + brand + ".so";
        EXPECT_TRUE(contains(listed.err, "olm-capture: error: cannot load plug-in " + plugin +
                                             ": it has no vendor library: libOlmSim" + brand +
                                             ".so, which it links, is neither beside it nor in the system's "
                                             "library folders\n"))
            << listed.err;
    }

    const ToolRun capture = run({"capture", "--plugin", file("production").string() + "/libOlmModuleNitgen.so"});
    EXPECT_EQ(capture.status, 1);
    // Asked for one plug-in by its path, the tool has nothing else to go on with, so the same
    // cause must give a single error line.
    EXPECT_EQ(lines(capture.err).size(), 1u) << capture.err;
    EXPECT_TRUE(contains(capture.err, "it has no vendor library: libOlmSimNitgen.so")) << capture.err;
}

// A plug-in file cut short or zero-filled is named as no plug-in by every
// command that loads it, without loading it (the loader would map it and die
// reading past its end), and the other plug-ins are still served.
TEST_F(ToolTest, BrokenPluginFilesAreNamedAndTheOthersServed) {
    // The folder ends up with one whole plug-in beside its vendor library, one cut short and one
    // filled with zeros. The two broken files carry the names of real plug-ins, so the tool cannot
    // pass them over by name.
    const fs::path folder = file("broken");
    fs::create_directories(folder);
    for (const char* name : {"libOlmModuleNitgen.so", "libOlmSimNitgen.so"})
        fs::copy_file(fs::path(kPlugins) / name, folder / name);
    const fs::path whole = fs::path(kPlugins) / "libOlmModuleSuprema.so";
    const fs::path cut = folder / "libOlmModuleSuprema.so";
    const fs::path zeros = folder / "libOlmModuleFutronic.so";
    {
        std::ifstream in(whole, std::ios::binary);
        // The extra parentheses around the first iterator keep this line from being read as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Cut inside the segments the loader maps, not just the debugging data after them.
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, 30000);
        // The zero-filled file is as long as the real plug-in, so its length gives nothing away
        // and only its contents can. Both files are written through temporary streams, which close
        // at the end of their statements, so they are complete before the tool runs.
        std::ofstream(zeros, std::ios::binary) << std::string(bytes.size(), '\0');
    }
    // The text stops before the byte number, which depends on how the plug-in was built.
    const std::string cutShort = cut.string() + " is not a plug-in: the file is cut short: its segments reach byte ";
    const std::string notElf = zeros.string() + " is not a plug-in: not an ELF file";

    const ToolRun plugins = run({"plugins", folder.string()});
    EXPECT_EQ(plugins.status, 1) << plugins.out << plugins.err;
    EXPECT_TRUE(contains(plugins.out, "libOlmModuleNitgen.so      module \"Nitgen \"")) << plugins.out;
    EXPECT_TRUE(contains(plugins.err, "olm-capture: error: " + cutShort)) << plugins.err;
    EXPECT_TRUE(contains(plugins.err, "olm-capture: error: " + notElf)) << plugins.err;

    // Each broken file goes through capture, watch and check. The first two must stop with just
    // the one error line, although each is given a second in which it could have waited for
    // readers.
    for (const auto& [path, message] : {std::pair{cut, cutShort}, std::pair{zeros, notElf}}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"capture", "--plugin", path.string(), "--timeout", "1"},
              std::vector<std::string>{"watch", "--plugin", path.string(), "--seconds", "1"}}) {
            const ToolRun result = run(arguments);
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            EXPECT_EQ(result.err.rfind("olm-capture: error: " + message, 0), 0u) << result.err;
            EXPECT_EQ(lines(result.err).size(), 1u) << result.err;
        }

        // check names the file's faults, skips the rest and still sums up.
        const ToolRun check = run({"check", "--plugin", path.string()});
        // Here the faults are findings, printed to standard output as FAIL lines, and the status
        // is 1 because checks failed. Exactly two fail, the exports and the load; the number
        // skipped is left open, so new checks do not break this test.
        EXPECT_EQ(check.status, 1) << check.out << check.err;
        EXPECT_TRUE(contains(check.out, "FAIL file.exports: expected a shared object: ")) << check.out;
        EXPECT_TRUE(contains(check.out, "FAIL file.load: expected the file to load: " + message)) << check.out;
        EXPECT_TRUE(contains(check.out, "SKIP modules.listed: the plug-in did not load")) << check.out;
        EXPECT_TRUE(contains(check.out, "0 passed, 2 failed, ")) << check.out;
    }
}

#ifdef OLM_HAVE_FPRINT
// The fprint plug-in claims the readers of libfprint's drivers, by the ids
// of libfprint's installed hardware database: an AuthenTec AES3500.
TEST_F(ToolTest, UsbNamesTheFprintPluginForLibfprintsReaders) {
    // Builds a small imitation of the kernel's device folder: one folder for a device, one file
    // for each attribute, each with a value and a newline. The --sysfs option points the tool at
    // it, so no reader has to be plugged in.
    const fs::path device = file("fprint-sysfs") / "3-1.1.3";
    fs::create_directories(device);
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"idVendor", "08ff"}, {"idProduct", "5731"}, {"busnum", "3"}, {"devnum", "4"}, {"uevent", "DEVNAME=null"}})
        std::ofstream(device / name) << value << "\n";
    const ToolRun result = run({"usb", "--sysfs", file("fprint-sysfs").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "08ff:5731")) << result.out;
    EXPECT_TRUE(contains(result.out, "-> libOlmModuleFprint.so (module \"Fprint \")")) << result.out;
}
#endif

TEST_F(ToolTest, UsbClaimsEachDeviceForThePluginThatServesIt) {
    // What the kernel would show for one device. The manufacturer and name may be null, for a
    // device that reports no such texts; the other fields are set in each row.
    struct Device {
        const char* folder;
        const char* vendor;
        const char* product;
        const char* bus;
        const char* address;
        const char* manufacturer;
        const char* name;
        const char* uevent;
    };
    // The devices are written in the order 2-4, usb1, 1-1 but expected by bus and address: 1/1,
    // 1/3, 2/5. This shows that the tool sorts them and does not rely on the order of the folders.
    const fs::path sysfs = file("sysfs");
    // The nodes: one that anyone may open, one that is not there.
    for (const Device& device :
         {Device{"2-4", "1491", "0088", "2", "5", nullptr, nullptr, "DEVNAME=null"},
          Device{"usb1", "1d6b", "0002", "1", "1", "Linux Foundation", "2.0 root hub", "DEVNAME=bus/usb/999/999"},
          Device{"1-1", "16d1", "0402", "1", "3", "Suprema", "BioMini", "MAJOR=189\nDEVNAME=bus/usb/999/998"}}) {
        fs::create_directories(sysfs / device.folder);
        // A null value leaves the file out altogether, as the kernel does for a text the device
        // lacks. The first device has neither text and is later expected as "(no name)".
        auto write = [&](const char* name, const char* value) {
            if (value != nullptr) std::ofstream(sysfs / device.folder / name) << value << "\n";
        };
        write("idVendor", device.vendor);
        write("idProduct", device.product);
        write("busnum", device.bus);
        write("devnum", device.address);
        write("manufacturer", device.manufacturer);
        write("product", device.name);
        write("uevent", device.uevent);
    }
    fs::create_directories(sysfs / "1-1:1.0");  // an interface: no ids
    std::ofstream(sysfs / "1-1:1.0" / "bInterfaceClass") << "ff\n";

    const ToolRun result = run({"usb", "--sysfs", sysfs.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> listed = lines(result.out);
    // Three lines for four folders: the interface folder must be left out, as it holds no vendor
    // or product id.
    ASSERT_EQ(listed.size(), 3u) << result.out;
    EXPECT_EQ(listed[0].rfind("bus 001 device 001  1d6b:0002  Linux Foundation 2.0 root hub", 0), 0u) << listed[0];
    EXPECT_TRUE(contains(listed[0], "/dev/bus/usb/999/999 (no node) -> none")) << listed[0];
    EXPECT_EQ(listed[1].rfind("bus 001 device 003  16d1:0402  Suprema BioMini", 0), 0u) << listed[1];
    EXPECT_TRUE(contains(listed[1], "/dev/bus/usb/999/998 (no node) -> libOlmModuleSuprema.so (module \"Suprema \")"))
        << listed[1];
    EXPECT_EQ(listed[2].rfind("bus 002 device 005  1491:0088  (no name)", 0), 0u) << listed[2];
    EXPECT_TRUE(contains(listed[2], "/dev/null (rw) -> libOlmModuleFutronic.so (module \"Futronic \")")) << listed[2];

    fs::create_directories(file("no-devices"));
    // A folder that exists but holds no device is a good answer with status 0. A folder that does
    // not exist is an error, tested with the other failures.
    const ToolRun none = run({"usb", "--sysfs", file("no-devices").string()});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no USB devices in " + file("no-devices").string() + "\n");

    const ToolRun json = run({"usb", "--sysfs", sysfs.string(), "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<nlohmann::json> records = jsonRecords(json.out);
    // One start record, three devices and one done record. The devices keep the order of the text
    // list, so index 2 is the second device and index 3 the one whose node is /dev/null.
    ASSERT_EQ(records.size(), 5u) << json.out;
    EXPECT_EQ(records[2]["usb"], "16d1:0402");
    EXPECT_EQ(records[2]["name"], "Suprema BioMini");
    EXPECT_EQ(records[2]["plugins"], nlohmann::json::array({"libOlmModuleSuprema.so"}));
    EXPECT_EQ(records[3]["node"], "/dev/null");
    EXPECT_EQ(records[3]["access"], "rw");
    EXPECT_EQ(records[4]["event"], "done");
    EXPECT_EQ(records[4]["devices"], 3);
}

// The JSON keys of usb's device records are the ones its help names.
TEST_F(ToolTest, UsbJsonKeysAreTheOnesItsHelpNames) {
    // One device that a plug-in serves is enough: its record and the done record are the two kinds
    // compared with the help.
    const fs::path sysfs = file("sysfs");
    fs::create_directories(sysfs / "1-1");
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"idVendor", "0a86"},
                                      {"idProduct", "0100"},
                                      {"busnum", "1"},
                                      {"devnum", "2"}})
        std::ofstream(sysfs / "1-1" / name) << value << "\n";
    const ToolRun help = run({"usb", "--help"});
    const ToolRun json = run({"usb", "--sysfs", sysfs.string(), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<nlohmann::json> records = jsonRecords(json.out);
    ASSERT_EQ(records.size(), 3u) << json.out;
    for (const nlohmann::json& record : {records[1], records[2]}) {
        for (const auto& [key, value] : record.items()) {
            // These two keys are common to every record of every command, so the help of usb is
            // not asked to list them.
            if (key == "time" || key == "event") continue;
            // The key must stand between a blank or bracket and a comma, bracket or colon. A bare
            // search would be too kind: "usb" would be found inside "usb_bus" even if the help
            // forgot it.
            const bool named = contains(help.out, " " + key + ",") || contains(help.out, " " + key + ")") ||
                               contains(help.out, "(" + key + ",") || contains(help.out, " " + key + ":");
            EXPECT_TRUE(named) << "key " << key << " of " << record.dump() << " is not in the help:\n" << help.out;
        }
    }
    EXPECT_EQ(records[1]["plugins"], nlohmann::json::array({"libOlmModuleNitgen.so"}));
    EXPECT_EQ(records[2]["usb_bus"], true);
}

// A system without any USB bus (no /sys/bus/usb/devices: a container) has no
// devices attached: usb says so and succeeds. Where this machine has a bus,
// it is hidden in a mount namespace of the test's own.
TEST_F(ToolTest, UsbWithoutAnyUsbBusSaysSoAndSucceeds) {
    const bool hasBus = fs::exists("/sys/bus/usb/devices");
    // Where a bus exists, unshare starts a shell in new user and mount namespaces, in which it may
    // mount an empty tmpfs over /sys/bus. The mount is gone when the process ends, and the
    // machine's own view does not change. exec puts the tool in the shell's place, so its status
    // comes back directly. The arguments are joined with blanks and not quoted, so each must be a
    // plain word.
    auto usb = [&](const std::vector<std::string>& arguments) {
        if (!hasBus) return run(arguments);
        std::string command = "mount -t tmpfs none /sys/bus && exec '" + kTool + "'";
        for (const std::string& argument : arguments) command += " " + argument;
        return runTool({"-rm", "sh", "-c", command}, folder_, {}, 120s, "/usr/bin/unshare");
    };
    const ToolRun text = usb({"usb"});
    // Many systems and containers forbid these namespaces, and then the tool never ran. If its own
    // message is there although the status is not 0, the tool did run, and the checks below must
    // judge it.
    if (hasBus && text.status != 0 && !contains(text.out, "no USB bus"))
        GTEST_SKIP() << "no mount namespace to hide the USB bus in: " << text.err;
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "no USB bus on this system (/sys/bus/usb/devices does not exist): no USB devices\n");
    EXPECT_EQ(text.err, "");
    const ToolRun json = usb({"usb", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<nlohmann::json> records = jsonRecords(json.out);
    ASSERT_EQ(records.size(), 2u) << json.out;
    EXPECT_EQ(records[1]["event"], "done");
    EXPECT_EQ(records[1]["devices"], 0);
    // Zero devices would also fit a bus with nothing attached; this flag tells the two cases
    // apart.
    EXPECT_EQ(records[1]["usb_bus"], false);
    // A folder given on the command line must still be there.
    EXPECT_EQ(usb({"usb", "--sysfs", "/sys/bus/usb/devices"}).status, 1);
}

// Every check record of check --json has a detail: a pass says what held.
TEST_F(ToolTest, CheckJsonRecordsCarryTheirDetail) {
    // Limited to the two groups that need no capture, which keeps the run short.
    const ToolRun result = run({"check", "--plugin", "nitgen", "--only", "file,module", "--json"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    int passes = 0;
    for (const nlohmann::json& record : jsonRecords(result.out)) {
        if (record["event"] != "check") continue;
        ASSERT_TRUE(record.contains("detail") && record["detail"].is_string()) << record.dump();
        EXPECT_FALSE(record["detail"].get<std::string>().empty()) << record.dump();
        // The comparison gives true or false, which adds 1 or 0.
        passes += record["result"] == "pass";
        if (record["check"] == "module.start") {
            EXPECT_EQ(record["detail"], "start answers CAPTURE_OK") << record.dump();
        }
    }
    // Without a lower bound, a stream that held no check records would pass the loop unnoticed.
    // The bound is not exact, so checks can be added freely.
    EXPECT_GE(passes, 5) << result.out;
}

// ---------------------------------------------------------------------------
// watch

TEST_F(ToolTest, WatchPrintsASimulatedCaptureAsJsonLines) {
    // Eight seconds leave room for one whole simulated capture, and the run then ends by itself
    // with status 0.
    const ToolRun result = run({"watch", "--plugin", "nitgen", "--seconds", "8", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> kinds;
    for (const std::string& line : lines(result.out)) {
        EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
        // The raw text is searched because the order of the keys matters here, with the time
        // first, and a parsed object no longer shows it. The searched text is 9 characters long,
        // so the value starts at at + 9 and runs to the next quote: for an image event, the 5
        // characters of image.
        const size_t at = line.find("\"event\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        kinds.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
        if (kinds.back() != "start" && kinds.back() != "done") {
            EXPECT_TRUE(contains(line, "\"reader\":\"Nitgen NTG_1\"")) << line;
        }
        if (kinds.back() == "image") {
            EXPECT_TRUE(contains(line, "\"width\":248,\"height\":292,\"resolution\":500")) << line;
        }
    }
    EXPECT_EQ(jsonRecords(result.out).size(), kinds.size());
    // The full order of one capture, first to last. Because the whole list is compared, a missing,
    // repeated or extra event fails the test as well.
    const std::vector<std::string> expected = {"start",          "reader-added",   "finger-placed", "image",
                                               "finger-removed", "reader-removed", "done"};
    EXPECT_EQ(kinds, expected) << result.out;
    EXPECT_TRUE(contains(result.err, "simulating a reader")) << "messages for people go to standard error";
}

// ---------------------------------------------------------------------------
// capture

class ToolCapture : public ToolTest, public testing::WithParamInterface<BrandCase> {};

TEST_P(ToolCapture, WritesAFingerprintPngThroughTheSimulatedReader) {
    const BrandCase& brand = GetParam();
    const std::string png = std::string(brand.word) + ".png";
    const ToolRun result = run({"capture", "--plugin", brand.word, "--out", png});
    // An assertion: without a successful run there is no file, and the checks further down would
    // only add misleading failures.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const std::string geometry =
        std::to_string(brand.width) + " x " + std::to_string(brand.height) + " pixels, 500 dpi";
    const std::string reader = brand.reader;
    // The parts are looked for one by one, so their order is not checked, and a missing one is
    // named together with the whole output.
    for (const std::string& part :
         {"reader-added    " + reader, "reader " + reader + "\n  description  ", "Place a finger on " + reader + ".",
          "image 1 of 1: " + geometry + ", written to " + png, "reader-removed  " + reader,
          "done: 1 image of " + geometry + " from " + reader})
        EXPECT_TRUE(contains(result.out, part)) << "missing: " << part << "\n" << result.out;

    // An empty text (SecuGen's model, which its plug-in leaves empty) shows as (none).
    EXPECT_FALSE(contains(result.out, "  model        \n")) << result.out;
    const olm::tools::GreyImage image = readImage(file(png));
    EXPECT_EQ(image.width, brand.width);
    EXPECT_EQ(image.height, brand.height);
    EXPECT_TRUE(holdsFinger(image));
    EXPECT_EQ(pngPixelsPerMetre(file(png)), 19685u) << "500 dpi";
}

// The brand's word becomes the end of each test's name in place of a bare index, so a single brand
// can be picked with a filter. The words must differ, since two tests cannot share a name.
INSTANTIATE_TEST_SUITE_P(Plugins, ToolCapture, testing::ValuesIn(kBrands),
                         [](const testing::TestParamInfo<BrandCase>& info) { return std::string(info.param.word); });

TEST_F(ToolTest, CaptureTakesSeveralImagesAsPgmAndReportsJson) {
    // With more than one image, the number goes in front of the ending: shot.pgm with a count of 2
    // gives shot-1.pgm and shot-2.pgm, counted from 1. No file named shot.pgm is expected.
    const ToolRun result = run({"capture", "--plugin", "suprema", "--count", "2", "--out", "shot.pgm", "--json"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const char* part :
         {"\"event\":\"reader-added\",\"reader\":\"Suprema Biomini_0\"",
          "\"event\":\"reader-info\",\"reader\":\"Suprema Biomini_0\",\"description\":",
          "\"event\":\"image-saved\",\"reader\":\"Suprema Biomini_0\",\"index\":1,\"path\":\"shot-1.pgm\","
          "\"format\":\"pgm\",\"width\":320,\"height\":480,\"resolution\":500",
          "\"index\":2,\"path\":\"shot-2.pgm\"",
          "\"event\":\"done\",\"reader\":\"Suprema Biomini_0\",\"images\":2,\"width\":320,\"height\":480,"
          "\"resolution\":500"})
        EXPECT_TRUE(contains(result.out, part)) << "missing: " << part << "\n" << result.out;
    for (const std::string& line : lines(result.out)) EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    EXPECT_TRUE(contains(result.err, "Place a finger on Suprema Biomini_0."));
    for (const char* name : {"shot-1.pgm", "shot-2.pgm"}) {
        const olm::tools::GreyImage image = readImage(file(name));
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 480);
        EXPECT_TRUE(holdsFinger(image)) << name;
    }
}

// "-" writes the PNG to standard output; every line for people goes to
// standard error then.
TEST_F(ToolTest, CaptureWritesToStandardOutput) {
    const ToolRun result = run({"capture", "--plugin", "nitgen", "--out", "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "written to standard output")) << result.err;
    // The output may hold zero bytes; the string keeps its length, so the image comes through
    // whole. The stream is a temporary that closes at the end of this statement, before the file
    // is read back.
    std::ofstream(file("from-stdout.png"), std::ios::binary) << result.out;
    const olm::tools::GreyImage image = readImage(file("from-stdout.png"));
    EXPECT_EQ(image.width, 248);
    EXPECT_EQ(image.height, 292);
    EXPECT_TRUE(holdsFinger(image));
    EXPECT_FALSE(fs::exists(file("-")));
}

// A write that fails half-way (the file-size limit here) leaves neither a
// truncated image nor its temporary, and fails with one line.
TEST_F(ToolTest, AFailedWriteLeavesNoFile) {
    // The limit is 16 x 1024 = 16384 bytes, against a frame of 320 x 480 = 153600 pixels, so the
    // file system stops the write part of the way through. Opening the file still works, so the
    // failure comes after some bytes are already on disk.
    const ToolRun result =
        runTool({"capture", "--plugin", "suprema", "--out", "big.png"}, folder_, {}, 120s, kTool, 16 * 1024);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.err, "olm-capture: error: cannot write big.png: write failed: File too large\n");
    // The text after << is evaluated only when the check fails, so the iterator is not read while
    // the folder is empty.
    EXPECT_TRUE(fs::is_empty(folder_)) << "left behind: " << fs::directory_iterator(folder_)->path();
}

// Through a symbolic link the file it leads to gets the image; the link stays.
TEST_F(ToolTest, CaptureWritesThroughASymbolicLink) {
    // The folder is there but the file is not, so the link leads nowhere at first and the tool has
    // to create its target. The link's path is relative and counts from the link's own folder.
    fs::create_directories(file("images"));
    fs::create_symlink("images/finger.png", file("link.png"));
    const ToolRun result = run({"capture", "--plugin", "nitgen", "--out", "link.png"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(fs::is_symlink(file("link.png")));
    EXPECT_EQ(fs::read_symlink(file("link.png")), "images/finger.png");
    EXPECT_TRUE(holdsFinger(readImage(file("images/finger.png"))));
    // The tool may write beside the target rather than beside the link, so this is the folder to
    // look in for leftovers.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(file("images"))) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"finger.png"}) << "no temporary or probe left";
}

TEST_F(ToolTest, CapturePlacesTheGivenImage) {
    const std::string placed = kFingerprints + "/fvc2000_db1_101_1.pgm";
    const ToolRun result = run({"capture", "--plugin", "suprema", "--place", placed, "--out", "placed.png", "--json"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The quality figures are those of the placed frame (olm-detect gives the same).
    EXPECT_TRUE(contains(result.out,
                         "\"resolution\":500,\"quality\":{\"coverage\":0.954,\"contrast\":18.5,"
                         "\"orientation_certainty\":0.842,\"ridge_period\":10.71,"))
        << result.out;
    const olm::tools::GreyImage original = readImage(placed);
    const olm::tools::GreyImage captured = readImage(file("placed.png"));
    EXPECT_EQ(captured.width, original.width);
    EXPECT_EQ(captured.height, original.height);
    // PNG loses nothing, so the pixels must be equal byte for byte. Comparing with EXPECT_TRUE
    // keeps a failure from printing two whole images.
    EXPECT_TRUE(captured.pixels == original.pixels) << "the simulated sensor delivers the placed image";
}

// SIGINT and SIGTERM stop watch and capture cleanly (the simulated device's
// removal is still shown, nothing is left half-written), then end with 130
// or 143; with --json the last record says so.
TEST_F(ToolTest, SignalsStopCleanlyWithTheirStatus) {
    struct Case {
        std::vector<std::string> arguments;
        const char* when;  // sent once standard output shows this
        int signal;
        int status;
        const char* lastLine;  // part of the last line of standard output
    };
    // A blank frame is never taken as a finger, so capture is still waiting when the signal
    // arrives. With a real fingerprint the image could be finished first, and the run would end
    // normally.
    const std::string blank = blankFrame();
    const std::vector<Case> cases = {
        {{"watch", "--plugin", "suprema"}, "finger-removed", SIGINT, 130, "reader-removed  Suprema Biomini_0"},
        {{"watch", "--plugin", "suprema"}, "finger-removed", SIGTERM, 143, "reader-removed  Suprema Biomini_0"},
        {{"watch", "--plugin", "nitgen", "--json"},
         "finger-removed",
         SIGTERM,
         143,
         "\"event\":\"interrupted\",\"signal\":\"SIGTERM\",\"status\":143"},
        {{"capture", "--plugin", "nitgen", "--place", blank},
         "Place a finger",
         SIGINT,
         130,
         "interrupted after 0 of 1 images"},
        {{"capture", "--plugin", "nitgen", "--place", blank},
         "Place a finger",
         SIGTERM,
         143,
         "interrupted after 0 of 1 images"},
        {{"capture", "--plugin", "nitgen", "--place", blank, "--json"},
         "reader-info",
         SIGINT,
         130,
         "\"event\":\"interrupted\",\"signal\":\"SIGINT\",\"status\":130"},
    };
    for (const Case& c : cases) {
        // Each case gets a watcher of its own, because the "sent" flag inside it works only once.
        const ToolRun result = run(c.arguments, signalWhen(c.when, c.signal));
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << " " << c.signal << "\n" << result.out << result.err;
        const std::vector<std::string> printed = lines(result.out);
        ASSERT_FALSE(printed.empty());
        EXPECT_TRUE(contains(printed.back(), c.lastLine)) << result.out;
        if (c.arguments[0] == "watch") {
            EXPECT_TRUE(contains(result.out, "reader-removed")) << result.out;
        }
        // Only a --json run prints a start event, and only there do the lines for people go to
        // standard error. The other cases must leave it empty, even when interrupted.
        if (!contains(result.out, "\"event\":\"start\"")) {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_FALSE(fs::exists(file("fingerprint.png")));
    }
}

// Ctrl-C or SIGTERM during check: the checks under way finish, the module
// stops, the summary and an interrupted line or record end the output, and
// the status is the signal's.
TEST_F(ToolTest, CheckStopsCleanlyOnASignalWithItsSummary) {
    // The signal goes out at a check that passes early, while later ones are still to come. That
    // lets the test tell a run that stopped from one that went on to its end.
    const ToolRun text = run({"check", "--plugin", "nitgen"}, signalWhen("PASS module.start", SIGINT));
    EXPECT_EQ(text.status, 130) << text.out << text.err;
    std::vector<std::string> printed = lines(text.out);
    ASSERT_GE(printed.size(), 3u) << text.out;
    EXPECT_EQ(printed.back().rfind("interrupted by SIGINT: no check after ", 0), 0u) << text.out;
    // The summary is the line before last, as the interrupted line follows it. It must show no
    // failed and no skipped check: those not reached are left out of the count.
    EXPECT_TRUE(contains(printed[printed.size() - 2], " passed, 0 failed, 0 skipped")) << text.out;
    EXPECT_FALSE(contains(text.out, "removal.event")) << "the run went on: " << text.out;
    EXPECT_TRUE(contains(text.err, "stopping after the checks under way")) << text.err;

    const ToolRun json = run({"check", "--plugin", "nitgen", "--json"}, signalWhen("\"module.start\"", SIGTERM));
    EXPECT_EQ(json.status, 143) << json.out << json.err;
    const std::vector<nlohmann::json> records = jsonRecords(json.out);
    ASSERT_GE(records.size(), 3u) << json.out;
    EXPECT_EQ(records[records.size() - 2]["event"], "summary") << json.out;
    EXPECT_EQ(records[records.size() - 2]["failed"], 0);
    const nlohmann::json& last = records.back();
    EXPECT_EQ(last["event"], "interrupted") << json.out;
    EXPECT_EQ(last["signal"], "SIGTERM");
    EXPECT_EQ(last["status"], 143);
    // The stream ends with the last check, the summary and the interrupted record, in that order.
    // The interrupted record names the last check that ran, so it must match the record two places
    // before it.
    EXPECT_EQ(last["last"], records[records.size() - 3]["check"]);
}

// ---------------------------------------------------------------------------
// view

// The answer of the server at the address to one GET, or empty.
std::string httpGet(const std::string& address, const std::string& path) {
    // Only the port behind the last colon is used; the connection always goes to this machine's
    // loopback address, whatever host the text names.
    const size_t colon = address.rfind(':');
    const int port = std::atoi(address.c_str() + colon + 1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // An HTTP/1.0 request without keep-alive asks the server to close the connection after its
        // answer. The read loop depends on that, as end of file is its only sign that the answer
        // is complete. The result holds the status line and headers as well as the body.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // A request that is not sent whole counts as failed and gives an empty answer, the same as
        // a refused connection.
        if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buffer[4096];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(got));
        }
    }
    close(fd);
    return answer;
}

// The view prints where it listens, answers there, and stops cleanly on
// either signal with that signal's status.
TEST_F(ToolTest, ViewServesItsAddressUntilStopped) {
    for (const auto& [signal, status] : {std::pair<int, int>{SIGINT, 130}, {SIGTERM, 143}}) {
        std::string answer;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // The real port is known only from the line the tool prints.
        const ToolRun result = run({"view", "--plugin", "nitgen", "--port", "0"},
                                   [&answer, signal = signal](pid_t pid, const std::string& out) {
                                       const size_t at = out.find("open http://127.0.0.1:");
                                       const size_t end = out.find('/', at + 12);
                                       if (at == std::string::npos || end == std::string::npos || !answer.empty())
                                           return;
                                       // The request has to be answered before the signal is sent,
                                       // while the server is still up. A filled answer then makes
                                       // later calls return early. The signal is copied into the
                                       // lambda by name because C++17 does not allow a structured
                                       // binding to be captured directly.
                                       answer = httpGet(out.substr(at + 12, end - at - 12), "/api/state");
                                       kill(pid, signal);
                                   });
        EXPECT_EQ(result.status, status) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_TRUE(contains(answer, "\"id\":\"nitgen\"")) << answer;
        EXPECT_TRUE(contains(result.out, "olm-capture view: open http://127.0.0.1:")) << result.out;
        EXPECT_TRUE(contains(result.out, "olm-capture view: stopped")) << result.out;
    }
}

// A port another socket listens on is refused before anything starts, with
// status 2, instead of a second server beside the first.
TEST_F(ToolTest, ViewRefusesAPortInUse) {
    // This socket takes the part of another server. It is bound to port 0, and getsockname then
    // tells which port the system gave it.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // As another server that lets others share its port (SO_REUSEPORT) holds it.
    const int yes = 1;
    // The option has to be set before bind. Two listeners that both set it may share a port, so a
    // server that also used it could start without any error from bind; the refusal is tested
    // under that condition.
    setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    socklen_t size = sizeof at;
    getsockname(holder, reinterpret_cast<sockaddr*>(&at), &size);
    const std::string port = std::to_string(ntohs(at.sin_port));
    const ToolRun result = run({"view", "--plugin", "nitgen", "--port", port});
    // The holder stays open until the tool has ended, as the port would otherwise be free while
    // the tool looks at it.
    close(holder);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    // Not even the line with the address may appear, since a script would take it as a sign that
    // the view is ready.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "olm-capture: error: --port: port " + port +
                              " is in use on 127.0.0.1: give another with --port, or --port 0 for any free one\n");
}

// On the wildcard address the printed address is one a browser can open.
TEST_F(ToolTest, ViewOnAllAddressesPrintsAReachableOne) {
    std::string answer;
    const ToolRun result = run({"view", "--plugin", "nitgen", "--port", "0", "--listen", "0.0.0.0"},
                               [&answer](pid_t pid, const std::string& out) {
                                   // The server listens on all addresses, yet the search is for
                                   // the loopback address, so a wrong line is never acted on and
                                   // the run ends at its deadline with another status.
                                   const size_t at = out.find("open http://127.0.0.1:");
                                   const size_t end = out.find('/', at + 12);
                                   if (at == std::string::npos || end == std::string::npos || !answer.empty()) return;
                                   answer = httpGet(out.substr(at + 12, end - at - 12), "/api/state");
                                   kill(pid, SIGINT);
                               });
    EXPECT_EQ(result.status, 130) << result.out << result.err;
    // The wildcard address may be named in the warning on standard error, but not on standard
    // output, where it would be taken as an address to open.
    EXPECT_FALSE(contains(result.out, "0.0.0.0")) << result.out;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(contains(result.err, "warning: listening on 0.0.0.0")) << result.err;
}

// A request to the server at the address, answered or empty: method, path
// and headers as given.
std::string httpRequest(const std::string& address, const std::string& request) {
    // The caller writes the whole request, line ends included. With HTTP/1.1 it must also ask for
    // "Connection: close", because the read loop ends only when the server closes; a connection
    // kept alive would hold it.
    const size_t colon = address.rfind(':');
    const int port = std::atoi(address.c_str() + colon + 1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, request.data(), request.size()) == ssize_t(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(got));
    }
    close(fd);
    return answer;
}

// The page's polling mode lets a headless browser that waits for the
// network to go quiet (--virtual-time-budget) finish, with the reader shown;
// the event stream never goes quiet.
TEST_F(ToolTest, ViewPollingModeLetsAHeadlessBrowserFinish) {
    const std::string chromium = "/usr/bin/chromium";
    if (!fs::exists(chromium)) GTEST_SKIP() << "no " << chromium;
    ToolRun browser;
    const ToolRun result =
        run({"view", "--plugin", "nitgen", "--port", "0"}, [&, this](pid_t pid, const std::string& out) {
            const size_t at = out.find("open http://127.0.0.1:");
            const size_t end = out.find('/', at + 12);
            // The browser's result still has status -1 until it has run, which serves as the mark
            // that this watcher has not acted yet.
            if (at == std::string::npos || end == std::string::npos || browser.status != -1) return;
            const std::string address = out.substr(at + 12, end - at - 12);
            // Plugs in the simulated reader through the page's own interface. The reply is not
            // looked at; whether it worked shows in the state asked for next.
            httpRequest(address,
                        "POST /api/sim/attach?plugin=nitgen HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Olm-View: 1\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
            // Attaching takes a moment, so the state is asked for up to 100 times with 100 ms
            // between, about 10 seconds at most. The browser starts after that, so its page can
            // show the reader from the first poll.
            for (int i = 0; i < 100 && !contains(httpGet(address, "/api/state"), "Nitgen NTG_1"); ++i)
                std::this_thread::sleep_for(100ms);
            // A second runTool inside the watcher of the first: the outer loop stands still until
            // the browser ends. Its limit of 60 seconds plus the 10 seconds of waiting stays below
            // the outer 120. The profile goes into the test's folder, apart from any the user has,
            // and is removed with it.
            browser = runTool(
                {"--headless", "--no-sandbox", "--disable-gpu", "--virtual-time-budget=3000",
                 "--user-data-dir=" + file("chromium").string(), "--dump-dom", "http://" + address + "/?poll=500"},
                folder_, {}, 60s, chromium);
            kill(pid, SIGINT);
        });
    EXPECT_EQ(result.status, 130) << result.err;
    // A browser that was killed at its deadline never found the network quiet, which is the very
    // failure this test is about, so it is reported before status and page are looked at.
    ASSERT_FALSE(browser.timedOut) << "the browser did not finish";
    EXPECT_EQ(browser.status, 0) << browser.err;
    EXPECT_TRUE(contains(browser.out, "Nitgen NTG_1")) << browser.out;
    // The angle brackets tie the word to the text of an element in the printed page, so the same
    // word in a script or an attribute does not count.
    EXPECT_TRUE(contains(browser.out, ">polling<")) << browser.out;
}

// ---------------------------------------------------------------------------
// detect

TEST_F(ToolTest, DetectRunsOlmDetect) {
    const std::string image = kFingerprints + "/fvc2000_db1_101_1.pgm";
    // The subcommand hands its arguments on and gives back the other program's output and status:
    // 0 with a line that starts with the file's path, 1 for a file that cannot be read.
    const ToolRun result = run({"detect", image});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind(image + ": finger", 0), 0u) << result.out;
    EXPECT_EQ(run({"detect", "/nowhere.pgm"}).status, 1);
}
