// Test support: whether another thread of this process is asleep in the
// system (blocked on a lock, a condition or a wait) rather than running.
// The one place in the tests that asks the operating system about a thread.
#ifndef OLM_TEST_THREAD_STATE_H
#define OLM_TEST_THREAD_STATE_H

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace olmtest {

// Names the calling thread for threadIsAsleep; never 0. Windows: a handle of
// the calling thread, kept open for the rest of the process.
inline uint64_t currentThreadToken() {
#if defined(_WIN32)
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                    THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
    return uint64_t(uintptr_t(self));
#else
    return uint64_t(syscall(SYS_gettid));
#endif
}

// Linux: the kernel's state of the thread is S or D. Windows: the thread
// used no processor time over 50 ms.
inline bool threadIsAsleep(uint64_t token) {
#if defined(_WIN32)
    auto used = [token](uint64_t& total) {
        FILETIME created, ended, kernel, user;
        if (!GetThreadTimes(HANDLE(uintptr_t(token)), &created, &ended, &kernel, &user)) return false;
        total = (uint64_t(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
                (uint64_t(user.dwHighDateTime) << 32 | user.dwLowDateTime);
        return true;
    };
    uint64_t before = 0, after = 0;
    if (!used(before)) return false;
    Sleep(50);
    return used(after) && after == before;
#else
    std::ifstream stat("/proc/self/task/" + std::to_string(token) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');  // the state follows "(name) "
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    return text[close + 2] == 'S' || text[close + 2] == 'D';
#endif
}

}  // namespace olmtest

#endif
