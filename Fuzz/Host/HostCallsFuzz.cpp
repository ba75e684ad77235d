// Fuzz input: a program of host calls, device changes and vendor failures
// against one plug-in (the brand this target is built for) and its simulated
// vendor library. Each step is an opcode byte followed by its operands:
//
//   attach d g      plug device d in, geometry g     detach d
//   place d f       finger frame f on device d       lift d
//   start, stop     the module                       wait n (n % 16 ms)
//   startCapture N, stopCapture N, getImage N t r, getReaderInfo N r,
//   getImageSize N r, reserved N v                   the host's calls
//   waitUnlimited N an unlimited getImage on a thread of its own
//   fail o c        vendor operation o fails c times (-1: until healed)
//   heal            every failure healed
//
// A name N is one byte: below 0xE0 the name of device N % 4's reader, 0xE0
// to 0xEF a null name, above that a length and that many raw bytes. Every
// input ends with the module stopped and the simulator reset. Results
// outside what each operation may answer, events that break the interface's
// promises, and of course any memory error, end the run.
#include <dlfcn.h>
#include <olm/CaptureInterface.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"

extern "C" {
int olmsimAttach(const char* device, int width, int height, int dpi);
int olmsimDetach(const char* device);
int olmsimPlace(const char* device, const unsigned char* pixels);
int olmsimLift(const char* device);
int olmsimFail(const char* operation, int count);
long olmsimCalls(const char* operation);
void olmsimReset(void);
}

