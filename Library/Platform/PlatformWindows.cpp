// The platform services on Windows: the system loader with its safe search
// flags, the module file names and GetTickCount. Paths are UTF-8 in our
// interfaces and UTF-16 at every call into Windows (the W functions), so
// that any folder name works whatever the system's code page.
#include <olm/platform/Platform.h>
#include <olm/platform/WindowsText.h>

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace olm::platform {

namespace {

// Set by DllMain when the loader detaches this DLL because the process ends.
std::atomic<bool> processEnding{false};

void rememberLoadError(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what + ": " + systemErrorText();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The full path of a module (null: the program), in UTF-8; empty if unknown.
std::string modulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return utf8Text(path);
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::string moduleFolder(HMODULE module) {
    std::string folder = modulePath(module);
    const size_t separator = folder.find_last_of("/\\");
    if (separator == std::string::npos) return {};
    folder.erase(separator);
    return folder;
}

// path made absolute against the current folder; empty on failure.
std::wstring fullPath(const std::string& path) {
    const std::wstring wide = widePath(path);
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    return full;
}

std::wstring systemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The DLL names that the import table of the image at base names.
std::vector<std::string> importedDlls(const unsigned char* base) {
    std::vector<std::string> names;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return names;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
        return names;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return names;
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry)
        names.emplace_back(reinterpret_cast<const char*>(base + entry->Name));
    return names;
}

// Why the DLL at full could not be loaded when Windows says only that "the
// specified module could not be found": the first DLL it (or a DLL beside it
// that it imports) needs that is neither loaded nor in its folder nor in the
// system folder, with where it was looked for. Empty when none is missing.
std::string missingDependency(const std::wstring& full, int depth = 0) {
    if (depth > 4) return {};
    // Mapped as an image without running it or resolving its imports.
    HMODULE mapped = LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    if (mapped == nullptr) return {};
    const auto* base = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(mapped) & ~uintptr_t(3));
    const std::vector<std::string> imports = importedDlls(base);
    FreeLibrary(mapped);
    const std::wstring folder = full.substr(0, full.find_last_of(L"\\/"));
    const std::wstring system = systemFolder();
    for (const std::string& name : imports) {
        const std::wstring wide = widePath(name);
        if (name.rfind("api-ms-", 0) == 0 || name.rfind("ext-ms-", 0) == 0) continue;  // API sets
        if (GetModuleHandleW(wide.c_str()) != nullptr) continue;
        const std::wstring beside = folder + L"\\" + wide;
        if (fileExists(beside)) {
            const std::string deeper = missingDependency(beside, depth + 1);
            if (!deeper.empty()) return deeper;
            continue;
        }
        if (!system.empty() && fileExists(system + L"\\" + wide)) continue;
        return name + " (needed by " + utf8Text(full.substr(full.find_last_of(L"\\/") + 1)) +
               ") was not found: looked in " + utf8Text(folder) + " and " + utf8Text(system);
    }
    return {};
}

}  // namespace

std::wstring widePath(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    // Not UTF-8: taken in the system's code page, as the A functions would.
    const UINT codePage = length > 0 ? CP_UTF8 : CP_ACP;
    const int size = length > 0 ? length : MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

std::string utf8Text(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

LibraryHandle loadLibrary(const std::string& path, std::string* error) {
    // The library's own dependencies come from its folder, then from the
    // system folders; never from the current directory or the PATH. That
    // search needs a fully qualified path.
    const std::wstring full = fullPath(path);
    if (full.empty()) {
        rememberLoadError(error, path);
        return nullptr;
    }
    HMODULE module =
        LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        const DWORD code = GetLastError();
        const std::string missing = code == ERROR_MOD_NOT_FOUND && fileExists(full) ? missingDependency(full) : "";
        if (error != nullptr) *error = path + ": " + (missing.empty() ? systemErrorText(code) : missing);
    }
    return reinterpret_cast<LibraryHandle>(module);
}

LibraryHandle loadSystemLibrary(const std::string& fileName, std::string* error) {
    if (hasFolderSeparator(fileName)) {
        if (error != nullptr) *error = fileName + ": not a bare file name";
        return nullptr;
    }
    HMODULE module = LoadLibraryExW(widePath(fileName).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && error != nullptr)
        *error = fileName + ": " + systemErrorText() + " (looked in " + utf8Text(systemFolder()) + ")";
    return reinterpret_cast<LibraryHandle>(module);
}

void* librarySymbol(LibraryHandle library, const char* name) {
    if (library == nullptr) return nullptr;
    // GetProcAddress looks only at the module's own export table.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::string missingDependency(const std::string&, const std::string&) {
    // ERROR_MOD_NOT_FOUND names no file: for the library itself and for a
    // DLL it imports alike.
    return std::string();
}

bool isLibraryLoaded(const std::string& path) {
    const std::wstring full = fullPath(path);
    if (full.empty()) return false;
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, full.c_str(), &module) && module != nullptr;
}

