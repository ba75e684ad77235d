// Four plug-ins in one host process: all loaded, started and capturing at
// once, each with its own simulated vendor library and its own event handler
// (through the host library). Nothing may cross between them: not events,
// not images, not the wake-up of a waiting getImage, not the knowledge of
// which threads are their own, and stopping one leaves the others working.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "HostEvents.h"

namespace {

using olm::host::EventKind;
using olmrel::Brand;
using olmrel::fingerFrame;
using olmrel::frameHash;
using olmrel::HostEvents;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadersPerBrand = 2;

// One brand loaded into the process: its simulator (opened first, so that its
// devices outlive the Futronic plug-in's unloading of it), its plug-in, and
// the events the plug-in delivered.
struct Loaded {
    const Brand* brand = nullptr;
    std::unique_ptr<olm::host::Simulator> sim;
    HostEvents events;
    std::unique_ptr<olm::host::Plugin> plugin;

    CaptureModule& module() { return plugin->module(); }
    std::string reader(size_t index) const { return brand->readerName(index); }
    size_t pixels() const { return size_t(brand->defaultWidth) * size_t(brand->defaultHeight); }
};

class FourPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Brand& brand : olmrel::brands()) {
            auto loaded = std::make_unique<Loaded>();
            loaded->brand = &brand;
            loaded->sim = std::make_unique<olm::host::Simulator>(olmrel::pluginPath(brand.simulatorFile));
            loaded->sim->reset();
            loaded->plugin = std::make_unique<olm::host::Plugin>(olmrel::pluginPath(brand.pluginFile));
            for (size_t i = 0; i < kReadersPerBrand; ++i) ASSERT_TRUE(loaded->sim->attach(brand.devices[i]));
            all.push_back(std::move(loaded));
        }
        for (auto& loaded : all) loaded->plugin->start(loaded->events.handler());
        for (auto& loaded : all) {
            for (size_t i = 0; i < kReadersPerBrand; ++i) {
                ASSERT_TRUE(loaded->events.waitFor(EventKind::ReaderAdded, loaded->reader(i))) << loaded->reader(i);
                ASSERT_EQ(loaded->module().startCapture(loaded->reader(i).c_str()), CAPTURE_OK);
            }
        }
    }

    void TearDown() override {
        for (auto& loaded : all) {
            loaded->events.onEvent(nullptr);
            loaded->plugin.reset();
            loaded->sim->reset();
        }
    }

    // Every event a plug-in delivered names one of its own readers.
    void expectOnlyOwnEvents() {
        for (auto& loaded : all)
            for (const olmrel::Seen& seen : loaded->events.events())
                EXPECT_EQ(seen.reader.rfind(loaded->brand->moduleName, 0), 0u)
                    << loaded->brand->word << " delivered an event for " << seen.reader;
    }

    // Places fingers on the reader, one distinct frame after another, until
    // done() holds; returns the hashes of the frames placed. A placement that
    // the capture loop missed (it never saw the lifting before it) is simply
    // followed by another one.
    static std::set<uint64_t> placeUntil(Loaded& loaded, size_t index, uint32_t tag,
                                         const std::function<bool()>& done) {
        constexpr std::chrono::milliseconds kRound{1500};
        std::set<uint64_t> placed;
        const std::string name = loaded.reader(index);
        const std::string device = loaded.brand->devices[index];
        const auto deadline = Clock::now() + olmrel::kWait;
        for (uint32_t round = 0; !done() && Clock::now() < deadline; ++round) {
            const auto frame = fingerFrame(loaded.brand->defaultWidth, loaded.brand->defaultHeight, tag, round);
            placed.insert(frameHash(frame));
            EXPECT_TRUE(loaded.sim->place(device, frame.data()));
            // Either the image goes out as an event or to a waiting caller.
            loaded.events.waitForImage(name, frameHash(frame), done, kRound);
            EXPECT_TRUE(loaded.sim->lift(device));
            // Let every capturing reader of the plug-in grab the empty sensor.
            const long grabs = loaded.sim->calls(loaded.brand->grabOperation);
            olmrel::eventually([&] { return loaded.sim->calls(loaded.brand->grabOperation) >= grabs + 6; }, kRound);
        }
        return placed;
    }

    std::vector<std::unique_ptr<Loaded>> all;
};

