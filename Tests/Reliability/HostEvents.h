// Events of several plug-ins in one host process: each started plug-in gets
// its own handler through the host library, which records what arrives in
// the tests' one event recorder, so that tests wait for it with generous
// deadlines.
#ifndef OLM_RELIABILITY_HOST_EVENTS_H
#define OLM_RELIABILITY_HOST_EVENTS_H

#include <olm/CaptureHost.h>

#include <EventRecorder.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"

namespace olmrel {

using olmtest::eventually;
using olmtest::kWait;

// One recorded event; an image is kept as its hash and size only.
struct Seen {
    olm::host::EventKind kind;
    std::string reader;
    uint64_t imageHash = 0;
    size_t imageSize = 0;
    std::thread::id thread;
};

// The events of one plug-in. handler() is called on the plug-in's threads;
// everything else on test threads.
class HostEvents {
public:
    olm::host::EventHandler handler() {
        return [this](const olm::host::Event& event) {
            Seen seen{event.kind, event.reader, 0, event.image.pixels.size(), std::this_thread::get_id()};
            if (event.kind == olm::host::EventKind::Image) seen.imageHash = frameHash(event.image.pixels);
            recorder_.record(std::move(seen));
        };
    }

    // Runs inside every delivery, on the plug-in's thread, after recording.
    void onEvent(std::function<void(const Seen&)> hook) { recorder_.onEvent(std::move(hook)); }

    std::vector<Seen> events() const { return recorder_.events(); }
    size_t count(olm::host::EventKind kind, const std::string& reader) const {
        return recorder_.countIf(is(kind, reader));
    }
    bool sawImage(const std::string& reader, uint64_t hash) const {
        return recorder_.countIf(isImage(reader, hash)) > 0;
    }

    // Waits until at least n events of that kind for that reader arrived.
    bool waitFor(olm::host::EventKind kind, const std::string& reader, size_t n = 1,
                 std::chrono::milliseconds timeout = kWait) const {
        return recorder_.waitForCount(is(kind, reader), n, timeout);
    }
    // Waits until the reader delivered an image with that hash, or until
    // stopWaiting says so (checked whenever an event arrives, and every 50 ms).
    bool waitForImage(const std::string& reader, uint64_t hash, const std::function<bool()>& stopWaiting,
                      std::chrono::milliseconds timeout = kWait) const {
        const auto seen = isImage(reader, hash);
        return recorder_.waitUntil(
            [&](const std::vector<Seen>& events) { return std::any_of(events.begin(), events.end(), seen); },
            stopWaiting, timeout);
    }

private:
    static std::function<bool(const Seen&)> is(olm::host::EventKind kind, const std::string& reader) {
        return [kind, reader](const Seen& seen) { return seen.kind == kind && seen.reader == reader; };
    }
    static std::function<bool(const Seen&)> isImage(const std::string& reader, uint64_t hash) {
        return [reader, hash](const Seen& seen) {
            return seen.kind == olm::host::EventKind::Image && seen.reader == reader && seen.imageHash == hash;
        };
    }

    olmtest::EventRecorder<Seen> recorder_;
};

}  // namespace olmrel

#endif
