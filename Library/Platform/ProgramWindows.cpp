// The services for programs on Windows.
#include <olm/platform/Platform.h>
#include <olm/platform/Program.h>
#include <olm/platform/WindowsText.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

// The C run time's own parse of the UTF-16 command line (msvcrt), as a
// program with wmain gets it; the last argument is its start-up record.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards, void* startInfo);

namespace olm::platform {

namespace {

bool writeAll(HANDLE file, const std::string& bytes, std::string& reason) {
    size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile counts in 32 bits, so a larger size would be cut off. Pieces of at most 1 GiB
        // avoid that: 2.5 GiB goes out as 1, 1 and 0.5 when each write is complete.
        const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        // A success that wrote nothing counts as a failure too, as the loop would otherwise never
        // end.
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            reason = "write failed: " + systemErrorText(GetLastError());
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

ProgramArguments::ProgramArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    struct {
        int newMode;
    } startInfo = {0};
    // The UTF-16 arguments keep characters that the system's code page cannot hold. They are used
    // only if their number agrees with argc; otherwise argv is taken as it came.
    if (__wgetmainargs(&count, &wide, &environment, 0, &startInfo) == 0 && wide != nullptr && count == argc) {
        for (int i = 0; i < count; ++i) texts_.push_back(utf8Text(wide[i]));
    } else {
        texts_.assign(argv, argv + argc);
    }
    // Taken after texts_ is filled, since adding strings could move the earlier ones and leave
    // these pointers dangling.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

bool environmentValue(const char* name, std::string& value) {
    const std::wstring wideName = widePath(name);
    // This first call asks only for the size, which includes the closing null: a value "abc" needs
    // 4, and the second call then returns 3.
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::wstring text(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), text.data(), needed);
    // If the variable grew between the two calls, the second returns the size it now needs and the
    // text is not usable.
    if (length >= needed) return false;
    text.resize(length);
    value = utf8Text(text);
    return true;
}

std::string platformText(std::string text) {
    // The marks are those of the Linux table; keep the two lists in step.
    static const std::pair<const char*, const char*> words[] = {
        {"{plugins}", "OlmModule*.dll"},
        {"{plugin}", "OlmModule<Brand>.dll"},
        {"{simulator}", "our DLL with the vendor's name"},
        {"{separator}", "';'"},
        {"{interrupt}", "Ctrl-C or Ctrl-Break"},
        {"{terminate}", "a console close, log-off or shut-down"},
    };
    return replaceMarks(std::move(text), words, std::size(words));
}

std::tm utcCalendar(std::time_t time) {
    std::tm parts{};
    // gmtime_s takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&parts, &time);
    return parts;
}

std::tm localCalendar(std::time_t time) {
    std::tm parts{};
    localtime_s(&parts, &time);
    return parts;
}

bool folderAcceptsFiles(const std::string& folder, std::string& reason) {
    const std::wstring wideFolder = widePath(folder);
    const DWORD attributes = GetFileAttributesW(wideFolder.c_str());
    // The error code is read before any other call into Windows can replace it.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        reason =
            code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "does not exist" : systemErrorText(code);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        reason = "is not a folder";
        return false;
    }
    // Windows says whether a file can be created only by creating one.
    wchar_t probe[MAX_PATH];
    // With 0 as its number, GetTempFileNameW picks an unused name and also creates the file, so
    // success proves that the folder takes files and leaves one to delete.
    if (GetTempFileNameW(wideFolder.c_str(), L"olm", 0, probe) == 0) {
        reason = "is not writable";
        return false;
    }
    DeleteFileW(probe);
    return true;
}

// Writes a temporary file in the folder of path and moves it over path at the end, so a failed
// write leaves the old file as it was. On false, reason tells which step failed.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& reason) {
    const std::string folder = folderOf(path);
    // GetTempFileName takes a folder of at most MAX_PATH - 14 characters.
    wchar_t temporary[MAX_PATH];
    if (GetTempFileNameW(widePath(folder).c_str(), L"olm", 0, temporary) == 0) {
        reason = "cannot create a file in " + folder + ": " + systemErrorText(GetLastError());
        return false;
    }
    // Opens the empty file that GetTempFileNameW has just made. The share mode 0 keeps others from
    // opening it while it is written.
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "cannot create a file in " + folder + ": " + systemErrorText(GetLastError());
        // The temporary exists even though it could not be opened, so it is removed here.
        DeleteFileW(temporary);
        return false;
    }
    bool written = writeAll(file, bytes, reason);
    // Flushed before the move, so that path does not come to name a file whose data is still only
    // in the cache.
    if (written && !FlushFileBuffers(file)) {
        reason = "write failed: " + systemErrorText(GetLastError());
        written = false;
    }
    // Must come before the move and the delete: the handle shares nothing, so both would fail
    // while it is open.
    CloseHandle(file);
    if (written &&
        !MoveFileExW(temporary, widePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = "cannot put the file in place: " + systemErrorText(GetLastError());
        written = false;
    }
    // A successful move has used up the temporary name; only a failure leaves a file to delete.
    if (!written) DeleteFileW(temporary);
    return written;
}

bool writeStandardOutput(const std::string& bytes, std::string& reason) {
    // The bytes go straight to the handle, so buffered text is sent first to keep the order. They
    // also skip the text mode of stdio, which would turn "\n" into "\r\n".
    std::fflush(stdout);
    return writeAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes, reason);
}

// The console calls its control handler on a thread of its own; the watch
// hands the event on from there. Only one watch exists at a time.
struct InterruptWatch::State {
    std::function<void(int)> onInterrupt;
    std::function<int(int)> secondExit;
    std::mutex mutex;  // guards interrupts and the handler's use of the callbacks
    // Counts over the whole life of the watch and is never reset, so a second event ends the
    // program however late it comes.
    int interrupts = 0;
};

namespace {
std::mutex watchMutex;  // guards watch, between the handler thread and the main thread
// Points to the State that the live InterruptWatch owns; null before the first watch and after its
// destructor.
InterruptWatch::State* watch = nullptr;

// Runs with watchMutex held, callbacks included. The destructor takes the same mutex, so it waits
// for a running callback, and a callback must not destroy the watch itself or it would wait for
// its own lock.
BOOL WINAPI consoleEvent(DWORD event) {
    const int signal = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    std::lock_guard<std::mutex> lock(watchMutex);
    // FALSE passes the event to the next handler in the list, in the end the system's own, which
    // ends the process.
    if (watch == nullptr) return FALSE;
    // _Exit runs no static destructors or atexit handlers, so a main thread that is stuck cannot
    // hold up the exit.
    if (++watch->interrupts > 1) std::_Exit(watch->secondExit(signal));
    watch->onInterrupt(signal);
    return TRUE;
}
}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> onInterrupt, std::function<int(int)> secondExit)
    : state_(std::make_unique<State>()) {
    // Both callbacks are in place before watch is set below, so the handler never finds a State
    // without them.
    state_->onInterrupt = std::move(onInterrupt);
    state_->secondExit = std::move(secondExit);
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watch = state_.get();
    }
    // Registered last, when watch already points to the State; an event before this goes to the
    // handlers that were there before.
    SetConsoleCtrlHandler(consoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
    // Stops new calls first. A call already under way either finishes before the lock is granted
    // or finds watch null afterwards, so none touches the State once it is freed.
    SetConsoleCtrlHandler(consoleEvent, FALSE);
    std::lock_guard<std::mutex> lock(watchMutex);
    watch = nullptr;
}

// Windows has no SIGPIPE: a write to a closed connection fails with an error.
void ignoreBrokenPipes() {}

}  // namespace olm::platform
