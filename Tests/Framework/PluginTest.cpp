// The fake brand loaded as a host loads a plug-in: the two exports, the module
// table and its wildcard, and the binary order of the virtual operations,
// called through the raw tables as a host built elsewhere calls them.
//
// Each test runs in a process of its own, so each loads the plug-in afresh.
#include <cstring>

#include "FakePlugin.h"
#include "FrameworkTestSupport.h"

namespace olmtest {
namespace {

// Holds the loaded library and the two entry points looked up in it. Module and table pointers
// obtained through them are borrowed: the tests never free them and end a module with stop.
class PluginTest : public FakeBrandTest {
protected:
    // Must stay the first member: members are initialised in the order of declaration, and both
    // lookups below call into this library.
    Library plugin{OLM_FAKE_PLUGIN};
    GetModuleInfoListFunction getModuleInfoList = plugin.symbol<GetModuleInfoListFunction>("getModuleInfoList");
    GetModulesFunction getModules = plugin.symbol<GetModulesFunction>("getModules");
};

TEST_F(PluginTest, TheModuleInfoListNamesEverySupportedPairInOrder) {
    ModuleInfo** list = getModuleInfoList();
    ASSERT_NE(nullptr, list);
    for (size_t i = 0; i < std::size(FAKE_PRODUCT_IDS); ++i) {
        ASSERT_NE(nullptr, list[i]) << i;
        EXPECT_EQ(FAKE_VENDOR_ID, list[i]->vendorId) << i;
        EXPECT_EQ(FAKE_PRODUCT_IDS[i], list[i]->productId) << i;
        EXPECT_EQ(0, list[i]->flag) << i;
    }
    // The list carries no count, so a host walks it until this null entry, which stands directly
    // after the last pair.
    EXPECT_EQ(nullptr, list[std::size(FAKE_PRODUCT_IDS)]);
    EXPECT_EQ(list, getModuleInfoList()) << "one static list";
}

TEST_F(PluginTest, TheWildcardCreatesTheModuleThatEverySupportedPairReturns) {
    // The result is an array of module pointers closed by a null, so one module takes two entries:
    // table[0] is the module and table[1] the end.
    CaptureModule** table = getModules(MODULE_WILDCARD, MODULE_WILDCARD);
    ASSERT_NE(nullptr, table);
    CaptureModule* module = table[0];
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(nullptr, table[1]);
    EXPECT_STREQ("Fake ", module->getName());
    for (int32_t product : FAKE_PRODUCT_IDS) {
        EXPECT_EQ(table, getModules(FAKE_VENDOR_ID, product)) << "the same array every time";
        // Read again after each call, because the call may rewrite the same array in place; an
        // equal pointer means that no second module was made for another product.
        EXPECT_EQ(module, table[0]) << product;
        EXPECT_EQ(nullptr, table[1]);
    }
}

TEST_F(PluginTest, AnUnsupportedPairEmptiesTheOneTable) {
    // A supported pair comes first so that the table is filled and its emptying can be seen. The
    // module pointer is kept aside because the calls below clear table[0].
    CaptureModule** table = getModules(FAKE_VENDOR_ID, FAKE_PRODUCT_IDS[0]);
    CaptureModule* module = table[0];
    ASSERT_NE(nullptr, module);
    // Near misses: the wildcard in only one place, a known vendor with another product, a known
    // product with the vendor one too high, zeros, and a valid pair swapped. The wildcard counts
    // only when both places hold it.
    const std::pair<int32_t, int32_t> unsupported[] = {
        {MODULE_WILDCARD, 0},
        {0, MODULE_WILDCARD},
        {FAKE_VENDOR_ID, MODULE_WILDCARD},
        {FAKE_VENDOR_ID, 0x0002},
        {FAKE_VENDOR_ID + 1, FAKE_PRODUCT_IDS[0]},
        {0, 0},
        {FAKE_PRODUCT_IDS[0], FAKE_VENDOR_ID},
    };
    for (const auto& pair : unsupported) {
        EXPECT_EQ(table, getModules(pair.first, pair.second));
        EXPECT_EQ(nullptr, table[0]) << pair.first << ", " << pair.second;
        EXPECT_EQ(nullptr, table[1]);
    }
    // The module itself is untouched and comes back.
    EXPECT_EQ(module, getModules(FAKE_VENDOR_ID, FAKE_PRODUCT_IDS[2])[0]);
}

TEST_F(PluginTest, AnUnsupportedPairFirstCreatesNoModule) {
    // Here the refused pair is the first call in the process. The answer is still a table, only an
    // empty one, so a host can read table[0] without testing the returned pointer.
    CaptureModule** table = getModules(MODULE_WILDCARD, 0);
    EXPECT_EQ(nullptr, table[0]);
    EXPECT_EQ(nullptr, table[1]);
    EXPECT_NE(nullptr, getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0]);
}

TEST_F(PluginTest, ACaptureRoundThroughTheLoadedPlugin) {
    CaptureModule& module = *getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    bus.attach(1);
    ASSERT_EQ(CAPTURE_OK, module.start(log.callback()));
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1"));
    ASSERT_EQ(CAPTURE_OK, module.startCapture("Fake FAKE_1"));
    HostImage image;
    // A time-out of 0 waits without limit, so the call needs a thread of its own while this one
    // places the finger. The placement must come after waitWaiting, or it would go to the host as
    // events instead of to the caller.
    AsyncCall getImage([&] { return module.getImage("Fake FAKE_1", 0, &image.record); }, "getImage");
    waitWaiting(getImage, 1);
    const std::vector<uint8_t> frame = markedFrame(44);
    bus.place(1, frame);
    ASSERT_EQ(CAPTURE_OK, getImage.result());
    EXPECT_EQ(frame, image.pixels());
    bus.lift(1);
    // The capture loop has to see the empty sensor before the second placement; otherwise the
    // finger counts as still resting and no new image follows.
    waitGrabs(1, 2);
    bus.place(1, frame);
    // No caller waits this time, so the same frame arrives through the callback.
    ASSERT_TRUE(log.waitFor(EVENT_IMAGE, "Fake FAKE_1"));
    EXPECT_EQ(frame, log.eventsOf("Fake FAKE_1").back().pixels);
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return module.stop(); }, "module stop"));
    for (const Event& event : log.events()) EXPECT_NE(std::this_thread::get_id(), event.thread);
}

