// The services for programs on Linux.
#include <olm/platform/Platform.h>
#include <olm/platform/Program.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace olm::platform {

namespace {

// write may take only part of the bytes, so the loop goes on from done until all are out. On
// failure, what was already written stays written.
bool writeAll(int fd, const std::string& bytes, std::string& reason) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before any byte was written is no failure; the same piece is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            reason = std::string("write failed: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::tm utcCalendar(std::time_t time) {
    // gmtime_r fills this local object and not the C library's shared one, so threads can convert
    // times at once.
    std::tm parts{};
    gmtime_r(&time, &parts);
    return parts;
}

std::tm localCalendar(std::time_t time) {
    std::tm parts{};
    localtime_r(&time, &parts);
    return parts;
}

ProgramArguments::ProgramArguments(int argc, char** argv) : texts_(argv, argv + argc) {
    // The pointers lead into the strings of texts_, so they are taken once it is complete;
    // changing texts_ later could leave them dangling. The null that follows ends the list as in
    // argv.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

// A variable set to nothing gives true and an empty value; an unset one gives false and leaves
// value as it was.
bool environmentValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr) return false;
    value = text;
    return true;
}

std::string platformText(std::string text) {
    // The Windows build lists the same marks with its own words, so a mark added here needs an
    // entry there too.
    static const std::pair<const char*, const char*> words[] = {
        {"{plugins}", "libOlmModule*.so"},      {"{plugin}", "libOlmModule<Brand>.so"},
        {"{simulator}", "libOlmSim<Brand>.so"}, {"{separator}", "':'"},
        {"{interrupt}", "Ctrl-C (SIGINT)"},     {"{terminate}", "SIGTERM"},
    };
    return replaceMarks(std::move(text), words, std::size(words));
}

// On false, reason is a phrase such as "is not a folder", without the folder's name, for the
// caller to put in front.
bool folderAcceptsFiles(const std::string& folder, std::string& reason) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        reason = errno == ENOENT ? "does not exist" : std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        reason = "is not a folder";
        return false;
    }
    // Permission bits do not tell (root passes every check, and /proc or
    // /sys refuse new files whatever they show): create a file and remove it.
    std::string probe = folder + "/.olm-probe.XXXXXX";
    // mkstemp writes the name it chose over the XXXXXX, which is why probe is not const and is the
    // name to unlink.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        // Saved at once, because building the strings below may change errno.
        const int failure = errno;
        reason = failure == EACCES || failure == EPERM ? std::string("is not writable")
                 : failure == EROFS                    ? std::string("is on a read-only file system")
                                    : std::string("takes no new files (") + std::strerror(failure) + ")";
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// The bytes go to a temporary file, which is then renamed over path. A reader finds the old
// content or the new, never a part, and a failure before the rename leaves the old file as it was.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& reason) {
    // Past a file-size limit the write is to fail with EFBIG, not to end the
    // program half-way with SIGXFSZ and leave the temporary behind.
    static std::once_flag ignoreFileSizeSignal;
    std::call_once(ignoreFileSizeSignal, [] { std::signal(SIGXFSZ, SIG_IGN); });
    const std::string folder = folderOf(path);
    const std::string hidden = "." + fileNameOf(path) + ".XXXXXX";
    // The temporary lies in the target's own folder, because rename cannot cross file systems:
    // "out/a.txt" gives "out/.a.txt.XXXXXX".
    std::string temporary = hasFolderSeparator(path) ? joinPath(folder, hidden) : hidden;
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        reason = std::string("cannot create a file in ") + folder + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; give it the usual mode for new files.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    bool written = writeAll(fd, bytes, reason);
    // The data must be on the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (written && ::fsync(fd) != 0) {
        reason = std::string("write failed: ") + std::strerror(errno);
        written = false;
    }
    // close stands first in the test so that it runs after a failed write too, and an earlier
    // reason is not overwritten. Some file systems report a delayed write error only here.
    if (::close(fd) != 0 && written) {
        reason = std::string("write failed: ") + std::strerror(errno);
        written = false;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        reason = std::string("cannot put the file in place: ") + std::strerror(errno);
        written = false;
    }
    // After a successful rename the temporary name no longer exists, so only a failure has
    // something to remove.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

bool writeStandardOutput(const std::string& bytes, std::string& reason) {
    // write bypasses stdio's buffer, so text printed earlier must go out first to keep its place.
    std::fflush(stdout);
    return writeAll(STDOUT_FILENO, bytes, reason);
}

struct InterruptWatch::State {
    sigset_t signals{};
    // The signal mask from before the watch, which the destructor restores.
    sigset_t previous{};
    std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void(int)> onInterrupt, std::function<int(int)> secondExit)
    : state_(std::make_unique<State>()) {
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    sigaddset(&state_->signals, SIGUSR1);  // ours: ends the thread
    // Blocked before the thread starts, so that the thread inherits the mask and sigwait can take
    // the signals. Threads that already run keep their own mask and could still be hit, so create
    // the watch before starting others.
    pthread_sigmask(SIG_BLOCK, &state_->signals, &state_->previous);
    // The thread uses the State through this plain pointer; it stays valid because the destructor
    // joins the thread before state_ is freed.
    State* state = state_.get();
    state_->thread = std::thread([state, onInterrupt = std::move(onInterrupt), secondExit = std::move(secondExit)] {
        int interrupts = 0;
        for (;;) {
            int signal = 0;
            if (sigwait(&state->signals, &signal) != 0 || signal == SIGUSR1) return;
            // onInterrupt runs on this same thread, so a second signal is seen only after the
            // first callback has returned. _exit then ends the process without static destructors
            // or atexit handlers.
            if (++interrupts > 1) _exit(secondExit(signal));
            onInterrupt(signal);
        }
    });
}

InterruptWatch::~InterruptWatch() {
    // Sent to the watch's thread alone. If that thread is still in onInterrupt, the signal stays
    // pending until its next sigwait, so the join waits for the callback.
    pthread_kill(state_->thread.native_handle(), SIGUSR1);
    state_->thread.join();
    // Sets the mask of the calling thread only, so the watch should be destroyed on the thread
    // that created it.
    pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}
// A write to a closed pipe then fails with EPIPE, which writeAll reports, and no longer ends the
// process.
void ignoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace olm::platform
