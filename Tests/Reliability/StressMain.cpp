// olm-stress: a host process that drives plug-ins as hard as it can for a
// set time and checks, not only survives, what they do.
//
//   olm-stress [--brand suprema|futronic|nitgen|secugen|all] [--seconds N]
//              [--seed S] [--host-threads N] [--bound-ms N]
//   olm-stress --soak --brand B --seconds N
//   olm-stress --stop-race N [--brand B]
//
// For each plug-in (all four at once, in one process, with "all"): a device
// thread attaches and detaches the brand's simulated devices, places and
// lifts fingers (each frame distinct per device) and injects transient
// vendor failures; host threads call every name-taking operation with the
// names of readers that are there, arriving or leaving, and with bad names
// and null records; the main thread stops and starts the module again and
// again; and every callback, of every kind, tries to stop and start the
// module from inside. Checked throughout:
//   - every EVENT_READER_ADDED is followed by exactly one EVENT_READER_REMOVED
//     for that name, or by the module's stop; no event after stop returned;
//   - finger events pair up per reader, whatever the host does: placed and
//     removed alternate, beginning with placed;
//   - every image (EVENT_IMAGE or getImage) is byte-equal to a frame placed on
//     the device of that very reader, in that device's geometry;
//   - no getImage outlives its reader or its module's stop;
//   - every result is one the operation may give, and no call blocks past
//     its time-out plus a bound (an unlimited getImage: past the removal of
//     its reader or the module's stop);
//   - now and then everything pauses, and every attached device must have
//     exactly one reader, and a finger placed on each must reach the host.
// It prints its figures and exits 0 when nothing was found, 1 otherwise, 3
// when a call blocked (after reporting it).
//
// --soak runs one plug-in capturing steadily (two readers, fingers placed and
// lifted, images by event and by getImage) and no churn, for soak.sh.
// --stop-race N stops the module N times while a reader arrives (below).
#include <olm/CaptureHost.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "ReliabilitySupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using olm::host::EventKind;
using olmrel::Brand;
using olmrel::BrandId;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
    std::string brand = "all";
    int seconds = 20;
    uint64_t seed = 0;
    int hostThreads = 4;
    int boundMs = 20000;
    bool soak = false;
    int stopRace = 0;  // iterations of --stop-race; 0: the ordinary run
};

// Figures of one run, updated by every thread.
struct Figures {
    std::atomic<uint64_t> moduleCycles{0}, attaches{0}, detaches{0}, placements{0}, lifts{0};
    std::atomic<uint64_t> calls{0}, badInputs{0}, faults{0}, events{0};
    std::atomic<uint64_t> imagesByEvent{0}, imagesByGetImage{0}, refusedInCallback{0};
    std::atomic<uint64_t> quiescentChecks{0}, readersVerified{0}, lost{0}, violations{0};
    std::atomic<uint64_t> replugs{0}, resized{0}, unlistedReplugs{0};
};

// The operations host threads call.
enum Op {
    START_CAPTURE,
    STOP_CAPTURE,
    GET_IMAGE_TIMED,
    GET_IMAGE_UNLIMITED,
    GET_READER_INFO,
    GET_IMAGE_SIZE,
    RESERVED_A,
    RESERVED_B,
    OP_COUNT
};
const char* const kOpNames[OP_COUNT] = {"startCapture",  "stopCapture",  "getImage(timed)", "getImage(unlimited)",
                                        "getReaderInfo", "getImageSize", "reservedA",       "reservedB"};

// Vendor operations whose failure the plug-ins ride out without a restart:
// a missed or empty frame, a lost placement image, a failed device listing
// (the watch loop pauses and tries again).
std::vector<std::string> transientOperations(BrandId brand) {
    switch (brand) {
        case BrandId::Suprema: return {"grabImage", "copyImage", "frameDone", "abortCapture", "deviceCount"};
        case BrandId::Futronic: return {"ftrScanGetImage2", "ftrScanGetInterfaces"};
        case BrandId::Nitgen: return {"NBioAPI_CheckFinger", "NBioAPI_Capture", "NBioAPI_EnumerateDeviceEx"};
        case BrandId::Secugen: return {"op12", "op5"};
    }
    return {};
}

// Names that no reader of any brand has: no blank, a trailing blank, nothing
// after the blank, bytes above 127, longer than any reader's name.
std::vector<std::string> badNames(const Brand& brand) {
    const std::string first = brand.readerName(0);
    const std::string suffix = first.substr(first.find(' ') + 1);
    return {"",
            " ",
            suffix,
            first + " ",
            brand.moduleName,
            std::string(brand.moduleName) + suffix + "\xff",
            std::string(brand.moduleName) + "\xc3\xa9" + suffix,
            first + std::string(300, '7'),
            std::string(brand.moduleName) + " " + suffix};
}

// One plug-in under stress. Thread affinity: run() on the main thread (or
// one thread per brand with --brand all), which starts and joins the
// others; onEvent() on the plug-in's threads.
class Stress {
public:
    Stress(const Brand& brand, const Options& options, Figures& figures)
        : brand_(brand),
          options_(options),
          figures_(figures) {
        sim_ = std::make_unique<olm::host::Simulator>(olmrel::pluginPath(brand.simulatorFile));
        sim_->reset();
        plugin_ = std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile));
        for (size_t d = 0; d < brand.devices.size(); ++d) {
            Device device;
            device.id = brand.devices[d];
            // Two geometries, so that an image in the wrong reader shows; each
            // device is plugged back in at the other one now and then.
            for (int other = 0; other < 2; ++other) {
                const bool large = (d + size_t(other)) % 2 == 0;
                device.width = large ? brand.defaultWidth : brand.defaultWidth - 40;
                device.height = large ? brand.defaultHeight : brand.defaultHeight - 48;
                device.frames.clear();
                for (uint32_t k = 0; k < 12; ++k) {
                    device.frames.push_back(
                        olmrel::fingerFrame(device.width, device.height, uint32_t(d * 13 + k + 100 * other), k));
                    catalog_[olmrel::frameHash(device.frames.back())] = {int(d), true, device.width, device.height};
                }
                device.flat = olmrel::flatFrame(device.width, device.height, uint8_t(180 + d + 10 * other));
                catalog_[olmrel::frameHash(device.flat)] = {int(d), false, device.width, device.height};
                knownSizes_.insert({device.width, device.height});
                device.swapSize();
            }
            devices_.push_back(std::move(device));
        }
        bufferSize_ = size_t(brand.defaultWidth) * size_t(brand.defaultHeight);
        for (size_t d = 0; d < devices_.size(); ++d) validNames_.push_back(nameOfDevice(d));
        if (brand.id == BrandId::Suprema) {
            validNames_.clear();
            for (size_t p = 0; p <= devices_.size(); ++p)
                validNames_.push_back(std::string(brand.moduleName) + "Biomini_" + std::to_string(p));
        }
        knownNames_.insert(validNames_.begin(), validNames_.end());
        badNames_ = badNames(brand);
        // Another brand's reader names are no names of ours.
        for (const Brand& other : olmrel::brands())
            if (other.id != brand.id) badNames_.push_back(other.readerName(0));
    }

    ~Stress() {
        plugin_.reset();
        sim_->reset();
    }

    void run();
    void soak();