// ---------------------------------------------------------------------------
// The binary order of the virtual operations

// Itanium C++ ABI: an object's first word points at its table of virtual
// function pointers, and slot i takes the object as its first argument.
template <class Result, class... Args>
Result callSlot(void* object, size_t slot, Args... args) {
    // Reads the object's first word, the address of its function table. The address is used as
    // given, with no conversion to a base class, so it must be that of the interface itself.
    void* const* table = *static_cast<void* const* const*>(object);
    // The parameter types are deduced from the arguments, not from the interface, so callers must
    // pass the exact declared types. That is why the tests write intptr_t(5): a plain 5 would be
    // passed as an int where a pointer-sized value is expected.
    auto function = reinterpret_cast<Result (*)(void*, Args...)>(table[slot]);
    return function(object, args...);
}

// A pointer to a virtual member holds 1 + the slot's byte offset in the table.
template <class Member>
size_t slotOf(Member member) {
    static_assert(sizeof(Member) == 2 * sizeof(uintptr_t), "Itanium member function pointer");
    uintptr_t words[2];
    // Copies the bytes because a member pointer cannot be cast to an integer. The first word is
    // the function part, the second the adjustment of this.
    std::memcpy(words, &member, sizeof words);
    EXPECT_EQ(1u, words[0] % sizeof(void*)) << "not a virtual member";
    EXPECT_EQ(0u, words[1]) << "no this adjustment in a bare interface";
    // With 8-byte pointers, startCapture gives 17: 17 % 8 is 1, which marks a virtual member, and
    // (17 - 1) / 8 is slot 2.
    return (words[0] - 1) / sizeof(void*);
}