// All eight readers capture at the same time, each with a host thread
// waiting in getImage and another placing fingers: every image, delivered
// by event or by getImage, is a frame that was placed on that very reader.
TEST_F(FourPlugins, ConcurrentCaptureGivesEachReaderItsOwnFrames) {
    struct Lane {
        Loaded* loaded;
        size_t index;
        uint32_t tag;
        std::atomic<bool> done{false};
        int32_t result = CAPTURE_ERROR;
        ImageRecord record{};
        std::vector<uint8_t> buffer;
        std::set<uint64_t> placed;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (size_t b = 0; b < all.size(); ++b) {
        for (size_t i = 0; i < kReadersPerBrand; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->loaded = all[b].get();
            lane->index = i;
            lane->tag = uint32_t(b * kReadersPerBrand + i) * 25;
            lane->buffer.assign(lane->loaded->pixels(), 0);
            lane->record.pixels = lane->buffer.data();
            lanes.push_back(std::move(lane));
        }
    }
    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        Lane* l = lane.get();
        threads.emplace_back([l] {
            l->result = l->loaded->module().getImage(l->loaded->reader(l->index).c_str(), 20000, &l->record);
            l->done.store(true);
        });
        threads.emplace_back(
            [l] { l->placed = placeUntil(*l->loaded, l->index, l->tag, [l] { return l->done.load(); }); });
    }
    for (std::thread& thread : threads) thread.join();

    std::map<std::string, std::set<uint64_t>> placedOn;
    for (auto& lane : lanes) placedOn[lane->loaded->reader(lane->index)] = lane->placed;
    for (auto& lane : lanes) {
        const std::string name = lane->loaded->reader(lane->index);
        ASSERT_EQ(lane->result, CAPTURE_OK) << name;
        EXPECT_EQ(lane->record.width, lane->loaded->brand->defaultWidth) << name;
        EXPECT_EQ(lane->record.height, lane->loaded->brand->defaultHeight) << name;
        EXPECT_EQ(lane->record.pixels, lane->buffer.data()) << name;
        EXPECT_EQ(lane->placed.count(frameHash(lane->buffer)), 1u) << name << " got a frame not placed on it";
    }
    for (auto& loaded : all) {
        for (const olmrel::Seen& seen : loaded->events.events()) {
            if (seen.kind != EventKind::Image) continue;
            EXPECT_EQ(placedOn[seen.reader].count(seen.imageHash), 1u) << seen.reader << " sent a foreign frame";
        }
    }
    expectOnlyOwnEvents();
}