private:
    struct Device {
        std::string id;
        int width = 0;
        int height = 0;
        bool attached = false;  // device thread only, and quiescent checks
        bool fingerOn = false;
        // Set once the device may be plugged in again: at once where the
        // plug-in copes with a device plugged back in before it noticed the
        // unplugging (replugAtWill_), otherwise once the plug-in has let go of
        // the device's last reader (its removal was reported, or the module
        // stopped).
        std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(true);
        // The geometry the device is attached at, and its frames in it; then
        // the other geometry and its frames. Device thread only, and the
        // quiescent checks and the soak while it is parked or absent.
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> flat;
        int otherWidth = 0;
        int otherHeight = 0;
        std::vector<std::vector<uint8_t>> otherFrames;
        std::vector<uint8_t> otherFlat;
        void swapSize() {
            std::swap(width, otherWidth);
            std::swap(height, otherHeight);
            frames.swap(otherFrames);
            flat.swap(otherFlat);
        }
    };
    struct Placed {
        int device;
        bool finger;        // the detector is meant to find a finger in it
        int width, height;  // the geometry it was made in
    };
    // One image that reached the host.
    struct Image {
        uint64_t startSeq, endSeq;  // equal for EVENT_IMAGE
        std::string reader;
        uint64_t hash;
        int width, height;
    };
    // One reader-added or reader-removed event.
    struct Presence {
        uint64_t seq;
        bool added;
        std::string reader;
        int device;  // added: the device the reader serves (-1 unknown)
    };
    struct NameState {
        bool present = false;
        bool fingerPlaced = false;  // the last finger event was a placement
    };
    // A host call in progress, watched for blocking.
    struct Slot {
        std::atomic<int64_t> startMs{0};  // 0: idle
        std::atomic<int> timeoutMs{0};    // -1: unlimited
        std::atomic<bool> parked{false};
        std::mutex mutex;
        std::string what;  // guarded by mutex
    };

    std::string nameOfDevice(size_t d) const { return brand_.readerName(d); }
    int deviceOfId(const std::string& id) const {
        for (size_t d = 0; d < devices_.size(); ++d)
            if (devices_[d].id == id) return int(d);
        return -1;
    }
    // The device a just-announced reader serves. Called inside its
    // EVENT_READER_ADDED, when the reader cannot be destroyed under us.
    int deviceOfNewReader(const std::string& reader) {
        if (brand_.id != BrandId::Suprema) {
            for (size_t d = 0; d < devices_.size(); ++d)
                if (nameOfDevice(d) == reader) return int(d);
            return -1;
        }
        ReaderInfo info{};
        if (plugin_->module().getReaderInfo(reader.c_str(), &info) != CAPTURE_OK || info.serial == nullptr) return -1;
        const std::string serial(info.serial, strnlen(info.serial, 127));
        return serial.rfind("SIM-", 0) == 0 ? deviceOfId(serial.substr(4)) : -1;
    }

    void violation(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Whether the removal of a reader of that name was reported after seq.
    bool removedSince(const std::string& reader, uint64_t seq) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const Presence& p : presence_)
            if (!p.added && p.reader == reader && p.seq > seq) return true;
        return false;
    }
    // Device thread: plugs the device out and in again after gapMs, at the
    // other geometry when resize, with the listing failing meanwhile when
    // unlisted.
    void replug(Device& device, int gapMs, bool resize, bool unlisted);
    uint64_t nextSeq() { return seq_.fetch_add(1) + 1; }
    void onEvent(const olm::host::Event& event);
    void startModule();
    void stopModule();
    void checkEpoch();
    void hostThread(int index);
    void deviceThread();
    void watchdog();
    void pauseAll();
    void resumeAll();
    void quiescentCheck();
    bool delivered(const std::string& reader, uint64_t hash, uint64_t afterSeq, std::chrono::milliseconds timeout);
    void waitForGrabs(int count);
    int32_t call(Op op, const std::string* name, std::mt19937_64& rng, Slot& slot);

    const Brand& brand_;
    // Every plug-in copes with a device plugged back in before it noticed
    // the unplugging: Suprema hears of every removal from its library; the
    // others keep the reader, which reopens its device once its grabs have
    // failed for a while (and is replaced when the device came back at
    // another geometry).
    const bool replugAtWill_ = true;
    const Options& options_;
    Figures& figures_;
    std::unique_ptr<olm::host::Simulator> sim_;
    std::unique_ptr<olm::host::Plugin> plugin_;
    std::vector<Device> devices_;
    std::map<uint64_t, Placed> catalog_;        // fixed after construction
    std::set<std::pair<int, int>> knownSizes_;  // every device geometry; fixed after construction
    size_t bufferSize_ = 0;
    std::vector<std::string> validNames_, badNames_;
    std::set<std::string> knownNames_;  // the valid names; fixed after construction

    std::atomic<uint64_t> seq_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> paused_{false};
    // Set once the module's stop has returned, cleared before its start.
    std::atomic<bool> moduleStopped_{true};
    std::atomic<int64_t> lastStopMs_{0};

    // Guards the epoch's records, the name states and removal times; its
    // condition is notified whenever an image is recorded.
    std::mutex logMutex_;
    std::condition_variable logChanged_;
    std::vector<Image> images_;
    std::vector<Presence> presence_;
    std::map<std::string, NameState> names_;
    std::map<std::string, int64_t> removedMs_;
    std::map<std::string, int> boundDevice_;  // current reader name -> device

    std::vector<std::unique_ptr<Slot>> slots_;  // host threads, then the device thread, then the main thread
    std::mutex printMutex_;                     // one report line at a time
    uint64_t reported_ = 0;                     // guarded by printMutex_
};

