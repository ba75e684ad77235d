// The one guard for the places where nothing may unwind: a plug-in thread's
// entry, a capture pass (vendor calls and the host's callback), a vendor
// library's call into the plug-in (runVendorCallback), and a vendor call
// whose outcome the host's thread does not wait for.
#ifndef OLM_EXCEPTION_GUARD_H
#define OLM_EXCEPTION_GUARD_H

#include <cxxabi.h>

#include <utility>

#include "WorkerThread.h"

namespace olm {

// Runs call(). True when it returned, false when it threw; the exception is
// then dropped. Thread cancellation (abi::__forced_unwind) is never dropped:
// it must unwind to the thread's end, and the run time aborts the process
// when a handler swallows it. Any thread.
//
// The cancellation handler binds a reference to an exception without an
// object (the unwinding is the C library's own, not a C++ throw); the
// undefined-behaviour sanitizer's null check would stop the process there.
template <class Call>
__attribute__((no_sanitize("null"))) bool callDroppingExceptions(Call&& call) {
    try {
        call();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

// A vendor library's call into the plug-in (a notification, an image
// handler): runs call() inside a VendorCallbackScope, so that the host's
// calls from the events it raises count as coming from a plug-in thread, and
// under callDroppingExceptions, so that nothing unwinds into the library.
// True when it returned. Any thread, usually one of the library's own.
template <class Call>
bool runVendorCallback(Call&& call) {
    VendorCallbackScope scope;
    return callDroppingExceptions(std::forward<Call>(call));
}

}  // namespace olm

#endif
