// The platform services on Linux: the dynamic loader, /proc and the
// monotonic clock.
#include <olm/platform/Platform.h>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace olm::platform {

// Returns null on failure and fills error only then; error may be null when the caller does not
// want the reason.
LibraryHandle loadLibrary(const std::string& path, std::string* error) {
    // Drops any message left by an earlier loader call, so that the dlerror below can only speak
    // of this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here, not at the first call into the library;
    // RTLD_LOCAL keeps its symbols out of the look-ups of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) {
        // dlerror clears its message when read, so it is read once and kept.
        const char* reason = dlerror();
        *error = reason != nullptr ? reason : path;
        // The loader names a missing dependency ("libX.so: cannot open shared
        // object file") but not where it looked for it.
        if (error->find("cannot open shared object file") != std::string::npos &&
            error->compare(0, path.size() + 1, path + ":") != 0 && isRegularFile(path))
            *error = path + ": " + *error +
                     " (looked for through its run path, LD_LIBRARY_PATH and the system's library folders)";
    }
    return handle;
}

LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error) {
    // dlopen takes a name with a slash as a path and skips its search, so such a name is refused
    // here.
    if (hasFolderSeparator(fileName)) {
        if (error != nullptr) *error = fileName + ": not a bare file name";
        return nullptr;
    }
    return loadLibrary(fileName, error);  // dlopen's search: run paths, LD_LIBRARY_PATH, the system's folders
}

// Works on the text that loadLibrary leaves in error. With path "/opt/p.so", "/opt/p.so: libX.so:
// cannot open shared object file" is cut at the marker to "/opt/p.so: libX.so", then after the
// last ": " to "libX.so".
std::string missingDependency(const std::string& path, const std::string& loadError) {
    // dlerror: "<file>: cannot open shared object file: ..."; the file is the
    // one asked for, or a library it needs.
    static const std::string marker = ": cannot open shared object file";
    const std::size_t at = loadError.find(marker);
    if (at == std::string::npos || at == 0) return std::string();
    std::string name = loadError.substr(0, at);
    // loadLibrary puts the path asked for in front: "<path>: <file>: cannot open".
    const std::size_t colon = name.rfind(": ");
    if (colon != std::string::npos) name = name.substr(colon + 2);
    // A message that names path itself means that the library asked for is absent, not one of its
    // dependencies.
    if (name.empty() || name == path) return std::string();
    return name;
}

void* librarySymbol(LibraryHandle library, const char* name) {
    // dlsym would take a null handle as RTLD_DEFAULT and search the whole program.
    if (library == nullptr) return nullptr;
    void* address = dlsym(library, name);
    // dlsym also searches the libraries this one depends on: a plug-in that
    // links its simulator would otherwise pass for one.
    link_map* own = nullptr;
    link_map* definer = nullptr;
    Dl_info info{};
    // The symbol counts only if the object that holds its address is the very one behind the
    // handle, which comparing the two link_map pointers tells. A symbol whose address is null
    // counts as absent.
    if (address == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(address, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) == 0 || definer != own)
        return nullptr;
    return address;
}

void freeLibrary(LibraryHandle library) {
    if (library != nullptr) dlclose(library);
}

// RTLD_NOLOAD gives a handle only if the library is already in the process, and loads nothing.
bool isLibraryLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    // The successful look-up counted a reference, which is given back here so that asking does not
    // keep the library loaded.
    dlclose(handle);
    return true;
}

// Reads errno at the time of the call, so call it before anything else that may set errno.
std::string systemErrorText() { return systemErrorText(static_cast<unsigned long>(errno)); }

std::string systemErrorText(unsigned long code) { return std::strerror(int(code)); }

namespace {
// Follows symbolic links, so the result is the folder of the real file, not of a link to it. Empty
// when the path cannot be resolved.
std::string resolvedFolder(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return {};
    std::string folder(resolved);
    // The resolved path is absolute, so a slash is always found: "/usr/lib/x.so" leaves
    // "/usr/lib", while "/x.so" leaves nothing and becomes "/" below.
    folder.erase(folder.rfind('/'));
    return folder.empty() ? "/" : folder;
}
}  // namespace

std::string folderOfBinaryContaining(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    // A program started through PATH is named without a folder.
    return resolvedFolder(std::strchr(info.dli_fname, '/') != nullptr ? info.dli_fname : "/proc/self/exe");
}

// While the returned reference is held, the loader does not unmap the binary that contains this
// code. Null means that nothing is held; releaseThisBinary accepts that too.
LibraryHandle holdThisBinary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&holdThisBinary), &info) == 0 || info.dli_fname == nullptr ||
        std::strchr(info.dli_fname, '/') == nullptr)
        return nullptr;
    // Already loaded: the loader only counts one more reference.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}

void releaseThisBinary(LibraryHandle hold) { freeLibrary(hold); }

bool processIsEnding() { return false; }

std::string folderOfProgram() { return resolvedFolder("/proc/self/exe"); }

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool hasFolderSeparator(const std::string& text) { return text.find('/') != std::string::npos; }

// An empty folder gives the bare name, since a slash in front would turn it into a path from the
// root.
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root keeps its slash: "/x" gives "/", "a/b" gives "a", and a bare "x" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The names come in the order of readdir, unsorted and with "." and ".." among them. A folder that
// cannot be opened gives an empty list, with no error.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* directory = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(directory)) names.emplace_back(entry->d_name);
        closedir(directory);
    }
    return names;
}

// The count wraps to 0 after 2^32 ms, about 49.7 days, so compare ticks by their unsigned 32-bit
// difference, not by which is larger.
uint32_t millisecondTick() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    return uint32_t(ms);
}

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The caller holds mutex, and deadlineNs is on the clock of monotonicNanoseconds: 2500000000
// becomes 2 s and 500000000 ns. False means that the deadline passed; true can also be a spurious
// wake-up, so the caller tests its condition again.
bool waitUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t deadlineNs) {
    timespec deadline{};
    deadline.tv_sec = time_t(deadlineNs / 1000000000);
    deadline.tv_nsec = long(deadlineNs % 1000000000);
    return pthread_cond_clockwait(condition, mutex, CLOCK_MONOTONIC, &deadline) != ETIMEDOUT;
}

// Calls straight through: an exception from function passes on to the caller, and true means that
// function returned.
bool callCatchingForeignException(void (*function)(void*), void* context) {
    function(context);
    return true;
}

}  // namespace olm::platform
