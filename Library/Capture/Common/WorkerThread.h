// Worker threads of modules and readers, and the thread identity checks that
// let an owner refuse a stop from one of the plug-in's own threads.
#ifndef OLM_WORKER_THREAD_H
#define OLM_WORKER_THREAD_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace olm {

// Anything with a run operation. Modules and readers derive from their host
// interface first and from Runnable second, and are destroyed through it.
class Runnable {
public:
    virtual ~Runnable() = default;
    virtual int32_t run() = 0;
};

// Owns one POSIX thread that executes a Runnable's run.
// Created, launched, joined and destroyed by its owner's start and stop, which
// the owner serialises; never shared beyond that.
class WorkerThread {
public:
    explicit WorkerThread(Runnable* target) : target_(target) {}
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread; false when it could not be created.
    bool launch();
    // Waits for the thread to end. Refused (false) from the thread itself.
    bool join();

    // The Runnable whose run the calling thread executes, or null when the
    // calling thread is no worker of this plug-in.
    static Runnable* currentTarget();

private:
    static void* threadEntry(void* argument);

    Runnable* target_;  // not owned
    pthread_t thread_{};
    // True while no thread runs under this object's control. Written by the
    // owner's thread only; atomic because the destructor may run elsewhere.
    std::atomic<bool> finished_{true};
};

// True on any thread of this plug-in: a module's watch thread, a reader's
// capture thread, or a vendor-library thread while it delivers a notification
// (see VendorCallbackScope). A module refuses stop and start there.
bool onPluginThread();

// Marks the calling thread as delivering a vendor-library notification for as
// long as the scope lives, so that a host calling back into the module from
// the events it raises is treated like one on a plug-in thread.
class VendorCallbackScope {
public:
    VendorCallbackScope();
    ~VendorCallbackScope();
    VendorCallbackScope(const VendorCallbackScope&) = delete;
    VendorCallbackScope& operator=(const VendorCallbackScope&) = delete;
};

// The pauses of a worker loop. A pause ends early once the owner's started
// flag clears, so that stop does not wait out a two-second watch interval,
// and when another thread hurries the worker on. Shared by the owner's worker
// (which sleeps) and the threads that wake it; the mutex orders the flag
// change and the hurry with the wait.
class Pacer {
public:
    explicit Pacer(const std::atomic<bool>& keepGoing) : keepGoing_(keepGoing) {}

    // Sleeps for ms milliseconds, or until wake() after keepGoing went false,
    // or until hurry() (also one made before the pause began).
    void pause(int ms);
    // Call after clearing keepGoing.
    void wake();
    // Ends the current or the next pause at once.
    void hurry();

private:
    const std::atomic<bool>& keepGoing_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool hurried_ = false;  // guarded by mutex_
};

}  // namespace olm

#endif
