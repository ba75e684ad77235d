// What our programs need from the operating system, in one place: one source
// file per system implements it (PlatformPosix.cpp here), chosen by the build.
// Plain functions; any thread may call them.
#ifndef OLM_TOOLS_PLATFORM_H
#define OLM_TOOLS_PLATFORM_H

#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace olm::tools {

// The calendar fields of a time, in UTC and in the local time zone.
std::tm utcCalendar(std::time_t time);
std::tm localCalendar(std::time_t time);

// The folder that holds the running program, or "." when it cannot be told.
std::string programFolder();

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

}  // namespace olm::tools

#endif
