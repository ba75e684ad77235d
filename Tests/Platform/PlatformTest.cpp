// The platform layer: paths, the binary's own folder, library loading, the
// tick, monotonic waits, and calls into code that raises exceptions.
#include <olm/platform/Platform.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using olm::platform::fileNameOf;
using olm::platform::folderOf;

// Exercises the platform layer directly. A table of paths goes through the split functions, the
// program looks up and lists its own folder, a library that does not exist is requested, a timed
// wait is measured against two clocks, and small callbacks run through the exception guard. The
// tests share no state, so their order does not matter. Windows builds use their own path table
// and add a test for exceptions raised outside this compiler's runtime.
struct PathCase {
    std::string path;
    std::string folder;
    std::string file;
    bool absolute;
};

TEST(Platform, PathsSplitAndJoinAsTheSystemWritesThem) {
#if defined(_WIN32)
    // Both separators split here, and a leading slash counts as absolute even without a drive
    // letter.
    const std::vector<PathCase> cases = {
        {"C:\\plugins\\OlmModuleNitgen.dll", "C:\\plugins", "OlmModuleNitgen.dll", true},
        {"C:/plugins/NBioBSP.dll", "C:/plugins", "NBioBSP.dll", true},
        {"\\\\server\\share\\x.dll", "\\\\server\\share", "x.dll", true},
        {"/work/plugins/x.dll", "/work/plugins", "x.dll", true},
        {"plugins\\x.dll", "plugins", "x.dll", false},
        {"x.dll", ".", "x.dll", false},
    };
    EXPECT_EQ(olm::platform::joinPath("C:\\a", "b.dll"), "C:\\a\\b.dll");
    EXPECT_TRUE(olm::platform::hasFolderSeparator("a\\b"));
#else
    // The folder normally loses its last separator, but "/x.so" keeps "/", since cutting it would
    // leave an empty folder. A bare name gives ".".
    const std::vector<PathCase> cases = {
        {"/usr/lib/olm/libOlmModuleNitgen.so", "/usr/lib/olm", "libOlmModuleNitgen.so", true},
        {"/x.so", "/", "x.so", true},
        {"plugins/x.so", "plugins", "x.so", false},
        {"x.so", ".", "x.so", false},
    };
    EXPECT_EQ(olm::platform::joinPath("/a", "b.so"), "/a/b.so");
#endif
    for (const PathCase& c : cases) {
        EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
        EXPECT_EQ(fileNameOf(c.path), c.file) << c.path;
        EXPECT_EQ(olm::platform::isAbsolutePath(c.path), c.absolute) << c.path;
    }
    EXPECT_TRUE(olm::platform::hasFolderSeparator("a/b"));
    EXPECT_FALSE(olm::platform::hasFolderSeparator("nitgen"));
    // An empty folder adds no separator; "/b" would turn a relative name into one at the root.
    EXPECT_EQ(olm::platform::joinPath("", "b"), "b");
}

TEST(Platform, TheProgramFindsItsOwnFolderAndFile) {
    const std::string folder = olm::platform::folderOfProgram();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(olm::platform::folderOfBinaryContaining(reinterpret_cast<const void*>(&olm::platform::folderOfProgram)),
              folder);
    EXPECT_TRUE(olm::platform::isAbsolutePath(folder)) << folder;
    bool found = false;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and any file extension is accepted.
    for (const std::string& name : olm::platform::folderEntries(folder))
        found = found || name.rfind("olm_platform_tests", 0) == 0;
    EXPECT_TRUE(found) << "the program is not listed in " << folder;
}

TEST(Platform, AMissingLibraryFailsWithAReason) {
    const std::string path =
        olm::platform::joinPath(olm::platform::folderOfProgram(), olm::platform::sharedLibraryFile("OlmNoSuchLibrary"));
    std::string error;
    EXPECT_EQ(olm::platform::loadLibrary(path, &error), nullptr);
    EXPECT_NE(error.find("OlmNoSuchLibrary"), std::string::npos) << error;
    EXPECT_EQ(olm::platform::loadLibrary(path), nullptr);  // the reason is optional
    // The library itself missing is no missing dependency.
    EXPECT_EQ(olm::platform::missingDependency(path, error), "") << error;
    // A vendor library is never taken from the current folder or the PATH.
    EXPECT_EQ(olm::platform::loadSystemLibrary(olm::platform::sharedLibraryFile("OlmNoSuchLibrary")), nullptr);
    olm::platform::freeLibrary(nullptr);
    EXPECT_EQ(olm::platform::librarySymbol(nullptr, "getModules"), nullptr);
}

