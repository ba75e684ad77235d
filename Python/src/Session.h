// One loaded plug-in as the Python package drives it: the host library's
// Plugin, the simulated vendor library beside it (if any), the events the
// module sends (copied out of the plug-in's thread at once and queued), the
// readers present, and captures that wait on a thread of their own so that
// the Python thread can be interrupted. Knows nothing of Python: the caller
// passes an interruption check that runs between slices of every wait.
#ifndef OLM_PYTHON_SESSION_H
#define OLM_PYTHON_SESSION_H

#include <olm/host/Plugin.h>
#include <olm/host/Simulator.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace olm::python {

// Called by a waiting thread every WAIT_SLICE_MS, with no lock of the
// session held; throws to abandon the wait (Ctrl-C).
using InterruptCheck = std::function<void()>;
constexpr int WAIT_SLICE_MS = 50;

// A wait's limit in seconds; negative (or infinite) waits without one.
using Seconds = double;

// Thread affinity: every operation may be called from any host thread,
// concurrently; start and stop are serialised with each other. The event
// taker runs on the plug-in's threads and only takes the state lock briefly.
// The destructor must run on a host thread once no other operation runs.
class Session {
public:
    // Loads the plug-in and, when its simulated vendor library lies beside
    // it, opens that first (its state then outlives the module's restarts).
    explicit Session(const std::string& path);
    // Stops the module, ends abandoned captures, unloads the plug-in.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    host::Plugin& plugin() { return *plugin_; }
    // Null when no simulated vendor library lies beside the plug-in.
    host::Simulator* simulator() { return simulator_.get(); }

    // Starts the module. queueLimit 0 keeps every event until taken; else at
    // most that many, the oldest dropped first (counted in droppedEvents).
    void start(size_t queueLimit);
    // Stops the module, releases every wait and capture, and forgets the
    // readers. Events queued before stop returned stay to be taken.
    void stop();
    bool started() const;

    // The oldest queued event, waiting up to timeout for one; none when the
    // time passed, or when the module is stopped and nothing is queued.
    std::optional<host::Event> nextEvent(Seconds timeout, const InterruptCheck& check);
    size_t droppedEvents() const;

    // The full names of the readers present, in the order they arrived.
    std::vector<std::string> readers() const;
    // Waits until at least count readers are present; false when the time
    // passed or the module stopped first.
    bool waitReaders(size_t count, Seconds timeout, const InterruptCheck& check);
    // The resolution of the reader's last image seen here (event or
    // capture); 0 before one.
    int32_t resolution(const std::string& reader) const;
    // Whether capture was switched on through this session and not off since.
    bool capturing(const std::string& reader) const;
    void startCapture(const std::string& reader);
    void stopCapture(const std::string& reader);

    // Waits for the next placement on the reader and returns its image
    // (timeout negative or 0: no limit). The wait runs on a thread of its
    // own; when check throws, that thread is left to end by itself (the
    // time-out, the reader's removal or stop, which joins it) and what it
    // gets is dropped.
    host::Image capture(const std::string& reader, Seconds timeout, const InterruptCheck& check);

private:
    struct CaptureCall;
    void take(host::Event&& event);
    void joinAbandoned();

    std::unique_ptr<host::Simulator> simulator_;
    std::unique_ptr<host::Plugin> plugin_;

    // Serialises start and stop between host threads.
    std::mutex lifecycle_;

    // Guards everything below; taken briefly by the plug-in's threads.
    mutable std::mutex state_;
    // Signalled on every event, on stop and when a capture ends.
    std::condition_variable changed_;
    bool open_ = false;  // started, so more events may come
    std::deque<host::Event> queue_;
    size_t queueLimit_ = 0;
    size_t dropped_ = 0;
    std::vector<std::string> readers_;
    std::map<std::string, int32_t> resolutions_;
    std::map<std::string, bool> capturing_;
    // Captures whose caller gave up; joined by stop and the destructor.
    std::vector<std::shared_ptr<CaptureCall>> abandoned_;
};

}  // namespace olm::python

#endif
