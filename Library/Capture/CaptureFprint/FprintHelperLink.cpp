/*
 * Runs a helper program as a child process and talks to it in frames over a socket pair. A thread
 * started with the helper reads its frames: device arrivals and removals update a list that
 * devices() copies out, the rest goes to the mailbox of the device concerned, where a reader waits
 * in next(). Senders write from their own threads, one whole frame at a time. However the link
 * ends, markDown clears alive_ and wakes the mailboxes, while stop() alone joins the thread, reaps
 * the child and closes the channel. Where writeMutex_ and stateMutex_ are both held, writeMutex_
 * is taken first.
 */
#include "FprintHelperLink.h"

#include "ExceptionGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace olm::fprint {

namespace {

// How long the helper is given to close its devices and exit once told to.
constexpr int EXIT_GRACE_MS = 700;
// How long a frame may wait for room in the channel before the helper counts
// as hung.
constexpr int SEND_TIMEOUT_MS = 1000;

using Clock = std::chrono::steady_clock;

}  // namespace

// ---------------------------------------------------------------------------
// Mailbox

void Mailbox::push(DeviceMessage message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    changed_.notify_all();
}

void Mailbox::linkDown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkDown_ = true;
    }
    changed_.notify_all();
}

// A counter, not a flag, so a wake that comes before the wait is not lost: a caller that read
// wakes() as 4 and is then woken finds 5 and returns at once.
void Mailbox::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakes_;
    }
    changed_.notify_all();
}

// Queued messages come first, even after the link is down or the deadline has passed. False means
// an empty queue at the deadline, a wake or a lost link; isLinkDown() and wakes() tell which.
bool Mailbox::next(DeviceMessage& message, Clock::time_point deadline, uint64_t wakeBase) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !messages_.empty() || linkDown_ || wakes_ != wakeBase; });
    if (messages_.empty()) return false;
    message = std::move(messages_.front());
    messages_.pop_front();
    return true;
}

// Messages and a lost link do not end this wait: their notifications only make the condition be
// tested again.
void Mailbox::sleep(Clock::time_point deadline, uint64_t wakeBase) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return wakes_ != wakeBase; });
}

uint64_t Mailbox::wakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
}

bool Mailbox::isLinkDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return linkDown_;
}

// ---------------------------------------------------------------------------
// HelperLink

HelperLink::~HelperLink() { stop(); }

bool HelperLink::start(const std::string& path, std::string& error) {
    if (access(path.c_str(), X_OK) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    int ends[2];
    // Close-on-exec keeps both ends out of other programs the host starts; a stray copy of the
    // helper's end would hide its death from our recv.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // The child's end becomes its descriptor 3 (dup2 leaves it inheritable);
    // every other descriptor of ours is closed in the child where the C
    // library can, and the helper closes what is left first thing.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], HELPER_CHANNEL_FD);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, HELPER_CHANNEL_FD + 1);
#endif
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the child's end must go, or the channel would never report end of stream when
    // the helper exits.
    close(ends[1]);
    // posix_spawn returns its error number, so errno is not consulted here.
    if (spawned != 0) {
        close(ends[0]);
        error = path + ": " + std::strerror(spawned);
        return false;
    }
    process_ = child;
    channel_ = ends[0];
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        devices_.clear();
        enumerated_ = false;
        readerDone_ = false;
    }
    // Set before the thread exists: if the helper dies at once, readLoop clears the flag, and a
    // later store here would make the dead link look alive.
    alive_.store(true);
    try {
        reader_ = std::thread(&HelperLink::readLoop, this);
    } catch (...) {
        alive_.store(false);
        // Without its reader the helper is of no use; it is killed and reaped here, because
        // process_ = -1 turns a later stop() into a no-op.
        kill(process_, SIGKILL);
        waitpid(process_, nullptr, 0);
        close(channel_);
        process_ = -1;
        channel_ = -1;
        error = "cannot start the helper's reader thread";
        return false;
    }
    return true;
}

void HelperLink::stop() {
    if (process_ < 0) return;
    // The helper reads the end of its input as "close your devices and exit".
    shutdown(channel_, SHUT_WR);
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        if (!readerEnded_.wait_for(lock, std::chrono::milliseconds(EXIT_GRACE_MS), [this] { return readerDone_; })) {
            // Hung, or slow in a driver: our child, ended by force.
            kill(process_, SIGKILL);
        }
    }
    // A killed helper's end closes with it; this also ends a read of ours
    // that the helper's death has not ended yet.
    shutdown(channel_, SHUT_RDWR);
    // readFully uses channel_ without a lock, so the thread must have ended before the descriptor
    // is closed.
    if (reader_.joinable()) reader_.join();
    int status = 0;
    while (waitpid(process_, &status, 0) < 0 && errno == EINTR) {}
    // The reader thread marked the link down, so no sender uses the
    // descriptor or the process id past this lock.
    std::lock_guard<std::mutex> writers(writeMutex_);
    close(channel_);
    process_ = -1;
    channel_ = -1;
    std::lock_guard<std::mutex> lock(stateMutex_);
    mailboxes_.clear();
    devices_.clear();
}

// False means the first listing is still incomplete, so the caller must not take the empty list as
// removals. A link that is down answers true with no devices.
bool HelperLink::devices(std::vector<DeviceEntry>& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!alive_.load()) return true;
    if (!enumerated_) return false;
    for (const auto& entry : devices_) out.push_back(entry.second);
    return true;
}

