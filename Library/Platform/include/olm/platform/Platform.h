// The operating-system services that differ between Linux and Windows, one
// home each: loading libraries, the folder of a loaded binary, file paths,
// the millisecond tick and monotonic condition waits. PlatformPosix.cpp and
// PlatformWindows.cpp implement them; the build compiles one of the two.
// Every function may be called from any thread.
#ifndef OLM_PLATFORM_PLATFORM_H
#define OLM_PLATFORM_PLATFORM_H

#include <pthread.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace olm::platform {

// ---- Libraries ----

// A loaded library (dlopen handle, or HMODULE), null for none.
using LibraryHandle = void*;

// Loads the library at path with immediate binding and symbols kept local.
// Its own dependencies are looked for in its folder first (ELF: the library's
// run path, $ORIGIN; Windows: the folder of path, then the system folders).
// Null on failure, with the reason in *error when error is given. (No
// thread-local "last error": a plug-in that links this layer would leave its
// thread-local block on host threads after it is unloaded.)
LibraryHandle loadLibrary(const std::string& path, std::string* error = nullptr);

// Loads a library named by file name alone through the system's own search
// for libraries, never from the current directory: on Windows System32 only
// (not the PATH either); on Linux the dynamic loader's search (run paths,
// LD_LIBRARY_PATH, the system's library folders). Null for a name with a
// folder in it; the reason in *error as for loadLibrary.
LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error = nullptr);

// The address of the function or datum name that the library itself defines,
// or null. Symbols of the libraries it depends on do not count.
void* librarySymbol(LibraryHandle library, const char* name);

// The library that loading path failed for want of, read from the error
// loadLibrary gave: one the file links that is found neither beside it nor
// in the system's library folders ("libOlmSimNitgen.so"). Empty when the load
// failed for another reason, or when the system's error names no file
// (Windows).
std::string missingDependency(const std::string& path, const std::string& loadError);

// Releases a library that loadLibrary or loadSystemLibrary returned; null is
// ignored.
void freeLibrary(LibraryHandle library);

// Whether the library file at path is loaded in this process already (by
// any name), without loading it.
bool isLibraryLoaded(const std::string& path);

// The system's text for its error code: errno on Linux, GetLastError() on
// Windows; the calling thread's last one when code is omitted.
std::string systemErrorText();
std::string systemErrorText(unsigned long code);

// How a shared library built from base is named: "lib<base>.so" on Linux,
// "<base>.dll" on Windows. On Windows the simulated vendor libraries carry
// the vendor libraries' own file names rather than names of their own.
// Folders in a list (OLM_PLUGIN_PATH) are separated by ';' on Windows, where
// ':' follows a drive letter, and by ':' on Linux, as in PATH.
#if defined(_WIN32)
constexpr const char* kSharedLibraryPrefix = "";
constexpr const char* kSharedLibrarySuffix = ".dll";
constexpr bool kSimulatorsUseVendorFileNames = true;
constexpr char kPathListSeparator = ';';
#else
constexpr const char* kSharedLibraryPrefix = "lib";
constexpr const char* kSharedLibrarySuffix = ".so";
constexpr bool kSimulatorsUseVendorFileNames = false;
constexpr char kPathListSeparator = ':';
#endif
inline std::string sharedLibraryFile(const std::string& base) {
    return kSharedLibraryPrefix + base + kSharedLibrarySuffix;
}

// ---- The lifetime of this binary ----

// Keeps the binary (plug-in, library or program) that holds this code loaded
// until releaseThisBinary: a host's FreeLibrary or dlclose meanwhile drops
// only the host's own reference, so code that threads of this binary run
// stays in place. Null when the binary cannot be found. A plug-in holds
// itself while its module is started.
LibraryHandle holdThisBinary();
// Ends a hold that holdThisBinary gave; null is ignored. Called from code of
// that binary, so another reference (the host's) must remain.
void releaseThisBinary(LibraryHandle hold);

// True on Windows while the process ends (main returned, exit or
// ExitProcess) and the loader detaches this binary: Windows has already
// ended every other thread wherever it stood, perhaps inside a lock or a
// wait, and holds the loader lock, so code that runs then (static
// destructors) must lock, wait for, join and free nothing that those threads
// used. False otherwise, and always on Linux, where exit runs the static
// destructors with the other threads still alive.
bool processIsEnding();

// An object in static storage, destroyed with its binary as a static object
// is (at unload, or at exit on Linux), except while the process ends on
// Windows (processIsEnding): it is then left as it stands, for its threads
// and its locks went down with the process. For objects whose destructor
// joins a thread or takes a lock.
template <class T>
class KeptAtProcessEnd {
public:
    template <class... Arguments>
    explicit KeptAtProcessEnd(Arguments&&... arguments) {
        new (storage_) T(std::forward<Arguments>(arguments)...);
    }
    ~KeptAtProcessEnd() {
        if (!processIsEnding()) get().~T();
    }
    KeptAtProcessEnd(const KeptAtProcessEnd&) = delete;
    KeptAtProcessEnd& operator=(const KeptAtProcessEnd&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// ---- Files and folders ----

// The folder of the executable or library that holds address, as an absolute
// path without a trailing separator; empty if it cannot be found.
std::string folderOfBinaryContaining(const void* address);

// The folder of the running program's executable; empty if unknown.
std::string folderOfProgram();

// A path that names the same file whatever the current folder: on Windows
// also one rooted on the current drive ("\\folder\\file", "/folder/file").
bool isAbsolutePath(const std::string& path);
// True when text names a file by path (it holds a folder separator) rather
// than by a bare word.
bool hasFolderSeparator(const std::string& text);
// folder and name joined with the system's separator.
std::string joinPath(const std::string& folder, const std::string& name);
// The last component of path, and everything before it ("." when none).
std::string fileNameOf(const std::string& path);
std::string folderOf(const std::string& path);
bool isRegularFile(const std::string& path);
// The names of the entries of folder, unsorted; empty if it cannot be read.
std::vector<std::string> folderEntries(const std::string& folder);

// ---- Time ----

// The system's 32-bit millisecond tick: GetTickCount on Windows, the
// monotonic clock in milliseconds truncated to 32 bits on Linux. It wraps
// after about 49.7 days.
uint32_t millisecondTick();

// Nanoseconds on a clock that never steps back and ignores changes of the
// wall clock.
int64_t monotonicNanoseconds();

// Waits on condition (mutex held by the caller, as for pthread_cond_wait)
// until it is signalled or the monotonic clock reaches deadlineNs. Returns
// false once the deadline has passed, true otherwise (which may be a
// spurious wake: the caller re-checks its predicate).
bool waitUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t deadlineNs);

// ---- Calls into libraries of other compilers ----

// Calls function(context). False when it raised a C++ exception of another
// compiler's run time, which was then unwound and dropped: on Windows one
// of MSVC (exception code 0xE06D7363), which GCC's catch (...) cannot catch
// and which would otherwise end the process. Exceptions of this compiler
// pass through to the caller's handlers unchanged; so do hardware faults.
// On Linux every compiler's exceptions follow one ABI and reach catch (...),
// so this only calls the function.
bool callCatchingForeignException(void (*function)(void*), void* context);

}  // namespace olm::platform

#endif
