// The guard of the places where nothing may unwind: it drops every exception
// but lets thread cancellation through; and the guard of a vendor library's
// calls into the plug-in, which also marks the thread as the plug-in's.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "ExceptionGuard.h"

namespace olm {
namespace {

TEST(ExceptionGuardTest, ReportsWhetherTheCallReturnedAndDropsWhatItThrew) {
    int calls = 0;
    EXPECT_TRUE(callDroppingExceptions([&] { ++calls; }));
    EXPECT_FALSE(callDroppingExceptions([&] {
        ++calls;
        throw std::runtime_error("a vendor call that throws");
    }));
    EXPECT_FALSE(callDroppingExceptions([&] {
        ++calls;
        throw 7;  // not even a std::exception
    }));
    EXPECT_EQ(calls, 3);
}

// Inside a vendor callback the host's calls back in count as coming from a
// plug-in thread, whether the callback returns or throws; after it, the
// library's thread is a foreign one again.
TEST(ExceptionGuardTest, VendorCallbackRunsAsAPluginThreadAndDropsWhatItThrew) {
    ASSERT_FALSE(onPluginThread());
    bool inside = false;
    EXPECT_TRUE(runVendorCallback([&] { inside = onPluginThread(); }));
    EXPECT_TRUE(inside);
    EXPECT_FALSE(onPluginThread());

    inside = false;
    EXPECT_FALSE(runVendorCallback([&] {
        inside = onPluginThread();
        throw std::runtime_error("a handler that throws");
    }));
    EXPECT_TRUE(inside);
    EXPECT_FALSE(onPluginThread()) << "the scope ends with the throw";
}

// A thread cancelled inside the guard must end as cancelled: a guard that
// swallowed the cancellation's unwinding would make the run time abort the
// process, and code after the guard would run on a cancelled thread.
struct Cancellable {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t never = PTHREAD_COND_INITIALIZER;  // never signalled
    bool pastTheGuard = false;
};

void* waitInsideTheGuard(void* argument) {
    auto* state = static_cast<Cancellable*>(argument);
    callDroppingExceptions([state] {
        pthread_mutex_lock(&state->mutex);
        for (;;) pthread_cond_wait(&state->never, &state->mutex);  // a cancellation point
    });
    state->pastTheGuard = true;
    return nullptr;
}

TEST(ExceptionGuardTest, ThreadCancellationUnwindsThroughIt) {
#ifdef _WIN32
    GTEST_SKIP() << "winpthreads cancels a thread without unwinding its stack";
#endif
    Cancellable state;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &waitInsideTheGuard, &state), 0);
    // Deferred: acted on at the thread's first cancellation point, the wait.
    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(state.pastTheGuard);
}

}  // namespace
}  // namespace olm