void Stress::violation(const char* format, ...) {
    figures_.violations.fetch_add(1);
    std::lock_guard<std::mutex> lock(printMutex_);
    if (++reported_ > 40) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "olm-stress %s: VIOLATION: %s\n", brand_.word, text);
}

void Stress::onEvent(const olm::host::Event& event) {
    figures_.events.fetch_add(1);
    if (moduleStopped_.load())
        violation("event %d for \"%s\" after the module's stop returned", int(event.kind), event.reader.c_str());
    const bool knownName = knownNames_.count(event.reader) != 0;
    if (!knownName) violation("event %d for a name no reader may have: \"%s\"", int(event.kind), event.reader.c_str());
    const int newDevice = event.kind == EventKind::ReaderAdded ? deviceOfNewReader(event.reader) : -1;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        const uint64_t seq = nextSeq();
        NameState& state = names_[event.reader];
        switch (event.kind) {
            case EventKind::ReaderAdded:
                if (state.present) violation("\"%s\" added again before it was removed", event.reader.c_str());
                // A reader may capture in the moment before it is announced:
                // a placement it raised then stays open.
                state.present = true;
                presence_.push_back({seq, true, event.reader, newDevice});
                boundDevice_[event.reader] = newDevice;
                break;
            case EventKind::ReaderRemoved:
                if (!state.present) violation("\"%s\" removed but not added", event.reader.c_str());
                state = NameState{};
                presence_.push_back({seq, false, event.reader, -1});
                removedMs_[event.reader] = nowMs();
                for (size_t d = 0; d < devices_.size(); ++d)
                    if (brand_.id != BrandId::Suprema && nameOfDevice(d) == event.reader)
                        devices_[d].released->store(true);
                boundDevice_.erase(event.reader);
                break;
            case EventKind::FingerPlaced:
            case EventKind::FingerRemoved: {
                const bool placed = event.kind == EventKind::FingerPlaced;
                if (placed && state.fingerPlaced)
                    violation("\"%s\": finger-placed twice in a row", event.reader.c_str());
                if (!placed && !state.fingerPlaced)
                    violation("\"%s\": finger-removed with no finger-placed before it", event.reader.c_str());
                state.fingerPlaced = placed;
                break;
            }
            case EventKind::Image:
                figures_.imagesByEvent.fetch_add(1);
                images_.push_back({seq, seq, event.reader, olmrel::frameHash(event.image.pixels), event.image.width,
                                   event.image.height});
                break;
        }
    }
    if (event.kind == EventKind::Image) logChanged_.notify_all();

    // From inside any event the module must refuse to stop or start.
    thread_local std::mt19937 rng(std::random_device{}());
    if (rng() % 8 == 0) {
        CaptureModule& module = plugin_->module();
        // Also while the host's own stop runs.
        const int32_t stopped = module.stop();
        if (stopped != CAPTURE_WRONG_THREAD) violation("stop inside event %d returned %d", int(event.kind), stopped);
        const int32_t started = module.start(nullptr);
        if (started != CAPTURE_ALREADY_STARTED && started != CAPTURE_WRONG_THREAD)
            violation("start inside event %d returned %d", int(event.kind), started);
        figures_.refusedInCallback.fetch_add(2);
    }
}

void Stress::startModule() {
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        images_.clear();
        presence_.clear();
        names_.clear();
        boundDevice_.clear();
    }
    moduleStopped_.store(false);
    plugin_->start([this](const olm::host::Event& event) { onEvent(event); });
    figures_.moduleCycles.fetch_add(1);
}

void Stress::stopModule() {
    Slot& slot = *slots_.back();
    slot.timeoutMs.store(0);
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.what = "module stop";
    }
    slot.startMs.store(nowMs());
    const int32_t result = plugin_->module().stop();
    moduleStopped_.store(true);
    lastStopMs_.store(nowMs());
    for (Device& device : devices_) device.released->store(true);
    slot.startMs.store(0);
    if (result != CAPTURE_OK) violation("module stop returned %d", result);
    plugin_->stop();  // the module is stopped already: releases the handler
    // Every host call that reached a reader has returned by now; wait for
    // the calls that were on their way in, then check the epoch.
    for (size_t i = 0; i + 2 < slots_.size(); ++i) {
        const int64_t deadline = nowMs() + options_.boundMs;
        while (slots_[i]->startMs.load() != 0 && slots_[i]->startMs.load() < lastStopMs_.load() && nowMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    checkEpoch();
}

// The images and waits of one module run, against the presence events.
void Stress::checkEpoch() {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const Image& image : images_) {
        auto placed = catalog_.find(image.hash);
        if (placed == catalog_.end()) {
            violation("\"%s\" delivered an image (%dx%d) that was never placed", image.reader.c_str(), image.width,
                      image.height);
            continue;
        }
        const Device& device = devices_[size_t(placed->second.device)];
        if (!placed->second.finger) violation("\"%s\" delivered a frame without a finger", image.reader.c_str());
        if (image.width != placed->second.width || image.height != placed->second.height)
            violation("\"%s\" delivered %dx%d for a frame placed on device %s at %dx%d", image.reader.c_str(),
                      image.width, image.height, device.id.c_str(), placed->second.width, placed->second.height);
        // The readers that had this name while the image was on its way,
        // and the next one (a reader may capture just before it is announced).
        std::vector<const Presence*> bindings;
        for (const Presence& p : presence_)
            if (p.added && p.reader == image.reader) bindings.push_back(&p);
        bool matches = false;
        for (size_t i = 0; i < bindings.size() && !matches; ++i) {
            const uint64_t from = bindings[i]->seq;
            const uint64_t to = i + 1 < bindings.size() ? bindings[i + 1]->seq : UINT64_MAX;
            const bool during = from <= image.endSeq && to > image.startSeq;
            const bool next = from > image.endSeq && (i == 0 || bindings[i - 1]->seq <= image.endSeq);
            if ((during || next) && bindings[i]->device == placed->second.device) matches = true;
        }
        if (!matches)
            violation("\"%s\" delivered a frame placed on device %s, which it does not serve", image.reader.c_str(),
                      device.id.c_str());
    }
}

