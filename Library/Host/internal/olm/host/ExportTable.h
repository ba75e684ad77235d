// What a shared library file offers to the dynamic loader, read from the file
// itself without loading it, so that nothing in the library runs and nothing
// it says of itself is trusted. Plain functions; any thread may call them.
// Internal: for olm-capture check and the tests, not part of the installed
// headers (the function stays exported for them).
#ifndef OLM_HOST_EXPORT_TABLE_H
#define OLM_HOST_EXPORT_TABLE_H

#include <olm/host/Export.h>

#include <set>
#include <string>

namespace olm::host {

// The names the library defines and makes visible to dlsym: functions and
// data of global, weak or unique binding whose visibility is not hidden.
// Imported names and version nodes are not among them. Throws Error naming
// the file when it cannot be read or is no shared object of this platform.
OLM_HOST_EXPORT std::set<std::string> exportedSymbols(const std::string& path);

}  // namespace olm::host

#endif
