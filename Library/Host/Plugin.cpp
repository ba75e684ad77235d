#include <olm/host/Plugin.h>

#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "SharedLibrary.h"

namespace olm::host {

// ---------------------------------------------------------------------------
// Result codes

namespace {

struct ResultText {
    int32_t code;
    const char* name;
    const char* meaning;
};

constexpr ResultText kResults[] = {
    {CAPTURE_OK, "CAPTURE_OK", "success"},
    {CAPTURE_ERROR, "CAPTURE_ERROR", "the vendor library refused, or a plug-in thread failed to start"},
    {CAPTURE_ALREADY_STARTED, "CAPTURE_ALREADY_STARTED",
     "already started: the module is running, or the reader is capturing already"},
    {CAPTURE_NOT_STARTED, "CAPTURE_NOT_STARTED",
     "not started: the module is stopped, capture is off on that reader, or its device is not open yet"},
    {CAPTURE_TIMEOUT, "CAPTURE_TIMEOUT", "no image arrived before the time-out"},
    {CAPTURE_READER_NOT_FOUND, "CAPTURE_READER_NOT_FOUND", "no reader has that name"},
    {CAPTURE_NOT_SUPPORTED, "CAPTURE_NOT_SUPPORTED", "the plug-in does not support this operation"},
    {CAPTURE_WRONG_THREAD, "CAPTURE_WRONG_THREAD",
     "refused on one of the plug-in's own threads (from inside an event handler)"},
};

const ResultText* findResult(int32_t code) {
    for (const ResultText& result : kResults)
        if (result.code == code) return &result;
    return nullptr;
}

std::string describeFailure(const std::string& operation, const std::string& reader, int32_t code) {
    std::string text = operation;
    if (!reader.empty()) text += " on \"" + reader + "\"";
    return text + ": " + resultMessage(code) + " (" + resultName(code) + ", " + std::to_string(code) + ")";
}

}  // namespace

const char* resultName(int32_t code) {
    const ResultText* result = findResult(code);
    return result != nullptr ? result->name : "unknown";
}

std::string resultMessage(int32_t code) {
    const ResultText* result = findResult(code);
    return result != nullptr ? result->meaning : "unknown result code " + std::to_string(code);
}

CaptureError::CaptureError(const std::string& operation, const std::string& reader, int32_t code)
    : Error(describeFailure(operation, reader, code)),
      code_(code) {}

const char* eventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::ReaderRemoved: return "reader-removed";
        case EventKind::ReaderAdded: return "reader-added";
        case EventKind::FingerRemoved: return "finger-removed";
        case EventKind::FingerPlaced: return "finger-placed";
        case EventKind::Image: return "image";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// Event dispatch
//
// The plug-in calls back with no context pointer, so each started plug-in is
// given its own callback function: one of MAX_STARTED_PLUGINS instances of a
// template, the index baked in, each delivering to the handler in its slot.

namespace {

struct EventSlot {
    // Held shared by every delivery while it runs and exclusively while the
    // handler is bound or released, so a handler is never replaced or
    // destroyed under a delivery. Deliveries of one plug-in run in parallel.
    std::shared_mutex mutex;
    EventTaker handler;  // guarded by mutex
};

struct SlotTable {
    // Guards taken: host threads claiming and releasing slots in start and stop.
    std::mutex mutex;
    std::array<bool, MAX_STARTED_PLUGINS> taken{};
    std::array<EventSlot, MAX_STARTED_PLUGINS> slots;
};

SlotTable& slotTable() {
    static SlotTable table;
    return table;
}

// The slot whose handler the calling thread is running, or -1: lets start and
// stop refuse a call from inside the handler instead of deadlocking.
thread_local int deliveringSlot = -1;

class DeliveryMark {
public:
    explicit DeliveryMark(int slot) : outer_(deliveringSlot) { deliveringSlot = slot; }
    ~DeliveryMark() { deliveringSlot = outer_; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    int outer_;
};

Event makeEvent(int32_t code, const char* name, const void* data) {
    Event event;
    event.kind = static_cast<EventKind>(code);
    event.reader = name != nullptr ? name : "";
    event.time = std::chrono::system_clock::now();
    if (code == EVENT_IMAGE && data != nullptr) {
        // The plug-in's record is valid only during the callback: copy it.
        const ImageRecord& record = *static_cast<const ImageRecord*>(data);
        event.image.width = record.width;
        event.image.height = record.height;
        event.image.resolution = record.resolution;
        if (record.pixels != nullptr && record.size > 0)
            event.image.pixels.assign(record.pixels, record.pixels + record.size);
    }
    return event;
}

void deliver(int index, int32_t code, const char* name, void* data) noexcept {
    EventSlot& slot = slotTable().slots[size_t(index)];
    std::shared_lock<std::shared_mutex> lock(slot.mutex);
    if (!slot.handler) return;
    DeliveryMark mark(index);
    try {
        slot.handler(makeEvent(code, name, data));
    } catch (...) {
        // Nothing may unwind into the plug-in's thread.
    }
}

template <int Index>
void trampoline(int32_t code, const char* name, void* data, intptr_t) noexcept {
    deliver(Index, code, name, data);
}

template <int... Index>
constexpr std::array<CaptureCallback, sizeof...(Index)> makeTrampolines(std::integer_sequence<int, Index...>) {
    return {&trampoline<Index>...};
}

constexpr std::array<CaptureCallback, MAX_STARTED_PLUGINS> kTrampolines =
    makeTrampolines(std::make_integer_sequence<int, MAX_STARTED_PLUGINS>());

// Binds handler to a free slot and returns its index; -1 when all are taken.
int claimSlot(EventTaker handler) {
    SlotTable& table = slotTable();
    int index = -1;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        for (size_t i = 0; i < table.taken.size(); ++i) {
            if (!table.taken[i]) {
                table.taken[i] = true;
                index = int(i);
                break;
            }
        }
    }
    if (index < 0) return -1;
    EventSlot& slot = table.slots[size_t(index)];
    std::unique_lock<std::shared_mutex> lock(slot.mutex);
    slot.handler = std::move(handler);
    return index;
}

// Waits for deliveries still running on the slot, drops its handler and
// frees it. The module must be stopped: nothing then calls the slot again.
void releaseSlot(int index) {
    SlotTable& table = slotTable();
    EventTaker released;
    {
        EventSlot& slot = table.slots[size_t(index)];
        std::unique_lock<std::shared_mutex> lock(slot.mutex);
        released.swap(slot.handler);
    }
    std::lock_guard<std::mutex> lock(table.mutex);
    table.taken[size_t(index)] = false;
}

// ---------------------------------------------------------------------------
// Libraries held by live Plugin objects. The module is a singleton of its
// library, and dlopen of a file already loaded returns the same handle, so
// two Plugin objects for one file would share one module.

struct LoadedLibraries {
    std::mutex mutex;  // guards handles, between host threads loading and unloading
    std::set<void*> handles;
};

LoadedLibraries& loadedLibraries() {
    static LoadedLibraries loaded;
    return loaded;
}

bool holdLibrary(void* handle) {
    LoadedLibraries& loaded = loadedLibraries();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    return loaded.handles.insert(handle).second;
}

void unholdLibrary(void* handle) {
    LoadedLibraries& loaded = loadedLibraries();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    loaded.handles.erase(handle);
}

}  // namespace

// ---------------------------------------------------------------------------
// Plugin

Plugin::Plugin(const std::string& path) : path_(path) {
    library_ = detail::openLibrary(path, "plug-in", "vendor library");
    if (!holdLibrary(library_)) {
        detail::closeLibrary(library_);
        throw Error("plug-in " + path + " is loaded already in this process; its module can be driven only once");
    }
    try {
        auto moduleInfoList = detail::findFunction<GetModuleInfoListFunction>(library_, "getModuleInfoList");
        auto modules = detail::findFunction<GetModulesFunction>(library_, "getModules");
        if (moduleInfoList == nullptr || modules == nullptr)
            throw Error(path + " is no capture plug-in: it does not export " +
                        (moduleInfoList == nullptr ? "getModuleInfoList" : "getModules"));
        for (ModuleInfo** entry = moduleInfoList(); entry != nullptr && *entry != nullptr; ++entry)
            supported_.push_back({(*entry)->vendorId, (*entry)->productId});
        CaptureModule** table = modules(MODULE_WILDCARD, MODULE_WILDCARD);
        if (table == nullptr || table[0] == nullptr) throw Error("plug-in " + path + " gives no capture module");
        module_ = table[0];
        const char* name = module_->getName();
        moduleName_ = name != nullptr ? name : "";
    } catch (...) {
        unholdLibrary(library_);
        detail::closeLibrary(library_);
        throw;
    }
}

Plugin::~Plugin() {
    try {
        stop();
    } catch (const CaptureError& error) {
        // From inside the handler the module cannot be stopped: its threads
        // still run plug-in code, so the library must stay mapped.
        if (error.code() == CAPTURE_WRONG_THREAD) return;
    } catch (...) {}
    unholdLibrary(library_);
    detail::closeLibrary(library_);
}

bool Plugin::serves(const UsbId& device) const {
    for (const UsbId& supported : supported_)
        if (supported == device) return true;
    return false;
}

void Plugin::start(EventHandler handler) {
    EventTaker taker;
    if (handler) taker = [handler = std::move(handler)](Event&& event) { handler(event); };
    startTaking(std::move(taker));
}

void Plugin::startTaking(EventTaker taker) {
    if (started()) throw CaptureError("start", "", CAPTURE_ALREADY_STARTED);
    const int slot = claimSlot(std::move(taker));
    if (slot < 0)
        throw Error("cannot start " + path_ + ": " + std::to_string(MAX_STARTED_PLUGINS) +
                    " plug-ins are started already, the most one process can run at once");
    const int32_t code = module_->start(kTrampolines[size_t(slot)]);
    if (code != CAPTURE_OK) {
        releaseSlot(slot);
        throw CaptureError("start", "", code);
    }
    slot_.store(slot);
}

void Plugin::stop() {
    const int slot = slot_.load();
    if (slot < 0) return;
    if (deliveringSlot == slot) throw CaptureError("stop", "", CAPTURE_WRONG_THREAD);
    const int32_t code = module_->stop();
    if (code == CAPTURE_WRONG_THREAD) throw CaptureError("stop", "", code);
    // Every thread of the module has ended, also when its vendor library
    // failed to shut down, so the handler can go.
    releaseSlot(slot);
    slot_.store(-1);
    if (code != CAPTURE_OK && code != CAPTURE_NOT_STARTED) throw CaptureError("stop", "", code);
}

void Plugin::check(const char* operation, const std::string& reader, int32_t code) const {
    if (code != CAPTURE_OK) throw CaptureError(operation, reader, code);
}

void Plugin::startCapture(const std::string& reader) {
    check("startCapture", reader, module_->startCapture(reader.c_str()));
}

void Plugin::stopCapture(const std::string& reader) {
    check("stopCapture", reader, module_->stopCapture(reader.c_str()));
}

ImageSize Plugin::imageSize(const std::string& reader) {
    ImageSize size;
    check("getImageSize", reader, module_->getImageSize(reader.c_str(), &size.width, &size.height));
    return size;
}

Image Plugin::getImage(const std::string& reader, int32_t timeoutMs) {
    // A reader's geometry is fixed once its device is open, so the buffer
    // sized now fits the image it delivers.
    const ImageSize size = imageSize(reader);
    Image image;
    image.pixels.resize(size_t(size.width) * size_t(size.height));
    ImageRecord record{};
    record.pixels = image.pixels.data();
    check("getImage", reader, module_->getImage(reader.c_str(), timeoutMs, &record));
    image.width = record.width;
    image.height = record.height;
    image.resolution = record.resolution;
    if (record.size >= 0 && size_t(record.size) < image.pixels.size()) image.pixels.resize(size_t(record.size));
    return image;
}

ReaderDetails Plugin::readerDetails(const std::string& reader) {
    ReaderInfo info{};
    check("getReaderInfo", reader, module_->getReaderInfo(reader.c_str(), &info));
    auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
    return {text(info.name), text(info.description), text(info.vendor), text(info.model), text(info.serial)};
}

}  // namespace olm::host