int32_t Stress::call(Op op, const std::string* name, std::mt19937_64& rng, Slot& slot) {
    CaptureModule& module = plugin_->module();
    const char* text = name != nullptr ? name->c_str() : nullptr;
    const bool valid = name != nullptr && knownNames_.count(*name) != 0;
    int timeout = 0;
    if (op == GET_IMAGE_TIMED) timeout = int(rng() % 400) + 1;
    if (op == GET_IMAGE_UNLIMITED) timeout = rng() % 2 ? 0 : -1 - int(rng() % 1000);
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.what = std::string(kOpNames[op]) + " \"" + (text != nullptr ? text : "(null)") + "\"";
    }
    slot.timeoutMs.store(op == GET_IMAGE_UNLIMITED ? -1 : timeout);
    slot.startMs.store(nowMs());
    figures_.calls.fetch_add(1);
    int32_t result = CAPTURE_ERROR;
    bool nullInput = false;  // a null record or pointer: CAPTURE_ERROR is a fair answer
    switch (op) {
        case START_CAPTURE: result = module.startCapture(text); break;
        case STOP_CAPTURE: result = module.stopCapture(text); break;
        case GET_IMAGE_TIMED:
        case GET_IMAGE_UNLIMITED: {
            // Half the time sized as a host does, by asking first. A reader
            // never hands out more than it said, unless the name went to a
            // new reader in between (its removal was reported).
            int32_t toldWidth = 0, toldHeight = 0;
            const uint64_t askedSeq = nextSeq();
            const bool told = rng() % 2 == 0 && module.getImageSize(text, &toldWidth, &toldHeight) == CAPTURE_OK;
            std::vector<uint8_t> buffer(bufferSize_ + 64, 0xA5);
            ImageRecord record{};
            record.hostValueA = 7;  // the plug-in copies its own value over it
            record.reserved = 99;
            record.pixels = buffer.data();
            const bool nullRecord = rng() % 40 == 0;
            nullInput = nullRecord;
            if (nullRecord) figures_.badInputs.fetch_add(1);
            const uint64_t startSeq = nextSeq();
            result = module.getImage(text, timeout, nullRecord ? nullptr : &record);
            const uint64_t endSeq = nextSeq();
            if (nullRecord) break;
            if (result == CAPTURE_OK) {
                figures_.imagesByGetImage.fetch_add(1);
                if (record.pixels != buffer.data()) violation("getImage moved the caller's pixels pointer");
                if (record.size != record.width * record.height || record.size <= 0 ||
                    size_t(record.size) > bufferSize_)
                    violation("getImage \"%s\": size %d for %dx%d", text, record.size, record.width, record.height);
                else if (buffer[size_t(record.size)] != 0xA5)
                    violation("getImage \"%s\" wrote past the image", text);
                if (told && (record.width != toldWidth || record.height != toldHeight) &&
                    !removedSince(*name, askedSeq))
                    violation("getImage \"%s\" gave %dx%d after getImageSize said %dx%d", text, record.width,
                              record.height, toldWidth, toldHeight);
                if (record.channels != 1 || record.attributeA != 1 || record.attributeB != 1 ||
                    record.attributeC != 1 || record.reserved != 0)
                    violation("getImage \"%s\": record fields not as promised", text);
                const size_t size = record.size > 0 ? std::min(size_t(record.size), bufferSize_) : 0;
                std::lock_guard<std::mutex> lock(logMutex_);
                images_.push_back(
                    {startSeq, endSeq, *name, olmrel::frameHash(buffer.data(), size), record.width, record.height});
            }
            if (result == CAPTURE_OK) logChanged_.notify_all();
            break;
        }
        case GET_READER_INFO: {
            ReaderInfo info{};
            const bool nullRecord = rng() % 40 == 0;
            nullInput = nullRecord;
            if (nullRecord) figures_.badInputs.fetch_add(1);
            result = module.getReaderInfo(text, nullRecord ? nullptr : &info);
            // The texts are the reader's and may go with it at any moment:
            // only the quiescent check reads them.
            if (result == CAPTURE_OK && !nullRecord &&
                (info.name == nullptr || info.vendor == nullptr || info.serial == nullptr))
                violation("getReaderInfo \"%s\" left a text null", text);
            if (nullRecord && result == CAPTURE_OK) violation("getReaderInfo with a null record succeeded");
            break;
        }
        case GET_IMAGE_SIZE: {
            int32_t width = -7, height = -7;
            const int nulls = rng() % 40 == 0 ? int(rng() % 3) + 1 : 0;
            nullInput = nulls != 0;
            if (nulls) figures_.badInputs.fetch_add(1);
            result = module.getImageSize(text, nulls & 1 ? nullptr : &width, nulls & 2 ? nullptr : &height);
            if (result == CAPTURE_OK && nulls) violation("getImageSize with null pointers succeeded");
            if (result == CAPTURE_OK) {
                if (knownSizes_.count({width, height}) == 0)
                    violation("getImageSize \"%s\" gave %dx%d", text, width, height);
            }
            break;
        }
        case RESERVED_A: result = module.reservedA(text, intptr_t(rng())); break;
        case RESERVED_B: result = module.reservedB(text, intptr_t(rng())); break;
        case OP_COUNT: break;
    }
    slot.startMs.store(0);

    // The results each operation may give; a bad name is never found.
    bool allowed = result == CAPTURE_READER_NOT_FOUND;
    if (valid) {
        switch (op) {
            case START_CAPTURE: allowed |= result == CAPTURE_OK || result == CAPTURE_ALREADY_STARTED; break;
            case STOP_CAPTURE: allowed |= result == CAPTURE_OK; break;
            case GET_IMAGE_TIMED:
            case GET_IMAGE_UNLIMITED:
                allowed |= result == CAPTURE_TIMEOUT || result == CAPTURE_NOT_STARTED;
                allowed |= nullInput ? result == CAPTURE_ERROR : result == CAPTURE_OK;
                break;
            case GET_READER_INFO: allowed |= nullInput ? result == CAPTURE_ERROR : result == CAPTURE_OK; break;
            case GET_IMAGE_SIZE:
                allowed |= result == CAPTURE_NOT_STARTED;
                allowed |= nullInput ? result == CAPTURE_ERROR : result == CAPTURE_OK;
                break;
            case RESERVED_A:
            case RESERVED_B: allowed |= result == CAPTURE_NOT_SUPPORTED; break;
            case OP_COUNT: break;
        }
    }
    if (!allowed) violation("%s \"%s\" returned %d", kOpNames[op], text != nullptr ? text : "(null)", result);
    return result;
}

