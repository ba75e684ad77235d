// The checks of capturing: getImage's codes, time-out and copy, the finger
// events and their order, and the exact bytes of an image the simulator places.
#include <algorithm>
#include <chrono>
#include <thread>

#include <olm/detector/FingerDetector.h>
#include "ConformanceRun.h"
#include "ImageWaiter.h"

namespace olm::check::detail {

// Gives the first broken rule as text, or an empty string when all of them hold. The order of the
// tests matters: the product is compared only once width and height are known to be positive and
// within the reader's frame, and the analysis runs only once there are pixels to look at. The
// pixels come as an argument of their own; the record's pointer is not read here. awaitPlacement
// uses this for images from events, checkServedGetImage for those from getImage.
std::string Run::imageProblems(const ImageRecord& r, const uint8_t* pixels, const Reader& reader) const {
    auto seen = [](int64_t value) { return std::to_string(value); };
    // getImageSize gives the frame every image fits in: for most readers the
    // image's own size, for readers whose images vary (libfprint's swipe
    // readers) the largest; the record says each image's own.
    if (r.width <= 0 || r.height <= 0 || r.width > reader.width || r.height > reader.height)
        return "expected at most " + seen(reader.width) + " x " + seen(reader.height) + " as getImageSize says, saw " +
               seen(r.width) + " x " + seen(r.height);
    // The width is widened before the multiplication, so the product is formed in 64 bits and
    // cannot overflow. An image of 300 x 400 must give a size of 120000.
    if (int64_t(r.size) != int64_t(r.width) * r.height) return "expected size width x height, saw " + seen(r.size);
    if (r.resolution <= 0) return "expected a resolution in dpi, saw " + seen(r.resolution);
    if (r.channels != 1 || r.attributeA != 1 || r.attributeB != 1 || r.attributeC != 1)
        return "expected channels and the three attributes 1, saw " + seen(r.channels) + ", " + seen(r.attributeA) +
               ", " + seen(r.attributeB) + ", " + seen(r.attributeC);
    if (pixels == nullptr) return "expected pixels, saw none";
    // The analysis takes a whole record, so a copy is pointed at the pixels to judge and r stays
    // as it was. The const_cast is needed only because the field is a pointer to writable bytes.
    ImageRecord frame = r;
    frame.pixels = const_cast<uint8_t*>(pixels);
    if (!isFingerPresent(frame))
        return "expected a frame the finger-presence analysis calls a finger, saw one it does not";
    return "";
}

// Waits for the two events of one placement, looking at the recorder's entries from index `from`
// on. With a prompt the person is asked first; with a null one the finger is taken to be resting
// already and nobody is asked. An empty result means no usable image came, and problem says why.
// An entry may come back together with a problem, when the image arrived but breaks a rule, so
// callers must test both.
std::optional<Entry> Run::awaitPlacement(Reader& reader, size_t from, const Prompt* place, std::string& problem) {
    // Lets all three finger events of this reader through, not only the one hoped for. A wrong
    // event is then met at once and named in the problem, instead of being passed over until the
    // time is up.
    auto fingerEvent = [&](const Entry& e) {
        return e.reader == reader.name &&
               (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE || e.code == EVENT_FINGER_REMOVED);
    };
    const std::optional<size_t> placed =
        place != nullptr ? askAndWait(*place, from, fingerEvent) : recorder_->waitFor(from, fingerEvent, deadline());
    if (!placed) {
        problem = "expected EVENT_FINGER_PLACED within " + std::to_string(options_.timeoutMs) + " ms, saw none";
        return std::nullopt;
    }
    // The first finger event has to be the placement itself: an image or a removal here means the
    // order is broken, and waiting further would hide that.
    const Entry first = recorder_->at(*placed);
    if (first.code != EVENT_FINGER_PLACED) {
        problem = "expected EVENT_FINGER_PLACED first, saw " + eventName(first.code);
        return std::nullopt;
    }
    // The search goes on one past the placement, with a deadline taken anew. If the placement was
    // entry 7, entry 8 is the first that can be the image; starting at 7 would find the placement
    // again.
    const std::optional<size_t> image = recorder_->waitFor(*placed + 1, fingerEvent, deadline());
    if (!image) {
        problem = "expected EVENT_IMAGE after EVENT_FINGER_PLACED, saw none";
        return std::nullopt;
    }
    Entry entry = recorder_->at(*image);
    if (entry.code != EVENT_IMAGE) {
        problem = "expected EVENT_IMAGE after EVENT_FINGER_PLACED, saw " + eventName(entry.code);
        return std::nullopt;
    }
    // Without a record there is no geometry to judge, so this ends like a missing image, with no
    // entry.
    if (!entry.hasRecord) {
        problem = "expected EVENT_IMAGE to carry the reader's record, saw a null pointer";
        return std::nullopt;
    }
    // An empty copy is turned into a null pointer by hand, because data() of an empty vector need
    // not be null; imageProblems then reports it as no pixels.
    problem = imageProblems(entry.record, entry.pixels.empty() ? nullptr : entry.pixels.data(), reader);
    if (!problem.empty()) problem = "EVENT_IMAGE: " + problem;
    // The entry is returned even if problem was filled just above: the placement did happen, only
    // its image is wrong.
    return entry;
}

// Asks for the finger to be lifted and wants EVENT_FINGER_REMOVED as the very next finger event of
// this reader. The recorder's size is taken before the asking, so that an event raised while the
// prompt is still being given is not missed. On false, problem holds the reason.
bool Run::liftForEvents(Reader& reader, std::string& problem) {
    const size_t from = recorder_->size();
    const std::optional<size_t> lifted = askAndWait(prompt(Action::Lift, reader.name), from, [&](const Entry& e) {
        return e.reader == reader.name &&
               (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE || e.code == EVENT_FINGER_REMOVED);
    });
    if (!lifted) {
        problem = "expected EVENT_FINGER_REMOVED within " + std::to_string(options_.timeoutMs) +
                  " ms of the lifting, saw none";
        return false;
    }
    // The wait also ends on a placement or an image, so the code has to be looked at: a second
    // image before the removal is reported by its name, not as a time-out.
    const int32_t code = recorder_->at(*lifted).code;
    if (code != EVENT_FINGER_REMOVED) {
        problem = "expected EVENT_FINGER_REMOVED after the lifting, saw " + eventName(code);
        return false;
    }
    return true;
}

// The order carries state from check to check. checkNotCapturing needs capture still off,
// checkStartStop leaves it on, and those after it rely on that. checkTimeout needs a sensor with
// no finger, so it comes before the first placement. The result is false only when its getImage
// stayed stuck; a check that merely fails does not stop the ones after it.
bool Run::checkCapture(Reader& reader) {
    checkNotCapturing(reader);
    checkStartStop(reader);
    checkNullArguments(reader);
    if (!checkTimeout(reader)) return false;
    checkServedGetImage(reader);
    checkFingerEvents(reader);
    return true;
}

// Capture is off: getImage answers at once, whatever its time-out.
void Run::checkNotCapturing(const Reader& reader) {
    const std::string& name = reader.name;
    const size_t bytes = size_t(reader.width) * size_t(reader.height);
    // The waiter makes the call beside this thread, so a getImage that never returns becomes a
    // failure here and does not block the run. The 3000 ms are the call's own time-out, which must
    // play no part while capture is off: a plug-in that waits it out is caught by the tests below.
    ImageWaiter waiter(module_, name, 3000, bytes);
    const bool ended = waiter.wait(Clock::now() + milliseconds(options_.timeoutMs));
    // The code and the elapsed time are asked for only after the call has ended. The code is
    // judged before the time, so a wrong answer is reported as such even if it was also slow.
    if (!ended) {
        fail("capture.not-capturing", "expected " + codeText(CAPTURE_NOT_STARTED) + " at once, saw no answer in " +
                                          std::to_string(options_.timeoutMs) + " ms");
    } else if (waiter.code() != CAPTURE_NOT_STARTED) {
        fail("capture.not-capturing", "expected " + codeText(CAPTURE_NOT_STARTED) + ", saw " + codeText(waiter.code()));
    } else if (waiter.elapsed() > AT_ONCE) {
        fail("capture.not-capturing",
             "expected the answer at once, saw it after " + std::to_string(waiter.elapsed().count()) + " ms");
    } else {
        pass("capture.not-capturing");
    }
    // A call that is still inside the plug-in is counted, not waited for any longer.
    if (!waiter.finish()) ++stuckThreads_;
}

// startCapture and stopCapture in turn, each with the code it answers then.
void Run::checkStartStop(const Reader& reader) {
    const std::string& name = reader.name;
    // stopCapture answers CAPTURE_OK even with nothing to stop, the first time and when repeated;
    // only a second startCapture in a row answers differently. The last step has to be a start,
    // because the checks that follow need capture on.
    const std::vector<std::pair<const char*, int32_t>> steps = {
        {"stopCapture", CAPTURE_OK}, {"startCapture", CAPTURE_OK}, {"startCapture", CAPTURE_ALREADY_STARTED},
        {"stopCapture", CAPTURE_OK}, {"stopCapture", CAPTURE_OK},  {"startCapture", CAPTURE_OK},
    };
    std::string problem;
    std::string done;
    // The steps go on after a wrong answer, so that the reader still ends up capturing; problem
    // keeps the first mismatch only.
    for (const auto& step : steps) {
        // The text of a step both selects the call and appears in the message, so the two cannot
        // drift apart.
        const bool start = std::strcmp(step.first, "startCapture") == 0;
        const int32_t code = start ? startCapture(name) : stopCapture(name);
        if (problem.empty() && code != step.second)
            problem = "expected " + std::string(step.first) + " after " + (done.empty() ? "nothing" : done) +
                      " to answer " + codeText(step.second) + ", saw " + codeText(code);
        // Grows into the history the message quotes. Should the third step fail, it reads
        // "expected startCapture after stopCapture, startCapture to answer" and the code.
        done += (done.empty() ? "" : ", ") + std::string(step.first);
    }
    verdict("capture.start-stop", problem);
}

// Capture is on and the device open: a null where the plug-in would
// write gives CAPTURE_ERROR, a null name finds no reader.
void Run::checkNullArguments(const Reader& reader) {
    const std::string& name = reader.name;
    std::string problem;
    int32_t width = 0, height = 0;
    ReaderInfo info{};
    // The braces set every field to zero or null, so this is a valid record whose pixels pointer
    // is null.
    ImageRecord noPixels{};
    const char* none = nullptr;
    // Each call names the reader rightly and has one null where the answer would be written. The
    // lambdas refer to the locals above and are used only within this function.
    const std::vector<std::pair<std::string, std::function<int32_t()>>> calls = {
        {"getReaderInfo with a null record", [&] { return module_->getReaderInfo(name.c_str(), nullptr); }},
        {"getImageSize with a null width", [&] { return module_->getImageSize(name.c_str(), nullptr, &height); }},
        {"getImageSize with a null height", [&] { return module_->getImageSize(name.c_str(), &width, nullptr); }},
        {"getImage with a null record", [&] { return module_->getImage(name.c_str(), 1000, nullptr); }},
        {"getImage with null pixels", [&] { return module_->getImage(name.c_str(), 1000, &noPixels); }},
    };
    for (const auto& call : calls) {
        tCurrentCall = "a call with a null argument";
        const int32_t code = into(call.second);
        if (code != CAPTURE_ERROR) {
            problem = "expected " + call.first + " to answer " + codeText(CAPTURE_ERROR) + ", saw " + codeText(code);
            break;
        }
    }
    // Here the name is null and CAPTURE_READER_NOT_FOUND is expected. getImage gets null pixels
    // along with the null name, so this also demands that the name is judged before the buffer.
    const std::vector<std::pair<std::string, std::function<int32_t()>>> nameless = {
        {"startCapture", [&] { return module_->startCapture(none); }},
        {"stopCapture", [&] { return module_->stopCapture(none); }},
        {"getImage", [&] { return module_->getImage(none, 1000, &noPixels); }},
        {"reservedA", [&] { return module_->reservedA(none, 0); }},
        {"reservedB", [&] { return module_->reservedB(none, 0); }},
        {"getReaderInfo", [&] { return module_->getReaderInfo(none, &info); }},
        {"getImageSize", [&] { return module_->getImageSize(none, &width, &height); }},
    };
    for (const auto& call : nameless) {
        // Once either list has turned up a problem no further call is made, so the verdict tells
        // of the first one.
        if (!problem.empty()) break;
        tCurrentCall = "a call with a null name";
        const int32_t code = into(call.second);
        if (code != CAPTURE_READER_NOT_FOUND)
            problem = "expected " + call.first + " with a null name to answer " + codeText(CAPTURE_READER_NOT_FOUND) +
                      ", saw " + codeText(code);
    }
    verdict("capture.null-arguments", problem);
}

// No finger: CAPTURE_TIMEOUT, no earlier than the time-out and not much later.
// False when the call did not return: the checks that call getImage again are skipped.
bool Run::checkTimeout(const Reader& reader) {
    const std::string& name = reader.name;
    const size_t bytes = size_t(reader.width) * size_t(reader.height);
    ImageWaiter waiter(module_, name, TIMEOUT_PROBE_MS, bytes);
    // The wait ends at the latest moment still accepted. A call not back by then is too late,
    // which is why the tests below need no upper limit of their own.
    const bool ended = waiter.wait(Clock::now() + milliseconds(TIMEOUT_PROBE_MS) + TIMEOUT_LATENESS);
    if (!ended)
        fail("capture.timeout", "expected " + codeText(CAPTURE_TIMEOUT) + " after " + std::to_string(TIMEOUT_PROBE_MS) +
                                    " ms, saw no answer " + std::to_string(TIMEOUT_LATENESS.count()) + " ms later");
    else if (waiter.code() != CAPTURE_TIMEOUT)
        fail("capture.timeout", "expected " + codeText(CAPTURE_TIMEOUT) + ", saw " + codeText(waiter.code()));
    else if (waiter.elapsed() < milliseconds(TIMEOUT_PROBE_MS))
        fail("capture.timeout", "expected the answer no earlier than " + std::to_string(TIMEOUT_PROBE_MS) +
                                    " ms, saw it after " + std::to_string(waiter.elapsed().count()) + " ms");
    else
        pass("capture.timeout");
    // finish() decides here, not `ended`: a call that came too late but has returned by now fails
    // this check alone, and the later ones still run.
    if (!waiter.finish()) {
        ++stuckThreads_;
        // Another caller would wait beside the stuck one.
        skipRest("capture.get-image", "a getImage did not return");
        return false;
    }
    return true;
}

// A waiting getImage is served by the next placement. A placement that
// reaches the reader before the call waits goes to events instead; then
// the finger is lifted and placed again.
void Run::checkServedGetImage(const Reader& reader) {
    const std::string& name = reader.name;
    const size_t bytes = size_t(reader.width) * size_t(reader.height);
    std::string problem;
    // The call's own time-out outlasts all tries together, so it does not run out while placements
    // are still being asked for. With 15000 ms and, say, 3 tries it would be 60000 ms.
    ImageWaiter waiter(module_, name, options_.timeoutMs * (PLACEMENT_TRIES + 1), bytes);
    // Gives the call time to be waiting inside the plug-in before anyone is asked to place a
    // finger; a placement that comes sooner would go to events.
    std::this_thread::sleep_for(WAITER_HEAD_START);
    const Prompt place = prompt(Action::Place, name);
    // Another try follows only a placement that went to events. The loop ends as soon as the call
    // has returned, or when a try runs out of time with no such event.
    for (int attempt = 0; attempt < PLACEMENT_TRIES && !waiter.isDone(); ++attempt) {
        const size_t from = recorder_->size();
        person_->ask(place);
        const Clock::time_point end = Clock::now() + milliseconds(options_.timeoutMs);
        bool raced = false;
        // Waits in slices of a second at most. A placement that serves the call raises no event,
        // so one long wait for an event would go on to the end although getImage had already
        // answered. The slices also keep the countdown moving.
        while (!waiter.isDone() && !raced && Clock::now() < end) {
            const long left = long(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
            // Rounded up to whole seconds: 200 ms left give (200 + 999) / 1000 = 1, so the
            // countdown does not show 0 while there is still time.
            person_->waiting(place, int((left + 999) / 1000));
            const std::optional<size_t> event = recorder_->waitFor(
                from,
                [&](const Entry& e) {
                    return e.reader == name && (e.code == EVENT_FINGER_PLACED || e.code == EVENT_IMAGE);
                },
                std::min(end, Clock::now() + milliseconds(1000)));
            // An event alone does not prove that the placement missed the call. The call gets
            // another 200 ms to return, and only if it is still waiting then does the try count as
            // lost to events.
            raced = event && !waiter.wait(Clock::now() + milliseconds(200));
        }
        person_->answered(place, waiter.isDone());
        if (!raced) break;
        // Lifted while the call waits, the finger raises no event; capture
        // switched off and on makes the next placement one whatever the
        // reader saw of the lifting.
        tell(prompt(Action::Lift, name));
        restartCapture(name);
        // The head start doubles with each try, 2, 4 and then 8 times the first one, so that a
        // slow reader or machine is less likely to lose the same race again.
        std::this_thread::sleep_for(WAITER_HEAD_START * (2 << attempt));
    }
    if (waiter.isDone() && waiter.code() == CAPTURE_OK) {
        const ImageRecord& r = waiter.record();
        problem = imageProblems(r, waiter.pixels(), reader);
        // Each test from here on runs only while problem is empty, so the first finding is kept
        // and not overwritten by a later one.
        if (problem.empty() && r.reserved != 0) problem = "expected reserved 0, saw " + std::to_string(r.reserved);
        if (problem.empty() && r.pixels != waiter.pixels())
            problem = "expected the caller's pixels pointer left as it was, saw it changed";
        if (problem.empty() && !waiter.guardIntact(bytes))
            problem = "expected exactly size bytes copied, saw bytes written past them";
    } else if (waiter.isDone()) {
        problem = "expected " + codeText(CAPTURE_OK) + " for a placement, saw " + codeText(waiter.code());
    } else {
        problem = "expected a placement to end the waiting getImage within " + std::to_string(options_.timeoutMs) +
                  " ms, saw it go on";
    }
    // A served placement raises no event, also not when it is lifted.
    tell(prompt(Action::Lift, name));
    // One that was never served ends at its own time-out.
    waiter.wait(Clock::now() + milliseconds(options_.timeoutMs * (PLACEMENT_TRIES + 2)));
    if (!waiter.finish()) ++stuckThreads_;
    // Off and on again, as after a lost try, so that the next check's first placement counts as a
    // new one whatever the reader saw of this lifting.
    restartCapture(name);
    verdict("capture.get-image", problem);
}

// Through events: a placement and its lifting; then a placement ended
// by switching capture off, and seen anew when it is switched on again
// with the finger still resting.
void Run::checkFingerEvents(Reader& reader) {
    const std::string& name = reader.name;
    std::string problem;
    // Each step runs only if those before it went well. The placements need the extra look at
    // problem because a placement can be seen and its image still be wrong. When the whole chain
    // holds, the finger is left resting for the part below.
    if (placeForEvents(reader, problem) && problem.empty() && liftForEvents(reader, problem) &&
        placeForEvents(reader, problem) && problem.empty()) {
        // The mark is taken before stopCapture, since the removal may be recorded before that call
        // has returned.
        const size_t off = recorder_->size();
        stopCapture(name);
        if (!waitEvent(off, EVENT_FINGER_REMOVED, name)) {
            problem = "expected EVENT_FINGER_REMOVED once capture was switched off with the finger resting, saw none";
        } else {
            const size_t on = recorder_->size();
            startCapture(name);
            // The null prompt means nobody is asked: the finger has not left the sensor, and
            // switching capture on must be enough to raise a new placement and image.
            if (awaitPlacement(reader, on, nullptr, problem) && problem.empty()) liftForEvents(reader, problem);
            if (!problem.empty()) problem = "with capture switched on again, the finger resting: " + problem;
        }
    }
    // The whole story of the reader since it arrived.
    if (problem.empty()) {
        // Replays the reader's events since its arrival, those of earlier checks included, through
        // three states. PLACED is allowed only from None, IMAGE only from Placed, REMOVED from
        // Placed or Imaged, so a placement that ends without an image is accepted. PLACED, IMAGE,
        // IMAGE fails at the second image, because the state is Imaged by then.
        enum class State { None, Placed, Imaged } state = State::None;
        for (const Entry& entry : recorder_->since(reader.addedAt)) {
            if (entry.reader != reader.name) continue;
            if (entry.code == EVENT_FINGER_PLACED) {
                if (state != State::None)
                    problem = "expected EVENT_FINGER_REMOVED before the next EVENT_FINGER_PLACED, saw none";
                state = State::Placed;
            } else if (entry.code == EVENT_IMAGE) {
                if (state != State::Placed)
                    problem = state == State::None ? "expected EVENT_FINGER_PLACED before EVENT_IMAGE, saw none"
                                                   : "expected one EVENT_IMAGE per placement, saw two";
                state = State::Imaged;
            } else if (entry.code == EVENT_FINGER_REMOVED) {
                if (state == State::None)
                    problem = "expected EVENT_FINGER_PLACED before EVENT_FINGER_REMOVED, saw none";
                state = State::None;
            }
            if (!problem.empty()) break;
        }
    }
    verdict("capture.events", problem);
}

// Takes an image the reader has already delivered, mirrors it, lets the simulator place it and
// wants the same bytes back in the event. It relies on the earlier checks to have left capture on
// and an image in the recorder. Without a simulator, or if the check was not asked for, it returns
// without a verdict.
void Run::checkImageBytes(Reader& reader) {
    if (!simulator_ || !wanted("sim.image-bytes")) return;
    const std::string device = simulatedPerson_->deviceOf(reader.name);
    // The last image mirrored: still a finger, and a frame the simulator
    // would not draw by itself.
    std::vector<uint8_t> frame;
    // Each match replaces the one before, so the last image remains. Only images of the full
    // geometry are taken, because place() is handed a bare pointer with no length beside it.
    for (const Entry& entry : recorder_->since(reader.addedAt))
        if (entry.code == EVENT_IMAGE && entry.reader == reader.name &&
            entry.pixels.size() == size_t(reader.width) * size_t(reader.height))
            frame = entry.pixels;
    if (frame.empty()) {
        skip("sim.image-bytes", "no image of the reader to place");
        return;
    }
    // Reverses each row in place. With a width of 4, row 1 covers bytes 4 to 7, and 1 2 3 4 there
    // becomes 4 3 2 1. The row number is widened first, so that the offset is computed as a long.
    for (int32_t y = 0; y < reader.height; ++y)
        std::reverse(frame.begin() + long(y) * reader.width, frame.begin() + long(y + 1) * reader.width);
    const size_t from = recorder_->size();
    simulator_->place(device, frame.data());
    std::string problem;
    const std::optional<size_t> image = recorder_->waitFor(
        from, [&](const Entry& e) { return e.reader == reader.name && e.code == EVENT_IMAGE; }, deadline());
    if (!image) {
        problem = "expected EVENT_IMAGE for the placed frame, saw none";
    } else {
        const Entry entry = recorder_->at(*image);
        if (entry.pixels != frame) {
            size_t differ = 0;
            // Compares only as far as both go; a difference in length shows in the two sizes
            // instead. If 100 bytes were placed and the first 90 came back unchanged, the message
            // says 90 bytes, 0 of them different.
            for (size_t i = 0; i < frame.size() && i < entry.pixels.size(); ++i) differ += entry.pixels[i] != frame[i];
            problem = "expected the " + std::to_string(frame.size()) + " bytes placed, saw " +
                      std::to_string(entry.pixels.size()) + " bytes, " + std::to_string(differ) + " of them different";
        }
    }
    // The finger is lifted whatever was found, and the removal is awaited so that it does not turn
    // up among the next check's events. Whether it came has no influence on this verdict.
    simulator_->lift(device);
    recorder_->waitFor(
        from, [&](const Entry& e) { return e.reader == reader.name && e.code == EVENT_FINGER_REMOVED; }, deadline());
    verdict("sim.image-bytes", problem);
}

}  // namespace olm::check::detail
