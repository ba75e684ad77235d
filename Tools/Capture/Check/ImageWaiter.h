#ifndef OLM_CAPTURE_IMAGE_WAITER_H
#define OLM_CAPTURE_IMAGE_WAITER_H

#include <olm/CaptureInterface.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConformanceLimits.h"
#include "EventRecorder.h"

namespace olm::check::detail {

// A getImage on its own thread, into a buffer with guard bytes past the image.
// What the thread writes lives apart from the waiter, shared with the thread,
// so that a call that never returns can be left behind safely.
class ImageWaiter {
public:
    struct State {
        std::vector<uint8_t> buffer;
        ImageRecord record{};
        std::mutex mutex;  // guards code, elapsed, done
        std::condition_variable ended;
        int32_t code = 0;
        milliseconds elapsed{0};
        bool done = false;
    };

    ImageWaiter(CaptureModule* module, const std::string& reader, int32_t timeoutMs, size_t bytes)
        : state_(std::make_shared<State>()) {
        state_->buffer.assign(bytes + GUARD_BYTES, GUARD_VALUE);
        ImageRecord& record = state_->record;
        record.pixels = state_->buffer.data();
        // Values getImage must overwrite, so that a field left alone shows.
        record.width = record.height = record.resolution = record.size = -7;
        record.channels = record.attributeA = record.attributeB = record.attributeC = -7;
        record.reserved = -7;
        thread_ = std::thread([state = state_, module, reader, timeoutMs] {
            tCurrentCall = "getImage";
            const Clock::time_point start = Clock::now();
            const int32_t result = into([&] { return module->getImage(reader.c_str(), timeoutMs, &state->record); });
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->code = result;
                state->elapsed = milliseconds(msSince(start));
                state->done = true;
            }
            state->ended.notify_all();
        });
    }
    ~ImageWaiter() {
        if (thread_.joinable()) finish();
    }
    ImageWaiter(const ImageWaiter&) = delete;
    ImageWaiter& operator=(const ImageWaiter&) = delete;

    // True once getImage returned, waiting until deadline.
    bool wait(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->ended.wait_until(lock, deadline, [this] { return state_->done; });
    }
    bool isDone() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->done;
    }
    // Joins a thread that returned; leaves one still inside the plug-in.
    bool finish() {
        if (!isDone()) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }
    // Valid once isDone.
    int32_t code() const { return state_->code; }
    milliseconds elapsed() const { return state_->elapsed; }
    const ImageRecord& record() const { return state_->record; }
    const uint8_t* pixels() const { return state_->buffer.data(); }
    bool guardIntact(size_t bytes) const {
        const std::vector<uint8_t>& buffer = state_->buffer;
        for (size_t i = bytes; i < buffer.size(); ++i)
            if (buffer[i] != GUARD_VALUE) return false;
        return true;
    }

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace olm::check::detail

#endif