// A library found but missing one it links (a plug-in without its vendor
// library): the loader's error names that one, on Linux.
TEST(Platform, AMissingDependencyIsReadFromTheLoadersError) {
#if defined(_WIN32)
    EXPECT_EQ(
        olm::platform::missingDependency("C:\\olm\\OlmModuleNitgen.dll", "The specified module could not be found."),
        "");
#else
    const std::string plugin = "/usr/lib/olm/libOlmModuleNitgen.so";
    EXPECT_EQ(olm::platform::missingDependency(
                  plugin, "libOlmSimNitgen.so: cannot open shared object file: No such file or directory"),
              "libOlmSimNitgen.so");
    // As loadLibrary words it: the plug-in's path first, then where it looked.
    EXPECT_EQ(
        olm::platform::missingDependency(
            plugin, plugin + ": libOlmSimNitgen.so: cannot open shared object file: No such file or directory "
                             "(looked for through its run path, LD_LIBRARY_PATH and the system's library folders)"),
        "libOlmSimNitgen.so");
    EXPECT_EQ(olm::platform::missingDependency(plugin,
                                               plugin + ": cannot open shared object file: No such file or directory"),
              "");
    EXPECT_EQ(olm::platform::missingDependency(plugin, plugin + ": undefined symbol: ufsInit"), "");
    EXPECT_EQ(olm::platform::missingDependency(plugin, ""), "");
#endif
}

TEST(Platform, TheTickAndTheMonotonicClockGoForward) {
    const uint32_t tick = olm::platform::millisecondTick();
    const int64_t before = olm::platform::monotonicNanoseconds();
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mutex);
    // Nobody signals: the wait ends at its deadline (any wake before it is
    // spurious and waited again), and a passed deadline returns at once.
    const int64_t deadline = before + 30 * 1000000;
    while (olm::platform::waitUntil(&condition, &mutex, deadline)) {}
    EXPECT_GE(olm::platform::monotonicNanoseconds(), deadline);
    EXPECT_FALSE(olm::platform::waitUntil(&condition, &mutex, before));
    pthread_mutex_unlock(&mutex);
    EXPECT_LT(uint32_t(olm::platform::millisecondTick() - tick), 60000u);
    EXPECT_GE(uint32_t(olm::platform::millisecondTick() - tick), 25u);
}

void returnsNormally(void* context) { *static_cast<int*>(context) = 1; }
void throwsOurOwn(void*) { throw std::runtime_error("ours"); }

TEST(Platform, OurOwnExceptionsPassThroughAGuardedCall) {
    int called = 0;
    EXPECT_TRUE(olm::platform::callCatchingForeignException(returnsNormally, &called));
    EXPECT_EQ(called, 1);
    // The guard must let this exception unwind to the caller, not turn it into a false result.
    EXPECT_THROW(olm::platform::callCatchingForeignException(throwsOurOwn, nullptr), std::runtime_error);
}

#if defined(_WIN32)
// What an MSVC-built library's throw comes down to: RaiseException with the
// C++ exception code and its four parameters.
void throwsLikeMsvc(void* context) {
    // Counted before the raise, because nothing after it runs.
    ++*static_cast<int*>(context);
    ULONG_PTR parameters[4] = {0x19930520, 0, 0, 0};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 4, parameters);
}

TEST(Platform, AnotherCompilersExceptionIsDroppedAndTheCallReportsIt) {
    int calls = 0;
    // Repeated to show that the guard still works after it has caught something.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(olm::platform::callCatchingForeignException(throwsLikeMsvc, &calls));
    EXPECT_EQ(calls, 3);
    int called = 0;
    EXPECT_TRUE(olm::platform::callCatchingForeignException(returnsNormally, &called));
    EXPECT_EQ(called, 1);
}
#endif

}  // namespace
