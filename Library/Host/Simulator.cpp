/*
 * Loads a simulated vendor library and forwards each control call to a C function looked up in it
 * by name. The constructor either finds all eight functions or throws, so the methods call through
 * their pointers without testing them. The library stays loaded until destruction, which keeps
 * those pointers valid.
 */
#include <olm/host/Simulator.h>

#include "SharedLibrary.h"

namespace olm::host {

Simulator::Simulator(const std::string& path) : path_(path) {
    library_ = detail::openLibrary(path, "simulated vendor library");
    // The member's own type supplies the cast; a lookup checks the name alone, so a changed
    // signature in the library would go unnoticed here.
    attach_ = detail::findFunction<decltype(attach_)>(library_, "olmsimAttach");
    detach_ = detail::findFunction<decltype(detach_)>(library_, "olmsimDetach");
    place_ = detail::findFunction<decltype(place_)>(library_, "olmsimPlace");
    lift_ = detail::findFunction<decltype(lift_)>(library_, "olmsimLift");
    fail_ = detail::findFunction<decltype(fail_)>(library_, "olmsimFail");
    calls_ = detail::findFunction<decltype(calls_)>(library_, "olmsimCalls");
    reset_ = detail::findFunction<decltype(reset_)>(library_, "olmsimReset");
    set_ = detail::findFunction<decltype(set_)>(library_, "olmsimSet");
    if (attach_ == nullptr || detach_ == nullptr || place_ == nullptr || lift_ == nullptr || fail_ == nullptr ||
        calls_ == nullptr || reset_ == nullptr || set_ == nullptr) {
        // A constructor that throws gets no destructor call, so the handle has to be released
        // here.
        detail::closeLibrary(library_);
        throw Error(path + " is no simulated vendor library: it lacks the olmsim control functions");
    }
}

Simulator::~Simulator() { detail::closeLibrary(library_); }

bool Simulator::attach(const std::string& device, int width, int height, int dpi) {
    // The library reports success as 0, turned into true here and in the other bool methods.
    return attach_(device.c_str(), width, height, dpi) == 0;
}
bool Simulator::detach(const std::string& device) { return detach_(device.c_str()) == 0; }
bool Simulator::place(const std::string& device, const uint8_t* pixels) { return place_(device.c_str(), pixels) == 0; }
bool Simulator::lift(const std::string& device) { return lift_(device.c_str()) == 0; }
bool Simulator::fail(const std::string& operation, int count) { return fail_(operation.c_str(), count) == 0; }
long Simulator::calls(const std::string& operation) { return calls_(operation.c_str()); }
void Simulator::reset() { reset_(); }
bool Simulator::set(const std::string& name, long value) { return set_(name.c_str(), value) == 0; }

}  // namespace olm::host