std::shared_ptr<Mailbox> HelperLink::mailboxFor(uint32_t device) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::shared_ptr<Mailbox>& mailbox = mailboxes_[device];
    if (!mailbox) {
        mailbox = std::make_shared<Mailbox>();
        // markDown has already gone round the mailboxes by now, so one made later must be told
        // here or its reader would wait out its deadline.
        if (!alive_.load()) mailbox->linkDown();
    }
    return mailbox;
}

bool HelperLink::send(FrameWriter& writer) {
    const std::vector<uint8_t>& frame = writer.frame();
    // Held for the whole frame, so that frames of two threads cannot mix in the stream.
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!alive_.load()) return false;
    size_t done = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(SEND_TIMEOUT_MS);
    while (done < frame.size()) {
        // The socket may take part of a frame: with 100 of 260 bytes accepted, the next round
        // offers the other 160. MSG_NOSIGNAL keeps a dead helper from raising SIGPIPE in the host,
        // and MSG_DONTWAIT leaves the waiting to poll, under one deadline for the frame.
        const ssize_t written = ::send(channel_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd watch{channel_, POLLOUT, 0};
            if (left > 0 && poll(&watch, 1, int(left)) >= 0) continue;
        }
        // Gone, or not reading: a helper that does not answer is a lost one.
        markDown();
        // A frame may be half written, and nothing sent after it would be understood. The kill
        // also ends the reader thread's recv; reaping is left to stop().
        kill(process_, SIGKILL);
        return false;
    }
    return true;
}

bool HelperLink::readFully(void* buffer, size_t size) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = recv(channel_, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= size_t(got);
    }
    return true;
}

void HelperLink::readLoop() {
    // This thread runs in the host's process: a failed allocation for a large
    // payload ends the link (as a lost helper does), never the process.
    olm::callDroppingExceptions([this] {
        std::vector<uint8_t> payload;
        for (;;) {
            FrameHeader header;
            if (!readFully(&header, sizeof header)) break;
            // Checked before the resize, so a garbled length cannot ask for a huge buffer. The
            // loop has no way to find the next frame, so the link ends.
            if (header.length > MAX_PAYLOAD) break;
            payload.resize(header.length);
            if (header.length > 0 && !readFully(payload.data(), header.length)) break;
            dispatch(header, payload);
        }
    });
    markDown();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        readerDone_ = true;
    }
    readerEnded_.notify_all();
}

void HelperLink::markDown() {
    std::vector<std::shared_ptr<Mailbox>> boxes;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Both the reader thread and a failing sender come here; only the first finds true and
        // collects the mailboxes. They are told after the lock is released, kept alive by the
        // copied pointers.
        if (alive_.exchange(false))
            for (auto& entry : mailboxes_) boxes.push_back(entry.second);
        devices_.clear();
    }
    for (auto& box : boxes) box->linkDown();
}

// Runs on the reader thread. A payload too short for its type is dropped without effect, and the
// stream stays in step because readLoop has already read the whole payload.
void HelperLink::dispatch(const FrameHeader& header, const std::vector<uint8_t>& payload) {
    PayloadReader in(payload.data(), payload.size());
    DeviceMessage message;
    message.type = Message(header.type);
    switch (message.type) {
        case Message::Hello: return;
        case Message::Enumerated: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            enumerated_ = true;
            return;
        }
        case Message::DeviceAdded: {
            DeviceEntry entry;
            entry.id = header.device;
            uint32_t features = 0;
            if (!in.u32(features) || !in.u32(entry.scanType) || !in.text(entry.driver) || !in.text(entry.deviceId) ||
                !in.text(entry.name))
                return;
            entry.canCapture = (features & FEATURE_CAPTURE) != 0;
            std::lock_guard<std::mutex> lock(stateMutex_);
            devices_[entry.id] = entry;
            return;
        }
        case Message::DeviceRemoved: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            devices_.erase(header.device);
            return;
        }
        case Message::Opened:
            if (!in.u32(message.value) || !in.text(message.text)) return;
            break;
        case Message::Finger:
            if (!in.u32(message.sequence) || !in.u32(message.value)) return;
            break;
        case Message::Image: {
            if (!in.u32(message.sequence) || !in.u32(message.width) || !in.u32(message.height) ||
                !in.u32(message.ppmmMilli))
                return;
            // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which 32 bits would wrap
            // to 605,032,704. A size beyond the payload gives no pixels and drops the image.
            const size_t size = size_t(message.width) * message.height;
            const uint8_t* pixels = in.raw(size);
            if (pixels == nullptr) return;
            message.pixels.assign(pixels, pixels + size);
            break;
        }
        case Message::Failed:
            if (!in.u32(message.sequence) || !in.u32(message.value) || !in.text(message.text)) return;
            break;
        default: return;
    }
    std::shared_ptr<Mailbox> mailbox;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto found = mailboxes_.find(header.device);
        // A device for which mailboxFor was never called has no mailbox, and its message is
        // dropped; a reader must get its mailbox before it asks the helper for anything.
        if (found != mailboxes_.end()) mailbox = found->second;
    }
    if (mailbox) mailbox->push(std::move(message));
}

}  // namespace olm::fprint