// A getImage waiting on a reader that sees no finger stays waiting while
// the other plug-ins (and the other reader of its own) serve waiting callers
// again and again: nothing but its own reader, or the end of its reader,
// ends it. A timed one waits its full time-out.
TEST_F(FourPlugins, WaitingGetImageIsEndedOnlyByItsOwnReader) {
    struct Idle {
        std::atomic<bool> done{false};
        int32_t result = CAPTURE_ERROR;
        std::vector<uint8_t> buffer;
        ImageRecord record{};
    };
    constexpr int32_t kTimedMs = 2000;
    std::vector<std::unique_ptr<Idle>> unlimited, timed;
    std::vector<std::chrono::milliseconds> timedElapsed(all.size());
    std::vector<std::thread> idleThreads;
    for (size_t b = 0; b < all.size(); ++b) {
        Loaded* loaded = all[b].get();
        for (auto* list : {&unlimited, &timed}) {
            auto idle = std::make_unique<Idle>();
            idle->buffer.assign(loaded->pixels(), 0);
            idle->record.pixels = idle->buffer.data();
            Idle* i = idle.get();
            const bool isTimed = list == &timed;
            idleThreads.emplace_back([loaded, i, isTimed, b, &timedElapsed] {
                const auto begin = Clock::now();
                i->result = loaded->module().getImage(loaded->reader(0).c_str(), isTimed ? kTimedMs : 0, &i->record);
                if (isTimed)
                    timedElapsed[b] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
                i->done.store(true);
            });
            list->push_back(std::move(idle));
        }
    }

    // Serve three waiting callers on the second reader of every plug-in.
    std::vector<std::thread> churn;
    for (size_t b = 0; b < all.size(); ++b) {
        Loaded* loaded = all[b].get();
        churn.emplace_back([loaded, b] {
            for (int served = 0; served < 3; ++served) {
                std::atomic<bool> done{false};
                std::vector<uint8_t> buffer(loaded->pixels());
                ImageRecord record{};
                record.pixels = buffer.data();
                int32_t result = CAPTURE_ERROR;
                std::thread waiter([&] {
                    result = loaded->module().getImage(loaded->reader(1).c_str(), 20000, &record);
                    done.store(true);
                });
                placeUntil(*loaded, 1, uint32_t(200 + b * 10 + served), [&] { return done.load(); });
                waiter.join();
                EXPECT_EQ(result, CAPTURE_OK) << loaded->reader(1);
            }
        });
    }
    for (std::thread& thread : churn) thread.join();
    for (size_t b = 0; b < all.size(); ++b) {
        EXPECT_FALSE(unlimited[b]->done.load()) << all[b]->reader(0) << ": a waiting getImage ended early";
        ASSERT_TRUE(olmrel::eventually([&] { return timed[b]->done.load(); })) << all[b]->reader(0);
        EXPECT_EQ(timed[b]->result, CAPTURE_TIMEOUT) << all[b]->reader(0);
        EXPECT_GE(timedElapsed[b].count(), kTimedMs) << all[b]->reader(0) << ": timed getImage ended early";
        EXPECT_LE(timedElapsed[b].count(), kTimedMs + 1000) << all[b]->reader(0) << ": timed getImage ended late";
    }

    // Stopping each module releases its waiting callers, and only its own.
    for (size_t b = 0; b < all.size(); ++b) {
        all[b]->plugin->stop();
        ASSERT_TRUE(olmrel::eventually([&] { return unlimited[b]->done.load(); })) << all[b]->reader(0);
        EXPECT_EQ(unlimited[b]->result, CAPTURE_TIMEOUT) << all[b]->reader(0);
        for (size_t other = b + 1; other < all.size(); ++other)
            EXPECT_FALSE(unlimited[other]->done.load()) << all[other]->reader(0) << " ended by another's stop";
    }
    for (std::thread& thread : idleThreads) thread.join();
    expectOnlyOwnEvents();
}

// Stopping one plug-in takes its readers away and nothing else: the other
// three go on capturing, and the stopped one comes back when started again.
TEST_F(FourPlugins, StoppingOneLeavesTheOthersWorking) {
    uint32_t tag = 400;
    auto capturesAFrame = [&tag](Loaded& loaded) {
        const std::string name = loaded.reader(0);
        const auto frame = fingerFrame(loaded.brand->defaultWidth, loaded.brand->defaultHeight, tag++, 0);
        const size_t lifted = loaded.events.count(EventKind::FingerRemoved, name);
        EXPECT_TRUE(loaded.sim->place(loaded.brand->devices[0], frame.data()));
        const bool seen = loaded.events.waitForImage(name, frameHash(frame), [] { return false; });
        EXPECT_TRUE(loaded.sim->lift(loaded.brand->devices[0]));
        EXPECT_TRUE(loaded.events.waitFor(EventKind::FingerRemoved, name, lifted + 1)) << name;
        return seen;
    };
    for (auto& stopped : all) {
        stopped->plugin->stop();
        for (size_t i = 0; i < kReadersPerBrand; ++i) {
            int32_t width = 0, height = 0;
            EXPECT_EQ(stopped->module().getImageSize(stopped->reader(i).c_str(), &width, &height),
                      CAPTURE_READER_NOT_FOUND);
        }
        for (auto& other : all) {
            if (other == stopped) continue;
            EXPECT_TRUE(capturesAFrame(*other))
                << other->reader(0) << " while " << stopped->brand->word << " is stopped";
        }

        const size_t added = stopped->events.count(EventKind::ReaderAdded, stopped->reader(0));
        stopped->plugin->start(stopped->events.handler());
        ASSERT_TRUE(stopped->events.waitFor(EventKind::ReaderAdded, stopped->reader(0), added + 1));
        ASSERT_EQ(stopped->module().startCapture(stopped->reader(0).c_str()), CAPTURE_OK);
        EXPECT_TRUE(capturesAFrame(*stopped)) << stopped->reader(0) << " after its restart";
    }
    expectOnlyOwnEvents();
}

