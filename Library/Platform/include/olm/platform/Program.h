// The operating-system services that only programs need (olm-capture,
// olm-detect, the test and benchmark programs): their arguments and
// environment, calendars, files written whole, standard output, and Ctrl-C.
// ProgramPosix.cpp and ProgramWindows.cpp implement them, beside the services
// of Platform.h that they build on; the build compiles one of the two. They
// form a library of their own (olm_platform_program) so that no plug-in
// carries them. Plain functions; any thread may call them.
#ifndef OLM_PLATFORM_PROGRAM_H
#define OLM_PLATFORM_PROGRAM_H

#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace olm::platform {

// The program's arguments as UTF-8 texts, argv[0] first: argv itself on
// Linux; on Windows the command line that Windows keeps in UTF-16 (the argv
// that main is given there is in the system's code page, which cannot hold
// every file name). Make one in main and hand its values on.
class ProgramArguments {
public:
    ProgramArguments(int argc, char** argv);
    int count() const { return int(texts_.size()); }
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;  // into texts_, then a null pointer
};

// text with this system's words put in for the marks that help texts and
// messages use where Linux and Windows differ:
//   {plugins}    the plug-in files' pattern ("libOlmModule*.so", "OlmModule*.dll")
//   {plugin}     a plug-in's file name ("libOlmModule<Brand>.so", "OlmModule<Brand>.dll")
//   {simulator}  how a simulated vendor library beside a plug-in is named
//   {separator}  what separates OLM_PLUGIN_PATH's folders ("':'", "';'")
//   {interrupt}  what makes a program stop with 130 (Ctrl-C)
//   {terminate}  what makes it stop with 143 (SIGTERM; a console event on Windows)
std::string platformText(std::string text);

// Replaces every mark of words (pairs of mark and text) in text; what
// platformText uses.
inline std::string replaceMarks(std::string text, const std::pair<const char*, const char*>* words, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string mark = words[i].first;
        for (size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + std::strlen(words[i].second)))
            text.replace(at, mark.size(), words[i].second);
    }
    return text;
}

// The value of an environment variable as UTF-8; false when it is not set.
bool environmentValue(const char* name, std::string& value);

// A path of ours (UTF-8) as the standard library takes it, and back: on
// Windows std::filesystem would read a narrow text in the system's code page.
inline std::filesystem::path fileSystemPath(const std::string& utf8) { return std::filesystem::u8path(utf8); }
inline std::string utf8Path(const std::filesystem::path& path) { return path.u8string(); }

// The calendar fields of a time, in UTC and in the local time zone.
std::tm utcCalendar(std::time_t time);
std::tm localCalendar(std::time_t time);

// Whether the folder exists and a file can be created in it (found by creating
// one and removing it); otherwise false with the reason ("does not exist", "is
// not a folder", "is not writable", "takes no new files (...)").
bool folderAcceptsFiles(const std::string& folder, std::string& reason);

// Writes bytes to path so that path is either left as it was or holds all of
// them: a temporary file beside it is written, flushed and renamed over it;
// on any failure the temporary is removed. False with the reason otherwise.
// The first call makes the process ignore SIGXFSZ, so that a file-size limit
// fails the write instead of ending the program.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& reason);

// Makes a write to a connection whose other end has gone fail with an error
// instead of ending the process (SIGPIPE ignored, for the whole process).
void ignoreBrokenPipes();

// Writes bytes to standard output unchanged (binary), and flushes it.
bool writeStandardOutput(const std::string& bytes, std::string& reason);

// Turns Ctrl-C (SIGINT) and a termination request (SIGTERM; on Windows the
// console's close, log-off and shut-down events) into calls of onInterrupt
// with the signal number, on a thread of its own, for as long as it lives. A
// second interrupt ends the process at once with secondExit(signal), for a
// module that does not stop. Construct it on the main thread before any
// other thread exists: on POSIX systems it blocks the signals there, and
// every later thread (a plug-in's included) inherits the mask.
class InterruptWatch {
public:
    InterruptWatch(std::function<void(int)> onInterrupt, std::function<int(int)> secondExit);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    struct State;  // per system

private:
    std::unique_ptr<State> state_;
};

}  // namespace olm::platform

#endif
