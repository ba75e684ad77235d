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

// Why the dynamic loader cannot be given the file, or empty when it can: not
// a shared object of this platform, or cut short so that a part the loader
// maps (an ELF segment, a PE section) reaches past the file's end. The loader
// maps such a file as it is, and its first read past the end kills the
// process (SIGBUS), so a host checks first. The reason names no file; a
// file that cannot be opened gets none, the loader says why.
OLM_HOST_EXPORT std::string unloadableReason(const std::string& path);

}  // namespace olm::host

#endif
