// What the conformance checks allow and expect: waits, limits and the sizes of
// the plug-in's records, with the texts that name codes and events. Constants
// and pure functions; any thread.
#ifndef OLM_CAPTURE_CONFORMANCE_LIMITS_H
#define OLM_CAPTURE_CONFORMANCE_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace olm::check::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long getImage is given in the time-out check, and how late it may end.
constexpr int32_t TIMEOUT_PROBE_MS = 1500;
constexpr milliseconds TIMEOUT_LATENESS{2000};
// What "at once" allows for an answer that involves no waiting.
constexpr milliseconds AT_ONCE{1000};
// A getImage thread is given this long to start waiting before the finger
// comes; if the placement still comes first it goes to events and is retried
// with twice the head start.
constexpr milliseconds WAITER_HEAD_START{300};
constexpr int PLACEMENT_TRIES = 3;
constexpr milliseconds STOP_WAITER_HEAD_START{1500};
// How long the run listens for stray events after the module's stop.
constexpr milliseconds QUIET_WINDOW{500};
// Bytes past the image that getImage must leave alone.
constexpr size_t GUARD_BYTES = 64;
constexpr uint8_t GUARD_VALUE = 0xA5;
// The sizes of the reader's info texts, terminator included; the serial's
// size is the brand's, at most this.
constexpr size_t INFO_FIELD_SIZES[5] = {30, 30, 10, 20, 128};
constexpr const char* INFO_FIELD_NAMES[5] = {"name", "description", "vendor", "model", "serial"};
constexpr size_t MAX_FULL_NAME = 29;
// More module-info entries than any plug-in serves (fprint's, libfprint's
// USB ids, are some 270): a list without its terminator is caught here
// rather than read on for ever.
constexpr int MAX_MODULE_INFOS = 4096;
// Geometry a plug-in may sensibly report; beyond it the copy is not taken.
constexpr int64_t MAX_PIXELS = 64L * 1024 * 1024;
// The simulated vendor libraries' names for the call that brings a vendor
// library up: the first that the simulator beside the plug-in knows and whose
// failure fails the module's start is the one injected.
constexpr const char* START_UP_OPERATIONS[] = {"libraryInit", "NBioAPI_Init",      "CreateSGFPMObject",
                                               "op0",         "setDeviceCallback", "OpenVendor"};

// "CAPTURE_TIMEOUT (-3)".
std::string codeText(int32_t code);
// "EVENT_IMAGE", or "event <code>" for one the interface does not know.
std::string eventName(int32_t code);
long msSince(Clock::time_point start);

}  // namespace olm::check::detail

#endif