LibraryHandle holdThisBinary() {
    // Without UNCHANGED_REFCOUNT the look-up counts one more reference.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&holdThisBinary),
                            &module))
        return nullptr;
    return reinterpret_cast<LibraryHandle>(module);
}

void releaseThisBinary(LibraryHandle hold) { freeLibrary(hold); }

bool processIsEnding() { return processEnding.load(); }

std::string systemErrorText() { return systemErrorText(GetLastError()); }

std::string systemErrorText(unsigned long code) {
    wchar_t text[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        DWORD(code), 0, text, DWORD(sizeof text / sizeof text[0]), nullptr);
    std::string reason = utf8Text(std::wstring(text, length));
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason.empty() ? "error " + std::to_string(code) : reason;
}

std::string folderOfBinaryContaining(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    return moduleFolder(module);
}

std::string folderOfProgram() { return moduleFolder(nullptr); }

bool isAbsolutePath(const std::string& path) {
    if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) return true;  // C:\...
    // \\server\share, and \folder on the current drive: neither is taken
    // against another folder.
    return !path.empty() && isSeparator(path[0]);
}

bool hasFolderSeparator(const std::string& text) { return text.find_first_of("/\\") != std::string::npos; }

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return isSeparator(folder.back()) ? folder + name : folder + "\\" + name;
}

std::string fileNameOf(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string folderOf(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string(".") : path.substr(0, separator == 0 ? 1 : separator);
}

bool isRegularFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(widePath(joinPath(folder, "*")).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(utf8Text(entry.cFileName));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

uint32_t millisecondTick() { return uint32_t(GetTickCount()); }

int64_t monotonicNanoseconds() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return int64_t(value.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t ticks = int64_t(now.QuadPart);
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

bool waitUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t deadlineNs) {
    // winpthreads has no wait on a monotonic deadline; it waits for a span,
    // taken afresh from the monotonic clock on every call.
    const int64_t remaining = deadlineNs - monotonicNanoseconds();
    if (remaining <= 0) return false;
    timespec span{};
    span.tv_sec = time_t(remaining / 1000000000);
    span.tv_nsec = long(remaining % 1000000000);
    return pthread_cond_timedwait_relative_np(condition, mutex, &span) != ETIMEDOUT;
}

}  // namespace olm::platform

// The entry point that the loader calls in every DLL that links this layer
// (the C run time's DllMainCRTStartup calls it, then runs the DLL's static
// destructors at detach). It runs under the loader lock, so it only notes
// why the DLL is detached: reserved is non-null when the process ends, and
// the static destructors that follow then leave alone what the ended threads
// held (processIsEnding). Nothing here loads, waits or joins. A program
// that links this layer has the function too, and nothing calls it there.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) olm::platform::processEnding.store(true);
    return TRUE;
}

// callCatchingForeignException: a small frame of its own whose exception
// handler (olmForeignExceptionHandler) takes MSVC's C++ exceptions. The
// handler unwinds the frames above to olmForeignExceptionLanding, which
// returns 0; a normal return gives 1. Everything else searches on, so that
// GCC's own exceptions reach the caller's catch blocks.
extern "C" {
int olmCallWithForeignHandler(void (*function)(void*), void* context);
void olmForeignExceptionLanding();
EXCEPTION_DISPOSITION olmForeignExceptionHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                 DISPATCHER_CONTEXT* dispatch);
}

asm(R"(
    .text
    .globl olmCallWithForeignHandler
    .def olmCallWithForeignHandler; .scl 2; .type 32; .endef
    .seh_proc olmCallWithForeignHandler
olmCallWithForeignHandler:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler olmForeignExceptionHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    movl $1, %eax
    movq %rbp, %rsp
    popq %rbp
    retq
    .globl olmForeignExceptionLanding
olmForeignExceptionLanding:
    movq %rbp, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

namespace {
constexpr DWORD kMsvcCppException = 0xE06D7363;  // "\xE0msc"
}  // namespace

extern "C" EXCEPTION_DISPOSITION olmForeignExceptionHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                            DISPATCHER_CONTEXT* dispatch) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) return ExceptionContinueSearch;
    if (record->ExceptionCode != kMsvcCppException) return ExceptionContinueSearch;
    // Runs the unwind handlers of the frames above (the library's own
    // clean-up), then resumes at the landing with 0 in eax.
    RtlUnwindEx(frame, reinterpret_cast<void*>(&olmForeignExceptionLanding), record, nullptr, context,
                dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}

namespace olm::platform {

bool callCatchingForeignException(void (*function)(void*), void* context) {
    return olmCallWithForeignHandler(function, context) != 0;
}

}  // namespace olm::platform