namespace {

// The simulator's control functions: linked in, or (Futronic, whose plug-in
// loads its library at run time) looked up in the same library file.
struct Control {
    int (*attach)(const char*, int, int, int) = &olmsimAttach;
    int (*detach)(const char*) = &olmsimDetach;
    int (*place)(const char*, const unsigned char*) = &olmsimPlace;
    int (*lift)(const char*) = &olmsimLift;
    int (*fail)(const char*, int) = &olmsimFail;
    void (*reset)() = &olmsimReset;
};

void failIf(bool broken, const char* what, int32_t code) {
    if (!broken) return;
    std::fprintf(stderr, "host-call fuzz: %s (%d)\n", what, code);
    std::abort();
}

// The vendor operations of each brand, by the simulator's names.
std::vector<std::string> operationsOf(olmrel::BrandId brand) {
    switch (brand) {
        case olmrel::BrandId::Suprema:
            return {"libraryInit",  "libraryUninit", "setDeviceCallback", "deviceCount",   "deviceHandle",
                    "deviceIdText", "readParameter", "writeParameter",    "imageGeometry", "grabImage",
                    "copyImage",    "frameDone",     "abortCapture"};
        case olmrel::BrandId::Futronic:
            return {"ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface", "ftrScanGetSerialNumber",
                    "ftrScanCloseDevice",   "ftrScanGetImageSize",          "ftrScanSetOptions",
                    "ftrScanGetImage2"};
        case olmrel::BrandId::Nitgen:
            return {"NBioAPI_Init",        "NBioAPI_Terminate",     "NBioAPI_EnumerateDeviceEx", "NBioAPI_OpenDevice",
                    "NBioAPI_CloseDevice", "NBioAPI_GetDeviceInfo", "NBioAPI_CheckFinger",       "NBioAPI_Capture"};
        case olmrel::BrandId::Secugen:
            return {"CreateSGFPMObject", "op0", "op2", "op3", "op5", "op6", "op7", "op8", "op12"};
    }
    return {};
}

// Set once in LLVMFuzzerInitialize, read by every input and callback.
const olmrel::Brand* gBrand = nullptr;
CaptureModule* gModule = nullptr;
Control gControl;
std::vector<std::string> gOperations;
std::atomic<long> gEvents{0};

void onEvent(int32_t event, const char* fullName, void* data, intptr_t zero) {
    gEvents.fetch_add(1);
    failIf(event != EVENT_READER_REMOVED && event != EVENT_READER_ADDED && event != EVENT_FINGER_REMOVED &&
               event != EVENT_FINGER_PLACED && event != EVENT_IMAGE,
           "unknown event", event);
    failIf(fullName == nullptr || std::strncmp(fullName, gBrand->moduleName, std::strlen(gBrand->moduleName)) != 0,
           "event for a name not of this module", event);
    failIf(strnlen(fullName, 30) > 29, "event name longer than a full name", event);
    failIf(zero != 0, "event with a non-zero last argument", event);
    failIf((event == EVENT_IMAGE) != (data != nullptr), "event data", event);
    if (event == EVENT_IMAGE) {
        const ImageRecord& record = *static_cast<const ImageRecord*>(data);
        failIf(record.width <= 0 || record.height <= 0 || record.size != record.width * record.height ||
                   record.pixels == nullptr,
               "EVENT_IMAGE record", record.size);
        // Touch the whole frame: it must be the reader's, valid during the call.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < record.size; ++i) sum = uint8_t(sum + record.pixels[i]);
        (void)sum;
    }
    // From inside any event, stop and start are refused.
    const int32_t stopped = gModule->stop();
    failIf(stopped != CAPTURE_WRONG_THREAD && stopped != CAPTURE_NOT_STARTED, "stop inside an event", stopped);
    const int32_t started = gModule->start(&onEvent);
    failIf(started != CAPTURE_ALREADY_STARTED && started != CAPTURE_WRONG_THREAD, "start inside an event", started);
}

// Reads the input one byte at a time; zeros once it runs out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A name as described at the top; storage keeps raw names alive.
    const char* name(std::string& storage) {
        const uint8_t choice = byte();
        if (choice < 0xE0) {
            storage = gBrand->readerName(choice % 4);
            if (gBrand->id == olmrel::BrandId::Suprema)
                storage = std::string(gBrand->moduleName) + "Biomini_" + std::to_string(choice % 5);
            return storage.c_str();
        }
        if (choice < 0xF0) return nullptr;
        const size_t length = byte() % 48;
        storage.clear();
        for (size_t i = 0; i < length; ++i) storage.push_back(char(byte()));
        return storage.c_str();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

bool oneOf(int32_t code, std::initializer_list<int32_t> allowed) {
    for (int32_t each : allowed)
        if (code == each) return true;
    return false;
}

struct Geometry {
    int width, height;
};
// Small, so that many steps fit in a second; the buffer below holds any.
const Geometry kGeometries[] = {{64, 64}, {48, 80}, {1, 1}, {96, 40}};
constexpr size_t kBufferSize = 96 * 80;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gBrand = olmrel::brandByWord(OLM_FUZZ_BRAND);
    if (gBrand == nullptr) std::abort();
    gOperations = operationsOf(gBrand->id);
#ifdef OLM_FUZZ_SIMULATOR_FILE
    void* library = dlopen(OLM_FUZZ_SIMULATOR_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) std::abort();
    gControl.attach = reinterpret_cast<decltype(gControl.attach)>(dlsym(library, "olmsimAttach"));
    gControl.detach = reinterpret_cast<decltype(gControl.detach)>(dlsym(library, "olmsimDetach"));
    gControl.place = reinterpret_cast<decltype(gControl.place)>(dlsym(library, "olmsimPlace"));
    gControl.lift = reinterpret_cast<decltype(gControl.lift)>(dlsym(library, "olmsimLift"));
    gControl.fail = reinterpret_cast<decltype(gControl.fail)>(dlsym(library, "olmsimFail"));
    gControl.reset = reinterpret_cast<decltype(gControl.reset)>(dlsym(library, "olmsimReset"));
    if (!gControl.attach || !gControl.detach || !gControl.place || !gControl.lift || !gControl.fail || !gControl.reset)
        std::abort();
#endif
    gModule = getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    if (gModule == nullptr) std::abort();
    return 0;
}

// The Futronic simulator is a library of its own; the others are linked in.
#ifdef OLM_FUZZ_SIMULATOR_FILE
int olmsimAttach(const char*, int, int, int) { return -1; }
int olmsimDetach(const char*) { return -1; }
int olmsimPlace(const char*, const unsigned char*) { return -1; }
int olmsimLift(const char*) { return -1; }
int olmsimFail(const char*, int) { return -1; }
long olmsimCalls(const char*) { return -1; }
void olmsimReset(void) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    gControl.reset();
    Geometry attached[4] = {};
    std::vector<std::thread> waiters;
    int waitedMs = 0;
    for (int step = 0; step < 64 && !input.done(); ++step) {
        std::string storage;
        const uint8_t opcode = input.byte() % 16;
        switch (opcode) {
            case 0: {
                const size_t d = input.byte() % 4;
                const Geometry g = kGeometries[input.byte() % 4];
                if (gControl.attach(gBrand->devices[d].c_str(), g.width, g.height, 0) == 0) attached[d] = g;
                break;
            }
            case 1: {
                const size_t d = input.byte() % 4;
                if (gControl.detach(gBrand->devices[d].c_str()) == 0) attached[d] = Geometry{};
                break;
            }
            case 2: {
                const size_t d = input.byte() % 4;
                const uint8_t kind = input.byte();
                if (attached[d].width == 0) break;
                if (kind % 3 == 0) {
                    gControl.place(gBrand->devices[d].c_str(), nullptr);
                } else {
                    const auto frame = kind % 3 == 1
                                           ? olmrel::fingerFrame(attached[d].width, attached[d].height, kind, 0)
                                           : olmrel::flatFrame(attached[d].width, attached[d].height, kind);
                    gControl.place(gBrand->devices[d].c_str(), frame.data());
                }
                break;
            }
            case 3: gControl.lift(gBrand->devices[input.byte() % 4].c_str()); break;
            case 4: {
                const int32_t result = gModule->start(&onEvent);
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_ALREADY_STARTED, CAPTURE_ERROR}), "start", result);
                break;
            }
            case 5: {
                const int32_t result = gModule->stop();
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_NOT_STARTED, CAPTURE_ERROR}), "stop", result);
                break;
            }
            case 6: {
                const int32_t result = gModule->startCapture(input.name(storage));
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_ALREADY_STARTED, CAPTURE_READER_NOT_FOUND}), "startCapture",
                       result);
                break;
            }
            case 7: {
                const int32_t result = gModule->stopCapture(input.name(storage));
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_READER_NOT_FOUND}), "stopCapture", result);
                break;
            }
            case 8: {
                const char* name = input.name(storage);
                const int timeout = 1 + input.byte() % 30;
                const uint8_t shape = input.byte() % 3;
                std::vector<uint8_t> buffer(kBufferSize);
                ImageRecord record{};
                record.pixels = shape == 1 ? nullptr : buffer.data();
                const int32_t result = gModule->getImage(name, timeout, shape == 2 ? nullptr : &record);
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_TIMEOUT, CAPTURE_NOT_STARTED, CAPTURE_READER_NOT_FOUND,
                                       CAPTURE_ERROR}),
                       "getImage", result);
                failIf(result == CAPTURE_OK && (shape != 0 || record.size != record.width * record.height ||
                                                size_t(record.size) > kBufferSize || record.pixels != buffer.data()),
                       "getImage record", record.size);
                break;
            }
            case 9: {
                const char* name = input.name(storage);
                ReaderInfo info{};
                const bool null = input.byte() % 4 == 0;
                const int32_t result = gModule->getReaderInfo(name, null ? nullptr : &info);
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_READER_NOT_FOUND, CAPTURE_ERROR}), "getReaderInfo", result);
                failIf(result == CAPTURE_OK &&
                           (null || info.name == nullptr || strnlen(info.name, 30) > 29 || info.serial == nullptr),
                       "getReaderInfo texts", result);
                break;
            }
            case 10: {
                const char* name = input.name(storage);
                const uint8_t nulls = input.byte() % 4;
                int32_t width = 0, height = 0;
                const int32_t result =
                    gModule->getImageSize(name, nulls & 1 ? nullptr : &width, nulls & 2 ? nullptr : &height);
                failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_NOT_STARTED, CAPTURE_READER_NOT_FOUND, CAPTURE_ERROR}),
                       "getImageSize", result);
                failIf(result == CAPTURE_OK &&
                           (nulls != 0 || width <= 0 || height <= 0 || size_t(width) * size_t(height) > kBufferSize),
                       "getImageSize geometry", width);
                break;
            }
            case 11: {
                const char* name = input.name(storage);
                const intptr_t value = intptr_t(int8_t(input.byte()));
                const int32_t result = value % 2 ? gModule->reservedA(name, value) : gModule->reservedB(name, value);
                failIf(!oneOf(result, {CAPTURE_NOT_SUPPORTED, CAPTURE_READER_NOT_FOUND}), "reserved", result);
                break;
            }
            case 12: {
                const std::string& operation = gOperations[input.byte() % gOperations.size()];
                gControl.fail(operation.c_str(), int(input.byte() % 4) - 1);
                break;
            }
            case 13:
                for (const std::string& operation : gOperations) gControl.fail(operation.c_str(), 0);
                break;
            case 14: {
                const int ms = input.byte() % 16;
                if (waitedMs + ms > 200) break;
                waitedMs += ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                break;
            }
            case 15: {
                const char* name = input.name(storage);
                if (waiters.size() >= 2) break;
                const std::string copy = name != nullptr ? name : "";
                const bool null = name == nullptr;
                // Released by a placement, its reader's removal or the
                // module's stop at the end of the input.
                waiters.emplace_back([copy, null] {
                    std::vector<uint8_t> buffer(kBufferSize);
                    ImageRecord record{};
                    record.pixels = buffer.data();
                    const int32_t result = gModule->getImage(null ? nullptr : copy.c_str(), 0, &record);
                    failIf(!oneOf(result, {CAPTURE_OK, CAPTURE_TIMEOUT, CAPTURE_NOT_STARTED, CAPTURE_READER_NOT_FOUND}),
                           "unlimited getImage", result);
                });
                break;
            }
        }
    }
    // A stop whose vendor shut-down fails keeps its stopped readers: heal
    // and go round again until the module is down and empty.
    for (const std::string& operation : gOperations) gControl.fail(operation.c_str(), 0);
    if (gModule->stop() == CAPTURE_ERROR) {
        gModule->start(&onEvent);
        gModule->stop();
    }
    for (std::thread& waiter : waiters) waiter.join();
    gControl.reset();
    return 0;
}
