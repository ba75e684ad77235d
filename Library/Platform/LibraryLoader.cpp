// The run-time library loader, on the services of this layer; the same on
// every system.
#include <olm/platform/LibraryLoader.h>
#include <olm/platform/Platform.h>

#include <cstring>
#include <string>

namespace olm::platform {

namespace {

// Found while the binary that links this loader (the plug-in) is being
// loaded, so that a relative path the host loaded it by is taken against the
// directory current at that moment.
const std::string ownFolder = folderOfBinaryContaining(reinterpret_cast<const void*>(&ownFolder));

}  // namespace

PDLL::PDLL() : generation_(millisecondTick()) {}

PDLL::~PDLL() {
    useCount_ = 0;
    freeLibrary(handle_);
    delete[] fileName_;
}

void PDLL::setFileName(const char* name) {
    if (handle_ != nullptr) return;
    delete[] fileName_;
    fileName_ = nullptr;
    if (name == nullptr) return;
    const size_t length = std::strlen(name);
    fileName_ = new char[length + 1];
    std::memcpy(fileName_, name, length + 1);
}

bool PDLL::load() {
    if (++useCount_ != 1 || fileName_ == nullptr) return false;
    // An absolute path as it is. Otherwise the plug-in's own folder first,
    // then, for a bare file name, the system's own search for libraries
    // (never the current directory or, on Windows, the PATH). A relative
    // path with a folder in it is taken only against the plug-in's folder:
    // the loader would take it against the current directory.
    if (isAbsolutePath(fileName_)) {
        handle_ = loadLibrary(fileName_);
        return handle_ != nullptr;
    }
    if (!ownFolder.empty()) handle_ = loadLibrary(joinPath(ownFolder, fileName_));
    if (handle_ == nullptr && !hasFolderSeparator(fileName_)) handle_ = loadSystemLibrary(fileName_);
    return handle_ != nullptr;
}

void PDLL::unload() {
    if (useCount_ == 0) return;
    if (--useCount_ >= 1) return;
    freeLibrary(handle_);
    handle_ = nullptr;
    markUnresolved();
    delete[] fileName_;
    fileName_ = nullptr;
}

void PDLL::adoptResolutions(Resolution* entries, size_t count) {
    resolutions_ = entries;
    resolutionCount_ = count;
    markUnresolved();
}

void PDLL::markUnresolved() {
    // Any stamp but the generation means "not resolved".
    for (size_t i = 0; i < resolutionCount_; ++i) {
        resolutions_[i].address.store(nullptr, std::memory_order_relaxed);
        resolutions_[i].stamp.store(generation_ + 1, std::memory_order_relaxed);
    }
}

void* PDLL::resolve(Resolution& entry, const char* name) const {
    if (handle_ == nullptr) return nullptr;
    if (entry.stamp.load(std::memory_order_acquire) == generation_)
        return entry.address.load(std::memory_order_relaxed);
    // Resolved into a local first: a concurrent caller that already saw the
    // stamp must never see the address cleared. Two threads resolving at once
    // store the same address.
    void* address = librarySymbol(handle_, name);
    entry.address.store(address, std::memory_order_relaxed);
    entry.stamp.store(generation_, std::memory_order_release);
    return address;
}

}  // namespace olm::platform