// Checks the header alone, without loading the plug-in. An operation inserted or moved shifts the
// ones after it, and a virtual destructor declared first would take two slots and move start from
// 0 to 2.
TEST(InterfaceOrderTest, TheHeaderDeclaresTheOperationsInTheirSlots) {
    EXPECT_EQ(0u, slotOf(&CaptureModule::start));
    EXPECT_EQ(1u, slotOf(&CaptureModule::stop));
    EXPECT_EQ(2u, slotOf(&CaptureModule::startCapture));
    EXPECT_EQ(3u, slotOf(&CaptureModule::stopCapture));
    EXPECT_EQ(4u, slotOf(&CaptureModule::getImage));
    EXPECT_EQ(5u, slotOf(&CaptureModule::reservedA));
    EXPECT_EQ(6u, slotOf(&CaptureModule::reservedB));
    EXPECT_EQ(7u, slotOf(&CaptureModule::getReaderInfo));
    EXPECT_EQ(8u, slotOf(&CaptureModule::getImageSize));
    EXPECT_EQ(9u, slotOf(&CaptureModule::getName));
    EXPECT_EQ(0u, slotOf(&FingerprintReader::start));
    EXPECT_EQ(1u, slotOf(&FingerprintReader::stop));
    EXPECT_EQ(2u, slotOf(&FingerprintReader::startCapture));
    EXPECT_EQ(3u, slotOf(&FingerprintReader::stopCapture));
    EXPECT_EQ(4u, slotOf(&FingerprintReader::getImage));
    EXPECT_EQ(5u, slotOf(&FingerprintReader::reservedA));
    EXPECT_EQ(6u, slotOf(&FingerprintReader::reservedB));
    EXPECT_EQ(7u, slotOf(&FingerprintReader::getInfo));
    EXPECT_EQ(8u, slotOf(&FingerprintReader::getImageSize));
    EXPECT_EQ(9u, slotOf(&FingerprintReader::getName));
}

// Slot numbers of the operations, in their contractual order.
enum Slot : size_t {
    // Numbering starts at 0 and follows the order of the lines, so NAME is 9. Both interfaces use
    // the same numbers; INFO is getReaderInfo on a module and getInfo on a reader.
    START,
    STOP,
    START_CAPTURE,
    STOP_CAPTURE,
    GET_IMAGE,
    RESERVED_A,
    RESERVED_B,
    INFO,
    IMAGE_SIZE,
    NAME
};

// Walks the module through its states so that each slot answers with a result or effect that tells
// it from its neighbours. The order of the calls matters, since most expected codes depend on the
// calls before.
TEST_F(PluginTest, EachModuleSlotIsItsOperation) {
    void* module = getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    const char* name = "Fake FAKE_1";
    bus.attach(1);
    HostImage image;
    ReaderInfo info{};
    int32_t width = 0, height = 0;

    EXPECT_STREQ("Fake ", callSlot<const char*>(module, NAME));
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(module, STOP));
    ASSERT_EQ(CAPTURE_OK, callSlot<int32_t>(module, START, log.callback()));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, callSlot<int32_t>(module, START, log.callback()));
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, name)) << "the callback passed through slot 0";

    ASSERT_EQ(CAPTURE_OK, callSlot<int32_t>(module, INFO, name, &info));
    EXPECT_STREQ(name, info.name);
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, callSlot<int32_t>(module, INFO, "Fake FAKE_9", &info));
    // Polled, because the size is known only once the capture thread has opened the device, which
    // can be later than the added event.
    ASSERT_TRUE(eventually([&] { return callSlot<int32_t>(module, IMAGE_SIZE, name, &width, &height) == CAPTURE_OK; }));
    EXPECT_EQ(FRAME_WIDTH, width);
    EXPECT_EQ(FRAME_HEIGHT, height);
    EXPECT_EQ(CAPTURE_NOT_SUPPORTED, callSlot<int32_t>(module, RESERVED_A, name, intptr_t(5)));
    EXPECT_EQ(CAPTURE_NOT_SUPPORTED, callSlot<int32_t>(module, RESERVED_B, name, intptr_t(5)));
    // An unknown reader name is reported ahead of the missing support, so the reserved slots do
    // look at their name argument.
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, callSlot<int32_t>(module, RESERVED_A, "Fake FAKE_9", intptr_t(5)));
    EXPECT_EQ(CAPTURE_READER_NOT_FOUND, callSlot<int32_t>(module, RESERVED_B, "Fake FAKE_9", intptr_t(5)));
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(module, GET_IMAGE, name, int32_t(50), &image.record));
    EXPECT_EQ(CAPTURE_OK, callSlot<int32_t>(module, START_CAPTURE, name));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, callSlot<int32_t>(module, START_CAPTURE, name));
    // No finger is placed, so the 50 ms run out. The same call gave CAPTURE_NOT_STARTED before
    // START_CAPTURE, which shows that slot 2 switched capture on.
    EXPECT_EQ(CAPTURE_TIMEOUT, callSlot<int32_t>(module, GET_IMAGE, name, int32_t(50), &image.record));
    EXPECT_EQ(CAPTURE_OK, callSlot<int32_t>(module, STOP_CAPTURE, name));
    // CAPTURE_OK alone would not tell which operation ran; the hook count shows that slot 3
    // reached reader 1.
    EXPECT_EQ(1, bus.count(Hook::StopCaptureExtra, 1));
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(module, GET_IMAGE, name, int32_t(50), &image.record));
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return callSlot<int32_t>(module, STOP); }, "module stop"));
    EXPECT_EQ(1, bus.count(Hook::CloseVendor));
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(module, STOP));
}

