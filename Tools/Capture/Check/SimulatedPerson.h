// The one who acts on the devices when the simulator does. Run's thread only.
#ifndef OLM_CAPTURE_SIMULATED_PERSON_H
#define OLM_CAPTURE_SIMULATED_PERSON_H

#include <olm/host/Simulator.h>

#include <map>
#include <string>

#include "Conformance.h"

namespace olm::check::detail {

class SimulatedPerson final : public Person {
public:
    explicit SimulatedPerson(host::Simulator& simulator) : simulator_(simulator) {}

    void ask(const Prompt& prompt) override {
        switch (prompt.action) {
            case Action::Attach: pending_ = attachNext(); break;
            case Action::Place: simulator_.place(deviceOf(prompt.reader)); break;
            case Action::Lift: simulator_.lift(deviceOf(prompt.reader)); break;
            case Action::Detach: simulator_.detach(deviceOf(prompt.reader)); break;
        }
    }
    void readerArrived(const std::string& fullName) override {
        if (!pending_.empty()) devices_[fullName] = pending_;
        pending_.clear();
    }

    // The simulated device behind a reader; empty if none.
    std::string deviceOf(const std::string& reader) const {
        auto found = devices_.find(reader);
        return found != devices_.end() ? found->second : std::string();
    }

private:
    // Identities "1", "2", ...: every simulated library takes small decimal
    // numbers, and 0 is left out because some brand gives it no reader.
    std::string attachNext() {
        for (int id = 1; id <= 64; ++id) {
            const std::string device = std::to_string(id);
            bool used = false;
            for (const auto& known : devices_) used = used || known.second == device;
            if (!used && simulator_.attach(device)) return device;
        }
        return "";
    }

    host::Simulator& simulator_;
    std::string pending_;
    std::map<std::string, std::string> devices_;  // reader full name -> device
};

}  // namespace olm::check::detail

#endif
