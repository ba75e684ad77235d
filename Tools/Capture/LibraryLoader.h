// The dynamic loader as olm-capture check uses it: a plug-in loaded as a host
// loads it, and whether a library is in the process already. What differs
// between systems lives in the platform layer (Library/Platform). Any thread
// may call.
#ifndef OLM_CAPTURE_LIBRARY_LOADER_H
#define OLM_CAPTURE_LIBRARY_LOADER_H

#include <string>

namespace olm::check {

// Loads the library with every symbol bound at once and its symbols kept to
// itself; null, with the loader's reason in error, when it cannot. A file
// the loader cannot map whole is refused without loading it.
void* loadLibrary(const std::string& path, std::string& error);
// The address of the symbol the library offers under name, or null.
void* findSymbol(void* library, const char* name);
void unloadLibrary(void* library);
// Whether the file is loaded in this process already (by any name).
bool isLoaded(const std::string& path);

}  // namespace olm::check

#endif