void Stress::hostThread(int index) {
    std::mt19937_64 rng(options_.seed * 1000003u + uint64_t(index) * 7919u + uint64_t(brand_.id));
    Slot& slot = *slots_[size_t(index)];
    while (!finished_.load()) {
        if (paused_.load()) {
            slot.parked.store(true);
            while (paused_.load() && !finished_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            slot.parked.store(false);
            continue;
        }
        const std::string* name = nullptr;
        const unsigned pick = unsigned(rng() % 100);
        if (pick < 85) {
            name = &validNames_[rng() % validNames_.size()];
        } else {
            figures_.badInputs.fetch_add(1);
            if (pick >= 88) name = &badNames_[rng() % badNames_.size()];
        }
        static const Op weights[] = {START_CAPTURE,   START_CAPTURE,   START_CAPTURE,   STOP_CAPTURE,
                                     GET_IMAGE_TIMED, GET_IMAGE_TIMED, GET_IMAGE_TIMED, GET_IMAGE_UNLIMITED,
                                     GET_READER_INFO, GET_IMAGE_SIZE,  GET_IMAGE_SIZE,  RESERVED_A,
                                     RESERVED_B};
        const Op op = weights[rng() % (sizeof weights / sizeof weights[0])];
        call(op, name, rng, slot);
        // A host does other work between calls; this also keeps the
        // sanitizers' cost of a run in bounds.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
}

void Stress::deviceThread() {
    std::mt19937_64 rng(options_.seed * 31u + 17u + uint64_t(brand_.id));
    Slot& slot = *slots_[slots_.size() - 2];
    const std::vector<std::string> transient = transientOperations(brand_.id);
    while (!finished_.load()) {
        if (paused_.load()) {
            slot.parked.store(true);
            while (paused_.load() && !finished_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            slot.parked.store(false);
            continue;
        }
        Device& device = devices_[rng() % devices_.size()];
        const unsigned action = unsigned(rng() % 100);
        if (action == 99) {
            // Unplug everything at once: one watch pass removes them all.
            for (Device& each : devices_) {
                if (!each.attached) continue;
                each.released->store(replugAtWill_);
                sim_->detach(each.id);
                each.attached = false;
                figures_.detaches.fetch_add(1);
            }
        } else if (action >= 96 && device.attached) {
            // Out and back in, at once or after up to three watch passes;
            // or, with the listing failing meanwhile, after up to a while
            // longer than a reader waits before it reopens its device.
            const bool unlisted = action == 98;
            const int longest = unlisted ? std::max(3 * brand_.watchPassMs, 3500) : 3 * brand_.watchPassMs;
            const int gapMs = rng() % 4 == 0 ? 0 : int(rng() % uint64_t(longest + 1));
            replug(device, gapMs, rng() % 2 == 0, unlisted);
        } else if (!device.attached) {
            if (action < 60 && device.released->load()) {
                if (!sim_->attach(device.id, device.width, device.height, 0))
                    violation("simulator refused to attach %s", device.id.c_str());
                device.attached = true;
                device.fingerOn = false;
                figures_.attaches.fetch_add(1);
            }
        } else if (action < 8) {
            device.released->store(replugAtWill_);
            sim_->detach(device.id);
            device.attached = false;
            figures_.detaches.fetch_add(1);
        } else if (action < 60 && !device.fingerOn) {
            const bool flat = rng() % 10 == 0;
            sim_->place(device.id, flat ? device.flat.data() : device.frames[rng() % device.frames.size()].data());
            device.fingerOn = true;
            figures_.placements.fetch_add(1);
        } else if (action < 95 && device.fingerOn) {
            sim_->lift(device.id);
            device.fingerOn = false;
            figures_.lifts.fetch_add(1);
        } else if (!transient.empty()) {
            sim_->fail(transient[rng() % transient.size()], int(rng() % 3) + 1);
            figures_.faults.fetch_add(1);
        }
        // Brands that look for devices every two seconds get a slower
        // churn, so that their readers live long enough to capture.
        const int scale = brand_.watchPassMs >= 1000 ? 5 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds((5 + rng() % 40) * scale));
    }
}

void Stress::replug(Device& device, int gapMs, bool resize, bool unlisted) {
    if (unlisted) sim_->fail(brand_.listOperation, -1);
    device.released->store(replugAtWill_);
    sim_->detach(device.id);
    figures_.detaches.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    if (resize) {
        device.swapSize();
        figures_.resized.fetch_add(1);
    }
    if (!sim_->attach(device.id, device.width, device.height, 0))
        violation("simulator refused to attach %s", device.id.c_str());
    device.fingerOn = false;
    figures_.attaches.fetch_add(1);
    figures_.replugs.fetch_add(1);
    if (unlisted) {
        sim_->fail(brand_.listOperation, 0);
        figures_.unlistedReplugs.fetch_add(1);
    }
}

// Reports any call that outlives its time-out by more than the bound and
// ends the process: a blocked call would hang the run.
void Stress::watchdog() {
    while (!finished_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int64_t now = nowMs();
        for (auto& slot : slots_) {
            const int64_t start = slot->startMs.load();
            if (start == 0) continue;
            std::string what;
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                what = slot->what;
            }
            const int timeout = slot->timeoutMs.load();
            int64_t due = start + timeout + options_.boundMs;
            if (timeout < 0) {
                // Unlimited: due a bound after its module stopped or, for a
                // name we know, its reader was removed, once it had begun.
                int64_t release = lastStopMs_.load() > start ? lastStopMs_.load() : 0;
                {
                    std::lock_guard<std::mutex> lock(logMutex_);
                    for (const auto& removed : removedMs_)
                        if (removed.second > start && what.find("\"" + removed.first + "\"") != std::string::npos)
                            release = release == 0 ? removed.second : std::min(release, removed.second);
                }
                if (release == 0 || start != slot->startMs.load()) continue;
                due = release + options_.boundMs;
            }
            if (now > due && start == slot->startMs.load()) {
                violation("%s blocked for %lld ms", what.c_str(), static_cast<long long>(now - start));
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }
}

void Stress::pauseAll() {
    paused_.store(true);
    const int64_t deadline = nowMs() + options_.boundMs;
    for (size_t i = 0; i + 1 < slots_.size(); ++i) {
        Slot& slot = *slots_[i];
        // Parked, or waiting without limit for an image (a placement or the
        // module's stop ends that).
        while (!slot.parked.load() && !(slot.startMs.load() != 0 && slot.timeoutMs.load() < 0)) {
            if (nowMs() > deadline) {
                violation("a thread did not pause within the bound");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

void Stress::resumeAll() { paused_.store(false); }

bool Stress::delivered(const std::string& reader, uint64_t hash, uint64_t afterSeq, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(logMutex_);
    return logChanged_.wait_for(lock, timeout, [&] {
        for (const Image& image : images_)
            if (image.reader == reader && image.hash == hash && image.endSeq > afterSeq) return true;
        return false;
    });
}

void Stress::waitForGrabs(int count) {
    const long before = sim_->calls(brand_.grabOperation);
    const int64_t deadline = nowMs() + 5000;
    while (sim_->calls(brand_.grabOperation) < before + count && nowMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Everything holds still: each attached device must have exactly one reader,
// each reader must deliver a finger placed on it, and its texts must be sane.
void Stress::quiescentCheck() {
    pauseAll();
    figures_.quiescentChecks.fetch_add(1);
    for (const std::string& operation : transientOperations(brand_.id)) sim_->fail(operation, 0);
    size_t attached = 0;
    std::set<std::string> expected;
    for (size_t d = 0; d < devices_.size(); ++d) {
        if (!devices_[d].attached) continue;
        ++attached;
        expected.insert(nameOfDevice(d));
        if (devices_[d].fingerOn) sim_->lift(devices_[d].id);
        devices_[d].fingerOn = false;
    }
    auto present = [this] {
        std::set<std::string> names;
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const auto& entry : names_)
            if (entry.second.present) names.insert(entry.first);
        return names;
    };
    const int64_t deadline = nowMs() + 15000;
    auto settled = [&] {
        const std::set<std::string> names = present();
        return brand_.id == BrandId::Suprema ? names.size() == attached : names == expected;
    };
    while (!settled() && nowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!settled()) {
        figures_.lost.fetch_add(1);
        std::string names;
        for (const std::string& name : present()) names += " \"" + name + "\"";
        violation("%zu devices attached, but the readers present are:%s", attached, names.c_str());
    }
    waitForGrabs(int(attached) * 3 + 3);

    std::map<std::string, int> bound;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        bound = boundDevice_;
    }
    std::set<int> served;
    for (const auto& entry : bound)
        if (!served.insert(entry.second).second) violation("two readers serve device %d", entry.second);
    std::mt19937_64 rng(options_.seed + figures_.quiescentChecks.load());
    for (const auto& entry : bound) {
        const std::string& reader = entry.first;
        if (entry.second < 0) {
            violation("\"%s\": cannot tell which device it serves", reader.c_str());
            continue;
        }
        Device& device = devices_[size_t(entry.second)];
        CaptureModule& module = plugin_->module();
        const int32_t started = module.startCapture(reader.c_str());
        if (started != CAPTURE_OK && started != CAPTURE_ALREADY_STARTED)
            violation("quiescent startCapture \"%s\" returned %d", reader.c_str(), started);
        ReaderInfo info{};
        if (module.getReaderInfo(reader.c_str(), &info) != CAPTURE_OK) {
            violation("quiescent getReaderInfo \"%s\" failed", reader.c_str());
        } else if (std::string(info.name) != reader || strnlen(info.description, 30) > 29 ||
                   strnlen(info.vendor, 10) > 9 || strnlen(info.model, 20) > 19 ||
                   std::string(info.vendor) + " " != brand_.moduleName) {
            violation("\"%s\": reader texts not as promised (name \"%s\", vendor \"%s\")", reader.c_str(), info.name,
                      info.vendor);
        }
        bool ok = false;
        for (int round = 0; round < 4 && !ok; ++round) {
            // A reader kept across a quick replug is replaced only once its
            // grabs have failed for a while, maybe during this check: a host
            // switches capture on for the new reader too.
            if (round > 0) module.startCapture(reader.c_str());
            const std::vector<uint8_t>& frame = device.frames[rng() % device.frames.size()];
            const uint64_t seq = nextSeq();
            sim_->place(device.id, frame.data());
            ok = delivered(reader, olmrel::frameHash(frame), seq, std::chrono::milliseconds(4000));
            sim_->lift(device.id);
            waitForGrabs(int(attached) * 3 + 3);
        }
        if (ok) {
            figures_.readersVerified.fetch_add(1);
        } else {
            figures_.lost.fetch_add(1);
            int32_t width = 0, height = 0;
            const int32_t sized = module.getImageSize(reader.c_str(), &width, &height);
            std::string recent;
            {
                std::lock_guard<std::mutex> lock(logMutex_);
                for (const Presence& p : presence_)
                    if (p.reader == reader) recent += p.added ? " added" : " removed";
            }
            violation(
                "\"%s\": a finger placed on device %s (%dx%d) never reached the host (getImageSize %d: %dx%d;"
                " this run:%s)",
                reader.c_str(), device.id.c_str(), device.width, device.height, sized, width, height, recent.c_str());
        }
    }
    resumeAll();
}

void Stress::run() {
    for (int i = 0; i < options_.hostThreads + 2; ++i) slots_.push_back(std::make_unique<Slot>());
    std::vector<std::thread> threads;
    for (int i = 0; i < options_.hostThreads; ++i) threads.emplace_back([this, i] { hostThread(i); });
    threads.emplace_back([this] { deviceThread(); });
    std::thread dog([this] { watchdog(); });

    std::mt19937_64 rng(options_.seed ^ 0x5bd1e995u ^ uint64_t(brand_.id));
    const int64_t end = nowMs() + int64_t(options_.seconds) * 1000;
    int epoch = 0;
    while (nowMs() < end) {
        startModule();
        const int64_t epochEnd = std::min(end, nowMs() + 1500 + int64_t(rng() % 2500));
        while (nowMs() < epochEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (++epoch % 3 == 0 || nowMs() >= end) quiescentCheck();
        stopModule();
    }
    finished_.store(true);
    for (std::thread& thread : threads) thread.join();
    dog.join();
}

void Stress::soak() {
    startModule();
    const std::vector<size_t> used = {0, 1};
    for (size_t d : used) sim_->attach(devices_[d].id, devices_[d].width, devices_[d].height, 0);
    for (size_t d : used) {
        const std::string reader = nameOfDevice(d);
        const int64_t deadline = nowMs() + 15000;
        while (plugin_->module().startCapture(reader.c_str()) == CAPTURE_READER_NOT_FOUND && nowMs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("olm-soak %s: capturing\n", brand_.word);
    std::fflush(stdout);
    const int64_t end = nowMs() + int64_t(options_.seconds) * 1000;
    uint64_t rounds = 0, images = 0;
    std::vector<uint8_t> buffer(bufferSize_);
    // One helper places the finger while the main thread waits in getImage;
    // it lives for the whole run, so that the thread count holds still.
    std::mutex placeMutex;
    std::condition_variable placeChanged;
    const std::vector<uint8_t>* toPlace = nullptr;
    const std::string* onDevice = nullptr;
    bool stopping = false;
    std::thread placer([&] {
        std::unique_lock<std::mutex> lock(placeMutex);
        while (!stopping) {
            placeChanged.wait(lock, [&] { return stopping || toPlace != nullptr; });
            if (toPlace == nullptr) continue;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            sim_->place(*onDevice, toPlace->data());
            lock.lock();
            toPlace = nullptr;
        }
    });
    while (nowMs() < end) {
        for (size_t d : used) {
            const std::string reader = nameOfDevice(d);
            const std::vector<uint8_t>& frame = devices_[d].frames[rounds % devices_[d].frames.size()];
            const uint64_t seq = nextSeq();
            bool got = false;
            if (rounds % 2 == 0) {
                // By getImage: wait first, then the helper places.
                ImageRecord record{};
                record.pixels = buffer.data();
                {
                    std::lock_guard<std::mutex> lock(placeMutex);
                    toPlace = &frame;
                    onDevice = &devices_[d].id;
                }
                placeChanged.notify_all();
                got = plugin_->module().getImage(reader.c_str(), 3000, &record) == CAPTURE_OK;
                std::unique_lock<std::mutex> lock(placeMutex);
                while (toPlace != nullptr) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    lock.lock();
                }
            } else {
                sim_->place(devices_[d].id, frame.data());
                got = delivered(reader, olmrel::frameHash(frame), seq, std::chrono::milliseconds(3000));
            }
            images += got ? 1 : 0;
            sim_->lift(devices_[d].id);
            waitForGrabs(4);
        }
        ++rounds;
        // Keep the records small.
        std::lock_guard<std::mutex> lock(logMutex_);
        images_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(placeMutex);
        stopping = true;
    }
    placeChanged.notify_all();
    placer.join();
    plugin_->module().stop();
    moduleStopped_.store(true);
    plugin_->stop();
    std::printf("olm-soak %s: %llu rounds, %llu images\n", brand_.word, static_cast<unsigned long long>(rounds),
                static_cast<unsigned long long>(images));
}

// --stop-race: the module's stop, again and again, while its watch loop
// finds a device and announces its reader; the handler of that arrival
// switches capture on and waits in getImage without limit on the new reader,
// and every event that comes during the stop tries to stop the module from
// inside. Each stop must return (its waiters released) within the bound, and
// each stop from inside an event must be refused with CAPTURE_WRONG_THREAD.
// Returns the number of violations.
uint64_t stopRace(const Brand& brand, const Options& options, int iterations) {
    olm::host::Simulator sim(olmrel::pluginPath(brand.simulatorFile));
    sim.reset();
    olm::host::Plugin plugin(olmrel::pluginPath(brand.pluginFile));
    CaptureModule& module = plugin.module();
    std::atomic<uint64_t> violations{0}, waited{0}, refused{0};
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> stopBegan{0};
    std::atomic<bool> done{false};
    std::thread dog([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t began = stopBegan.load();
            if (began != 0 && nowMs() - began > options.boundMs) {
                std::fprintf(stderr, "olm-stress %s: VIOLATION: stop blocked for %lld ms\n", brand.word,
                             static_cast<long long>(nowMs() - began));
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    });
    sim.attach(brand.devices[0]);
    std::mt19937_64 rng(options.seed * 131u + uint64_t(brand.id));
    for (int i = 0; i < iterations; ++i) {
        plugin.start([&](const olm::host::Event& event) {
            if (event.kind == EventKind::ReaderAdded) {
                module.startCapture(event.reader.c_str());
                std::vector<uint8_t> buffer(size_t(brand.defaultWidth) * size_t(brand.defaultHeight));
                ImageRecord record{};
                record.pixels = buffer.data();
                module.getImage(event.reader.c_str(), 0, &record);
                waited.fetch_add(1);
            }
            if (stopping.load()) {
                const int32_t stopped = module.stop();
                refused.fetch_add(1);
                if (stopped != CAPTURE_WRONG_THREAD) {
                    violations.fetch_add(1);
                    std::fprintf(stderr, "olm-stress %s: VIOLATION: stop inside event %d during stop returned %d\n",
                                 brand.word, int(event.kind), stopped);
                }
            }
        });
        // Around the moment the first watch pass registers the reader.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
        stopping.store(true);
        stopBegan.store(nowMs());
        const int32_t result = module.stop();
        stopBegan.store(0);
        stopping.store(false);
        if (result != CAPTURE_OK) {
            violations.fetch_add(1);
            std::fprintf(stderr, "olm-stress %s: VIOLATION: stop returned %d\n", brand.word, result);
        }
        plugin.stop();
    }
    done.store(true);
    dog.join();
    std::printf(
        "olm-stress %s: %d stops racing an arrival, %llu arrival handlers released from getImage, "
        "%llu stops refused inside events\n",
        brand.word, iterations, static_cast<unsigned long long>(waited.load()),
        static_cast<unsigned long long>(refused.load()));
    std::fflush(stdout);
    return violations.load();
}

const char* const USAGE =
    "Usage: olm-stress [--brand suprema|futronic|nitgen|secugen|all] [--seconds N] [--seed S]\n"
    "                  [--host-threads N] [--bound-ms N]\n"
    "       olm-stress --soak --brand B --seconds N\n"
    "       olm-stress --stop-race N [--brand B]\n"
    "\n"
    "Drives the plug-ins as hard as it can for N seconds (default 20) and checks\n"
    "what they do: events, images, result codes and how long each call blocks.\n"
    "\n"
    "Options:\n"
    "  -b, --brand B       one brand, or all four at once in one process (default all)\n"
    "  -s, --seconds N     how long to run (default 20)\n"
    "  --seed S            the seed of the random choices (default: a random one, printed)\n"
    "  --host-threads N    host threads per plug-in (default 4)\n"
    "  --bound-ms N        how far past its time-out a call may block (default 20000)\n"
    "  --soak              one plug-in capturing steadily, without churn (for soak.sh)\n"
    "  --stop-race N       N module stops, each racing the arrival of a reader whose\n"
    "                      handler waits in getImage (all brands side by side with all)\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "\n"
    "Exit status: 0 when nothing was found, 1 otherwise, 2 for a wrong command line,\n"
    "3 when a call blocked (after reporting it).\n";

// The command line; the exit status when the program is to end at once.
std::optional<int> parse(int argc, char** argv, Options& options) {
    CLI::App app;
    olm::tools::describe(app, "olm-stress", USAGE);
    std::vector<std::string> brandWords{"all"};
    for (const Brand& brand : olmrel::brands()) brandWords.push_back(brand.word);
    app.add_option("-b,--brand", options.brand)->check(CLI::IsMember(brandWords));
    app.add_option("-s,--seconds", options.seconds)->check(olm::tools::wholeNumber(1, 7 * 24 * 3600));
    app.add_option("--seed", options.seed)->check(olm::tools::wholeNumber(0, 0x7fffffff));
    app.add_option("--host-threads", options.hostThreads)->check(olm::tools::wholeNumber(1, 64));
    app.add_option("--bound-ms", options.boundMs)->check(olm::tools::wholeNumber(100, 600000));
    app.add_flag("--soak", options.soak);
    app.add_option("--stop-race", options.stopRace)->check(olm::tools::wholeNumber(1, 10000000));
    return olm::tools::parse(app, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (std::optional<int> status = parse(argc, argv, options)) return *status;
        if (options.soak && options.brand == "all") {
            olm::tools::printError("olm-stress", "--soak takes one brand (see olm-stress --help)");
            return olm::tools::EXIT_USAGE;
        }
        if (options.seed == 0) options.seed = uint64_t(std::random_device{}() & 0x7fffffff);
        Figures figures;
        if (options.soak) {
            if (options.brand == "all") throw std::runtime_error("--soak takes one brand");
            Stress(*olmrel::brandByWord(options.brand), options, figures).soak();
            return 0;
        }
        std::vector<const Brand*> chosen;
        for (const Brand& brand : olmrel::brands())
            if (options.brand == "all" || options.brand == brand.word) chosen.push_back(&brand);
        if (options.stopRace > 0) {
            std::atomic<uint64_t> violations{0};
            std::vector<std::thread> threads;
            for (const Brand* brand : chosen)
                threads.emplace_back([&, brand] { violations.fetch_add(stopRace(*brand, options, options.stopRace)); });
            for (std::thread& thread : threads) thread.join();
            std::printf("  violations: %llu\n", static_cast<unsigned long long>(violations.load()));
            return violations.load() == 0 ? 0 : 1;
        }
        std::printf("olm-stress %s: %d s, seed %llu, %d host threads per plug-in\n", options.brand.c_str(),
                    options.seconds, static_cast<unsigned long long>(options.seed), options.hostThreads);
        std::fflush(stdout);
        const auto begin = Clock::now();
        {
            std::vector<std::unique_ptr<Stress>> runs;
            for (const Brand* brand : chosen) runs.push_back(std::make_unique<Stress>(*brand, options, figures));
            std::vector<std::thread> threads;
            for (auto& run : runs) threads.emplace_back([&run] { run->run(); });
            for (std::thread& thread : threads) thread.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        auto n = [](const std::atomic<uint64_t>& value) { return static_cast<unsigned long long>(value.load()); };
        std::printf("  ran %.1f s\n", seconds);
        std::printf("  cycles: %llu module start/stop, %llu attaches, %llu detaches, %llu placements, %llu lifts\n",
                    n(figures.moduleCycles), n(figures.attaches), n(figures.detaches), n(figures.placements),
                    n(figures.lifts));
        std::printf("  replugs: %llu (%llu at the other size, %llu while the listing failed)\n", n(figures.replugs),
                    n(figures.resized), n(figures.unlistedReplugs));
        std::printf("  calls: %llu host calls, %llu with bad input (null or unknown names, null records)\n",
                    n(figures.calls), n(figures.badInputs));
        std::printf("  faults injected: %llu; stops and starts refused inside callbacks: %llu\n", n(figures.faults),
                    n(figures.refusedInCallback));
        std::printf("  events: %llu; images checked: %llu by event, %llu by getImage\n", n(figures.events),
                    n(figures.imagesByEvent), n(figures.imagesByGetImage));
        std::printf("  quiescent checks: %llu, readers verified: %llu, lost: %llu\n", n(figures.quiescentChecks),
                    n(figures.readersVerified), n(figures.lost));
        std::printf("  violations: %llu\n", n(figures.violations));
        return figures.violations.load() == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "olm-stress: %s\n", error.what());
        return 2;
    }
}