TEST_F(PluginTest, EachReaderSlotIsItsOperation) {
    // The module is driven through its declared interface here, as only the reader's slots are
    // under test.
    CaptureModule& module = *getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0];
    bus.attach(1);
    ASSERT_EQ(CAPTURE_OK, module.start(log.callback()));
    ASSERT_TRUE(log.waitFor(EVENT_READER_ADDED, "Fake FAKE_1"));
    void* reader = bus.reader(1);
    ASSERT_NE(nullptr, reader);
    HostImage image;
    ReaderInfo info{};
    int32_t width = 0, height = 0;

    // The reader's own name lacks the module's prefix, while its info holds the full name: "Fake "
    // and "FAKE_1" give "Fake FAKE_1".
    EXPECT_STREQ("FAKE_1", callSlot<const char*>(reader, NAME));
    ASSERT_EQ(CAPTURE_OK, callSlot<int32_t>(reader, INFO, &info));
    EXPECT_STREQ("Fake FAKE_1", info.name);
    ASSERT_TRUE(eventually([&] { return callSlot<int32_t>(reader, IMAGE_SIZE, &width, &height) == CAPTURE_OK; }));
    EXPECT_EQ(FRAME_WIDTH, width);
    EXPECT_EQ(FRAME_HEIGHT, height);
    EXPECT_EQ(CAPTURE_NOT_SUPPORTED, callSlot<int32_t>(reader, RESERVED_A, intptr_t(5)));
    EXPECT_EQ(CAPTURE_NOT_SUPPORTED, callSlot<int32_t>(reader, RESERVED_B, intptr_t(5)));
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(reader, GET_IMAGE, int32_t(50), &image.record));
    EXPECT_EQ(CAPTURE_OK, callSlot<int32_t>(reader, START_CAPTURE));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, callSlot<int32_t>(reader, START_CAPTURE));
    EXPECT_EQ(CAPTURE_TIMEOUT, callSlot<int32_t>(reader, GET_IMAGE, int32_t(50), &image.record));
    EXPECT_EQ(CAPTURE_OK, callSlot<int32_t>(reader, STOP_CAPTURE));
    EXPECT_EQ(1, bus.count(Hook::StopCaptureExtra, 1));
    EXPECT_EQ(CAPTURE_ALREADY_STARTED, callSlot<int32_t>(reader, START, log.callback())) << "the module started it";
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return callSlot<int32_t>(reader, STOP); }, "reader stop"));
    EXPECT_EQ(1, bus.count(Hook::CloseDevice, 1)) << "slot 1 ended the capture loop";
    EXPECT_EQ(CAPTURE_NOT_STARTED, callSlot<int32_t>(reader, STOP));
    EXPECT_EQ(CAPTURE_OK, callSlot<int32_t>(reader, START, log.callback()));
    // The first preparation came from module.start, the second from the slot 0 call above.
    EXPECT_TRUE(bus.waitCount(Hook::PrepareStart, 1, 2)) << "slot 0 started it again";
    EXPECT_EQ(CAPTURE_OK, withinDeadline([&] { return module.stop(); }, "module stop"));
    // One close for each run of the capture loop: the first ended by the reader's slot 1, the
    // second by the module's stop, which also ends a reader that was restarted directly.
    EXPECT_EQ(2, bus.count(Hook::CloseDevice, 1));
}

}  // namespace
}  // namespace olmtest
