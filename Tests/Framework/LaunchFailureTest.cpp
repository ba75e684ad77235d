// Worker threads that cannot be created. This program is linked with
// --wrap=pthread_create: the framework's thread creations come here first and
// fail while failingCreations counts down.
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "FakeBrand.h"
#include "FrameworkTestSupport.h"

namespace {
std::atomic<int> failingCreations{0};
}

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                                     void* argument);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*entry)(void*),
                                     void* argument) {
    int left = failingCreations.load();
    while (left > 0)
        if (failingCreations.compare_exchange_weak(left, left - 1)) return EAGAIN;
    return __real_pthread_create(thread, attributes, entry, argument);
}

namespace olmtest {
namespace {

class LaunchFailureTest : public FakeBrandTest {
protected:
    void TearDown() override {
        failingCreations = 0;
        withinDeadline([&] { return module.stop(); }, "module stop");
        FakeBrandTest::TearDown();
    }
    FakeCaptureModule module;
};

TEST_F(LaunchFailureTest, AModuleWhoseWatchThreadCannotStartClosesItsVendorLibraryAndStaysStopped) {
    bus.attach(1);
    failingCreations = 1;
    EXPECT_EQ(CAPTURE_ERROR, module.start(log.callback()));
    EXPECT_EQ(0, failingCreations.load()) << "the watch thread was not created through pthread_create";
    EXPECT_EQ(1, bus.count(Hook::OpenVendor));
    EXPECT_EQ(1, bus.count(Hook::CloseVendor)) << "the vendor library was left open";
    EXPECT_EQ(0, bus.count(Hook::PrepareWatch));
    EXPECT_EQ(CAPTURE_NOT_STARTED, module.stop());
    // A later start is attempted afresh.
    EXPECT_EQ(CAPTURE_OK, module.start(log.callback()));
    EXPECT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1"));
}

TEST_F(LaunchFailureTest, AReaderWhoseThreadCannotStartIsNotRunning) {
    bus.attach(1);
    FakeReader reader(1, bus.script(1));
    failingCreations = 1;
    EXPECT_EQ(CAPTURE_ERROR, reader.start(log.callback()));
    EXPECT_EQ(CAPTURE_NOT_STARTED, reader.stop());
    EXPECT_EQ(CAPTURE_OK, reader.start(log.callback()));
    EXPECT_TRUE(bus.waitCount(Hook::OpenDevice, 1, 1));
    EXPECT_EQ(CAPTURE_OK, reader.stop());
}

TEST_F(LaunchFailureTest, AReaderWhoseThreadCannotStartStaysRegisteredAndTurnsCallersAway) {
    // The reader's launch, right after its preparation on the watch thread, fails.
    bus.setAction(Hook::PrepareStart, [](int) { failingCreations = 1; });
    bus.attach(1);
    ASSERT_EQ(CAPTURE_OK, module.start(log.callback()));
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1")) << "announced all the same";
    EXPECT_EQ(0, failingCreations.load());
    EXPECT_EQ(0, bus.count(Hook::OpenDevice, 1));
    ASSERT_EQ(CAPTURE_OK, module.startCapture("Fake FAKE_1"));
    // No capture loop serves it: every wait is refused at once, the
    // unlimited one and the timed one alike.
    HostImage image;
    for (int32_t timeoutMs : {0, 3000}) {
        AsyncCall getImage([&] { return module.getImage("Fake FAKE_1", timeoutMs, &image.record); }, "getImage");
        EXPECT_EQ(CAPTURE_NOT_STARTED, getImage.result()) << timeoutMs;
        EXPECT_LT(getImage.elapsed().count(), 1000) << timeoutMs;
    }
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return module.stop(); }, "module stop"));
    EXPECT_EQ(1, bus.count(Hook::ReaderDestroyed, 1));
}

}  // namespace
}  // namespace olmtest