// Each plug-in knows its own threads: inside one plug-in's event, stopping
// that plug-in is refused, while another plug-in stops as from any host
// thread, and the first goes on capturing.
TEST_F(FourPlugins, EachPluginRefusesOnlyItsOwnThreads) {
    Loaded& suprema = *all[0];
    Loaded& nitgen = *all[2];
    std::atomic<bool> hooked{false};
    std::atomic<int32_t> ownStop{1}, ownStart{1}, otherStop{1};
    suprema.events.onEvent([&](const olmrel::Seen& seen) {
        if (seen.kind != EventKind::Image || hooked.exchange(true)) return;
        ownStop.store(suprema.module().stop());
        ownStart.store(suprema.module().start(nullptr));
        otherStop.store(nitgen.module().stop());
    });
    const auto frame = fingerFrame(suprema.brand->defaultWidth, suprema.brand->defaultHeight, 500, 0);
    ASSERT_TRUE(suprema.sim->place(suprema.brand->devices[0], frame.data()));
    ASSERT_TRUE(suprema.events.waitForImage(suprema.reader(0), frameHash(frame), [] { return false; }));
    ASSERT_TRUE(olmrel::eventually([&] { return otherStop.load() != 1; }));
    suprema.events.onEvent(nullptr);
    EXPECT_EQ(ownStop.load(), CAPTURE_WRONG_THREAD);
    EXPECT_EQ(ownStart.load(), CAPTURE_ALREADY_STARTED);
    EXPECT_EQ(otherStop.load(), CAPTURE_OK);
    EXPECT_EQ(nitgen.module().startCapture(nitgen.reader(0).c_str()), CAPTURE_READER_NOT_FOUND);

    // The Suprema plug-in is still started and capturing.
    ASSERT_TRUE(suprema.sim->lift(suprema.brand->devices[0]));
    const auto next = fingerFrame(suprema.brand->defaultWidth, suprema.brand->defaultHeight, 501, 0);
    ASSERT_TRUE(suprema.events.waitFor(EventKind::FingerRemoved, suprema.reader(0)));
    ASSERT_TRUE(suprema.sim->place(suprema.brand->devices[1], next.data()));
    EXPECT_TRUE(suprema.events.waitForImage(suprema.reader(1), frameHash(next), [] { return false; }));

    // The Nitgen plug-in starts again from a host thread.
    nitgen.plugin->stop();
    const size_t added = nitgen.events.count(EventKind::ReaderAdded, nitgen.reader(0));
    nitgen.plugin->start(nitgen.events.handler());
    EXPECT_TRUE(nitgen.events.waitFor(EventKind::ReaderAdded, nitgen.reader(0), added + 1));
}

// Each plug-in shows the process its two entry points and nothing else, and
// no library of the eight defines a symbol that the dynamic loader would
// merge across libraries (a unique symbol), so no state can be shared.
TEST(PluginSymbols, OnlyTheTwoEntryPointsAndNothingMerged) {
    for (const Brand& brand : olmrel::brands()) {
        for (const std::string file : {brand.pluginFile, brand.simulatorFile}) {
            bool ok = false;
            const auto symbols = olmrel::definedDynamicSymbols(olmrel::pluginPath(file), &ok);
            if (!ok) GTEST_SKIP() << "nm cannot read " << file;
            std::set<std::string> names;
            for (const olmrel::DynamicSymbol& symbol : symbols) {
                names.insert(symbol.name);
                EXPECT_NE(symbol.type, 'u') << file << " defines the process-wide symbol " << symbol.name;
            }
            if (file == brand.pluginFile) {
                EXPECT_EQ(names, (std::set<std::string>{"getModuleInfoList", "getModules"})) << file;
            }
        }
    }
}

}  // namespace
