// The checks of readers: their arrival, names, look-up, texts and geometry, a
// second reader beside the first, and a reader's removal.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "ConformanceRun.h"

namespace olm::check::detail {

// Fills in the reader's name and the index of its arrival in the log. A failure is always reported
// under check, whereas a pass is reported only on request, so that a caller with more to verify
// can give the verdict itself.
bool Run::acquireReader(Reader& reader, const char* check, bool reportPass) {
    std::set<std::string> known;
    // known keeps all names ever announced, while present holds those still there. If A is added
    // at 0, the latest start is at 2 and A is added again at 3, present maps A to 3. A removal at
    // 4 empties present but leaves A in known.
    std::map<std::string, size_t> present;  // announced since the latest start, not removed
    const std::vector<Entry> log = recorder_->since(0);
    for (size_t i = 0; i < log.size(); ++i) {
        const Entry& entry = log[i];
        if (entry.code == EVENT_READER_ADDED) {
            known.insert(entry.reader);
            if (i >= lastStart_) present[entry.reader] = i;
        } else if (entry.code == EVENT_READER_REMOVED) {
            present.erase(entry.reader);
        }
    }
    // A reader attached before the run began is taken as it is.
    if (!present.empty() && simulatedPerson_ == nullptr) {
        // With several readers present, the first in the order of names is taken, not the first to
        // arrive.
        reader.name = present.begin()->first;
        reader.addedAt = present.begin()->second;
        if (reportPass) pass(check);
        return true;
    }
    // Only a name never announced before ends the wait, so a known reader coming back is not taken
    // for the new one. The size of the log is read before anyone is asked, and an arrival during
    // the request still counts.
    const std::optional<size_t> added = askAndWait(prompt(Action::Attach), recorder_->size(), [&](const Entry& e) {
        return e.code == EVENT_READER_ADDED && known.count(e.reader) == 0;
    });
    if (!added) {
        fail(check, "expected EVENT_READER_ADDED within " + std::to_string(options_.timeoutMs) + " ms, saw none");
        return false;
    }
    reader.name = recorder_->at(*added).reader;
    reader.addedAt = *added;
    person_->readerArrived(reader.name);
    if (reportPass) pass(check);
    return true;
}

// Gives four verdicts, each reached whatever the earlier ones said. The reader's width and height
// are set when a usable size was seen and otherwise keep their values.
void Run::checkReader(Reader& reader) {
    const std::string& name = reader.name;
    std::string problem;
    // What follows the module's name, or nothing when the name does not begin with it: "Abc " and
    // "Abc R1" give "R1". Both a missing prefix and an empty remainder thus end in the same
    // message.
    const std::string rest =
        name.compare(0, moduleName_.size(), moduleName_) == 0 ? name.substr(moduleName_.size()) : "";
    if (name.size() > MAX_FULL_NAME)
        problem = "expected at most 29 characters, saw " + std::to_string(name.size()) + " in \"" + name + "\"";
    else if (rest.empty())
        problem = "expected the module's name \"" + moduleName_ + "\" and a reader name, saw \"" + name + "\"";
    else if (rest.find(' ') != std::string::npos)
        problem = "expected a reader name without blanks after \"" + moduleName_ + "\", saw \"" + rest + "\"";
    // The test holds whether char is signed or not: the byte 0xE9 is -23 or 233, outside the range
    // either way. The cast makes the message say 233 in both cases.
    for (char c : name)
        if (problem.empty() && (c < 0x20 || c > 0x7E))
            problem = "expected printable ASCII, saw a byte " + std::to_string(int(uint8_t(c)));
    verdict("reader.name", problem);

    // Found by what follows the first blank, whatever precedes it; not found
    // without a blank, with nothing after it, or with anything more.
    const size_t blank = name.find(' ');
    // A name without a blank is used whole. In the table below, blank + 1 then wraps to 0 and the
    // prefix entry becomes the empty text.
    const std::string readerName = blank == std::string::npos ? name : name.substr(blank + 1);
    // CAPTURE_NOT_SUPPORTED stands for a reader that was found. For "Abc R1", the texts "Abc R1"
    // and "x R1" are to be found, and "R1", "Abc ", "Abc R10" and the empty text are not.
    const std::vector<std::pair<std::string, int32_t>> lookups = {
        {name, CAPTURE_NOT_SUPPORTED},          {"x " + readerName, CAPTURE_NOT_SUPPORTED},
        {readerName, CAPTURE_READER_NOT_FOUND}, {name.substr(0, blank + 1), CAPTURE_READER_NOT_FOUND},
        {name + "0", CAPTURE_READER_NOT_FOUND}, {"", CAPTURE_READER_NOT_FOUND},
    };
    problem.clear();
    for (const auto& lookup : lookups) {
        const int32_t code = reservedA(lookup.first);
        if (code != lookup.second) {
            problem = "expected reservedA(\"" + lookup.first + "\") to answer " + codeText(lookup.second) + ", saw " +
                      codeText(code);
            break;
        }
    }
    if (problem.empty()) {
        // Set before into, which publishes it for the watch on calls that never return; the
        // recorder also copies it into events delivered during the call.
        tCurrentCall = "reservedB";
        const int32_t code = into([&] { return module_->reservedB(name.c_str(), 1); });
        if (code != CAPTURE_NOT_SUPPORTED)
            problem = "expected reservedB to answer " + codeText(CAPTURE_NOT_SUPPORTED) + ", saw " + codeText(code);
    }
    verdict("reader.lookup", problem);

    ReaderInfo info{};
    tCurrentCall = "getReaderInfo";
    const int32_t infoCode = into([&] { return module_->getReaderInfo(name.c_str(), &info); });
    problem.clear();
    if (infoCode != CAPTURE_OK) {
        problem = "expected " + codeText(CAPTURE_OK) + ", saw " + codeText(infoCode);
    } else {
        // The order has to match INFO_FIELD_NAMES and INFO_FIELD_SIZES, which are read with the
        // same index.
        const char* texts[5] = {info.name, info.description, info.vendor, info.model, info.serial};
        for (int i = 0; i < 5 && problem.empty(); ++i) {
            const std::string field = INFO_FIELD_NAMES[i];
            if (texts[i] == nullptr) {
                problem = "expected a text in " + field + ", saw a null pointer";
                continue;
            }
            // Reading stops at the field's size, and a length equal to it means no terminator was
            // met. A field of size 8 may hold 7 characters at most.
            const size_t length = strnlen(texts[i], INFO_FIELD_SIZES[i]);
            if (length == INFO_FIELD_SIZES[i]) {
                problem = "expected " + field + " terminated within " + std::to_string(INFO_FIELD_SIZES[i]) +
                          " bytes, saw no terminator";
                continue;
            }
            for (size_t c = 0; c < length && problem.empty(); ++c)
                if (texts[i][c] < 0x20 || texts[i][c] > 0x7E)
                    problem = "expected printable ASCII in " + field + ", saw a byte " +
                              std::to_string(int(uint8_t(texts[i][c])));
        }
        // Compared last, because only an empty problem shows that info.name is neither null nor
        // unterminated.
        if (problem.empty() && name != info.name)
            problem = "expected name \"" + name + "\", saw \"" + std::string(info.name) + "\"";
    }
    verdict("reader.info", problem);

    // The answer at arrival, then until the device opens: only
    // CAPTURE_NOT_STARTED, then the size for good.
    problem.clear();
    // Recorded by the recorder while it handled the arrival event. When nothing was recorded, only
    // the polling below decides.
    const std::optional<int32_t> atArrival = recorder_->sizeAtArrival(name);
    if (atArrival && *atArrival != CAPTURE_OK && *atArrival != CAPTURE_NOT_STARTED)
        problem = "expected " + codeText(CAPTURE_NOT_STARTED) + " or the size at arrival, saw " + codeText(*atArrival);
    const Clock::time_point end = deadline();
    int32_t code = CAPTURE_NOT_STARTED;
    int32_t width = 0, height = 0;
    // Asks at least once, even past the deadline, then every 20 ms until the answer is something
    // other than CAPTURE_NOT_STARTED. A wrong answer at arrival skips the loop and leaves code as
    // it was initialised.
    while (problem.empty()) {
        code = imageSize(name, width, height);
        if (code != CAPTURE_NOT_STARTED || Clock::now() >= end) break;
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (problem.empty()) {
        if (code == CAPTURE_NOT_STARTED)
            problem = "expected the device to open within " + std::to_string(options_.timeoutMs) +
                      " ms, saw CAPTURE_NOT_STARTED throughout";
        else if (code != CAPTURE_OK)
            problem = "expected " + codeText(CAPTURE_OK) + " once the device is open, saw " + codeText(code);
        else if (width <= 0 || height <= 0 || int64_t(width) * height > MAX_PIXELS)
            problem = "expected a positive size, saw " + std::to_string(width) + " x " + std::to_string(height);
    }
    if (problem.empty()) {
        int32_t again = 0, againHeight = 0;
        const int32_t second = imageSize(name, again, againHeight);
        if (second != CAPTURE_OK || again != width || againHeight != height)
            problem = "expected the same size on every call once the device is open, saw " + codeText(second) + " " +
                      std::to_string(again) + " x " + std::to_string(againHeight);
    }
    verdict("reader.image-size", problem);
    // A usable size is kept even when the verdict failed, because later checks size their buffers
    // by it. If the second call disagreed with the first, the first call's size is the one stored.
    if (problem.empty()) {
        reader.width = width;
        reader.height = height;
    } else if (code == CAPTURE_OK && width > 0 && height > 0 && int64_t(width) * height <= MAX_PIXELS) {
        reader.width = width;
        reader.height = height;
    }
}

// True says that the second reader arrived, even if the verdict failed; false means that none
// came. Each step runs only while no problem has been found, so the verdict names the earliest
// step that went wrong.
bool Run::checkTwoDevices(Reader& first, Reader& second) {
    if (!acquireReader(second, "sim.two-devices", false)) return false;
    std::string problem;
    if (second.name == first.name)
        problem = "expected a name of its own for the second reader, saw \"" + first.name + "\" again";
    int32_t width = 0, height = 0;
    const Clock::time_point end = deadline();
    while (problem.empty() && imageSize(second.name, width, height) == CAPTURE_NOT_STARTED && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(20));
    // Stored before they are judged, so both are 0 if the device never opened and the calls left
    // them alone.
    second.width = width;
    second.height = height;
    if (problem.empty() && (width <= 0 || height <= 0))
        problem = "expected the second reader's device to open, saw no size";
    if (problem.empty() && reservedA(first.name) != CAPTURE_NOT_SUPPORTED)
        problem = "expected the first reader still found beside the second, saw it gone";
    if (problem.empty() && startCapture(second.name) != CAPTURE_OK)
        problem = "expected startCapture on the second reader to succeed";
    if (problem.empty()) {
        // Limits the search to events from this placement and lift, as the first reader has older
        // events in the log. If several strays are found, the last one is named.
        const size_t from = recorder_->size();
        placeForEvents(second, problem);
        if (problem.empty()) liftForEvents(second, problem);
        if (problem.empty())
            for (const Entry& entry : recorder_->since(from))
                if (entry.reader == first.name)
                    problem = "expected the second reader's finger to raise nothing on the first, saw " +
                              eventName(entry.code) + " on it";
    }
    verdict("sim.two-devices", problem);
    return true;
}

// Gives a verdict or a skip for all three removal checks on each path. other may be null, and the
// last check is then skipped.
void Run::checkRemoval(Reader& reader, Reader* other) {
    // The texts of this reader (the module's restart made it anew), to be
    // read again while its removal is handled.
    ReaderInfo lent{};
    tCurrentCall = "getReaderInfo";
    // Has to come before the detach request, since the recorder compares the texts while it
    // handles the removal. They are lent only after a successful call, as a failed one gives
    // nothing to compare.
    if (into([&] { return module_->getReaderInfo(reader.name.c_str(), &lent); }) == CAPTURE_OK)
        recorder_->lend(reader.name, lent);
    const size_t from = recorder_->size();
    const std::optional<size_t> removed = askAndWait(prompt(Action::Detach, reader.name), from, [&](const Entry& e) {
        return e.code == EVENT_READER_REMOVED && e.reader == reader.name;
    });
    if (!removed) {
        fail("removal.event", "expected EVENT_READER_REMOVED for \"" + reader.name + "\" within " +
                                  std::to_string(options_.timeoutMs) + " ms, saw none");
        skip("removal.names-gone", "the reader was not removed");
        skip("removal.others-unaffected", "the reader was not removed");
        return;
    }
    // Ready by now, because record compares the texts before it logs the event that ended the
    // wait. No result and an empty one both pass; any other text is the name of the field that
    // changed.
    const std::optional<std::string> texts = recorder_->textsAtRemoval(reader.name);
    verdict("removal.event", !texts || texts->empty() ? ""
                                                      : "expected the " + *texts +
                                                            " text lent by getReaderInfo to read the same while "
                                                            "EVENT_READER_REMOVED is handled, saw it changed");

    std::string problem;
    const int32_t found = reservedA(reader.name);
    ReaderInfo info{};
    tCurrentCall = "getReaderInfo";
    const int32_t infoCode = into([&] { return module_->getReaderInfo(reader.name.c_str(), &info); });
    // Both look-ups must fail to find the name. The message shows the first one's code if that was
    // wrong, otherwise the second's.
    if (found != CAPTURE_READER_NOT_FOUND || infoCode != CAPTURE_READER_NOT_FOUND)
        problem = "expected " + codeText(CAPTURE_READER_NOT_FOUND) + " for the removed name, saw " +
                  codeText(found != CAPTURE_READER_NOT_FOUND ? found : infoCode);
    verdict("removal.names-gone", problem);

    if (other == nullptr) {
        skip("removal.others-unaffected", simulator_ ? "there was no second reader" : noSimulator_);
        return;
    }
    problem.clear();
    if (reservedA(other->name) != CAPTURE_NOT_SUPPORTED) {
        problem = "expected \"" + other->name + "\" still found, saw it gone";
    } else {
        // The answer is not judged here; the placement and the lift decide whether the other
        // reader still works.
        startCapture(other->name);
        placeForEvents(*other, problem);
        if (problem.empty()) liftForEvents(*other, problem);
    }
    verdict("removal.others-unaffected", problem);
}

}  // namespace olm::check::detail
