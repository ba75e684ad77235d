// The simulated SecuGen library on its own, loaded with dlopen: the vendor
// object's table positions (called through the raw table, as the binding's
// contract is positional), its failure injection and the refusals a real
// library would give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PluginHarness.h"
#include "SecugenVendor.h"

namespace {

using CreateFunction = int32_t (*)(void**);

// Calls table position `slot` of an object laid out by the Itanium C++ ABI:
// the first word of the object points at its table of operations, and an
// operation is called with the object as its first argument.
template <class... Args>
int32_t callSlot(void* object, int slot, Args... args) {
    using Operation = int32_t (*)(void*, Args...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Operation>(table[slot])(object, args...);
}

int32_t readInt(const void* base, size_t offset) {
    int32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
    return value;
}

const char* const kOperations[] = {"CreateSGFPMObject", "op0", "op2", "op3", "op5", "op6", "op7", "op8", "op12"};

class SecugenSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override { simulator.reset(); }
    void TearDown() override { simulator.reset(); }

    std::vector<long> counts() const {
        std::vector<long> result;
        for (const char* operation : kOperations) result.push_back(simulator.calls(operation));
        return result;
    }

    olmtest::Simulator simulator{"libOlmSimSecugen.so"};
    olmtest::Library library{olmtest::pluginPath("libOlmSimSecugen.so")};
    CreateFunction createRaw = library.symbol<CreateFunction>("CreateSGFPMObject");
    int32_t create(SecugenVendorObject** object) {
        void* raw = nullptr;
        const int32_t result = createRaw(&raw);
        *object = static_cast<SecugenVendorObject*>(raw);
        return result;
    }
};

// Each position the plug-in calls reaches the operation of that name in the
// simulator's counts, with the arguments and results of the binding; the
// placeholders reach none of them.
TEST_F(SecugenSimulatorTest, TablePositionsReachTheirOperations) {
    ASSERT_EQ(simulator.attach("7:3", 100, 120, 400), 0);
    ASSERT_EQ(simulator.attach("8"), 0);
    const std::vector<uint8_t> frame = olmtest::stripedFrame(100, 120);
    ASSERT_EQ(simulator.place("7", frame.data()), 0);

    void* lister = nullptr;
    ASSERT_EQ(createRaw(&lister), 0);
    ASSERT_NE(lister, nullptr);
    EXPECT_EQ(callSlot(lister, 3, 260, 300, 500), 0);
    int32_t count = 0;
    void* entries = nullptr;
    EXPECT_EQ(callSlot(lister, 5, &count, &entries), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(readInt(entries, 0), 3);       // kind
    EXPECT_EQ(readInt(entries, 4), 7);       // id
    EXPECT_EQ(readInt(entries, 28 + 0), 4);  // the default kind
    EXPECT_EQ(readInt(entries, 28 + 4), 8);

    void* device = nullptr;
    ASSERT_EQ(createRaw(&device), 0);
    EXPECT_EQ(callSlot(device, 2, int32_t(3)), 0);
    EXPECT_EQ(callSlot(device, 6, uint32_t(7)), 0);
    uint8_t record[56] = {};
    EXPECT_EQ(callSlot(device, 8, static_cast<void*>(record)), 0);
    EXPECT_EQ(readInt(record, 28), 100);
    EXPECT_EQ(readInt(record, 32), 120);
    EXPECT_EQ(readInt(record, 48), 400);
    std::vector<uint8_t> image(frame.size());
    EXPECT_EQ(callSlot(device, 12, image.data()), 0);
    EXPECT_TRUE(image == frame);
    EXPECT_EQ(callSlot(device, 7), 0);

    const std::vector<long> before = counts();
    for (int slot : {1, 4, 9, 10, 11}) {
        EXPECT_NE(callSlot(lister, slot), 0) << "placeholder " << slot;
        EXPECT_NE(callSlot(device, slot), 0) << "placeholder " << slot;
    }
    EXPECT_EQ(counts(), before);

    EXPECT_EQ(callSlot(device, 0, int32_t(1)), 0);
    EXPECT_EQ(callSlot(lister, 0, int32_t(1)), 0);
    // One call of each, two creations and destructions.
    EXPECT_EQ(counts(), (std::vector<long>{2, 2, 1, 1, 1, 1, 1, 1, 1}));
}

// One pass through every operation the plug-in uses, in its order; the
// steps stop at the first failure.
struct Step {
    const char* operation;
    std::function<int32_t()> call;
};

TEST_F(SecugenSimulatorTest, AnInjectedFailureFailsThatOperationOnly) {
    for (const char* failing : kOperations) {
        SCOPED_TRACE(failing);
        simulator.reset();
        ASSERT_EQ(simulator.attach("1"), 0);
        SecugenVendorObject* lister = nullptr;
        SecugenVendorObject* device = nullptr;
        int32_t count = 0;
        SecugenDeviceEntry* entries = nullptr;
        SecugenDeviceRecord record{};
        std::vector<uint8_t> image(260 * 300);
        const std::vector<Step> steps = {
            {"CreateSGFPMObject", [&] { return create(&lister); }},
            {"op3", [&] { return lister->initialise(260, 300, 500); }},
            {"op5", [&] { return lister->listDevices(&count, &entries); }},
            {"op2",
             [&] {
                 const int32_t created = create(&device);
                 return created != SECUGEN_OK ? created : device->setDeviceKind(entries[0].kind);
             }},
            {"op6", [&] { return device->openDevice(entries[0].id); }},
            {"op8", [&] { return device->getDeviceRecord(&record); }},
            {"op12", [&] { return device->grabImage(image.data()); }},
            {"op7", [&] { return device->closeDevice(); }},
            {"op0", [&] { return device->destroy(1); }},
        };
        ASSERT_EQ(simulator.fail(failing, 1), 0);
        const char* failed = nullptr;
        for (const Step& step : steps) {
            if (step.call() != SECUGEN_OK) {
                failed = step.operation;
                break;
            }
        }
        ASSERT_NE(failed, nullptr);
        EXPECT_STREQ(failed, failing);
        // The failure is used up: the same call now succeeds, and a failed
        // destruction left the object alive.
        if (std::strcmp(failing, "CreateSGFPMObject") == 0) {
            EXPECT_EQ(create(&lister), 0);
        } else if (std::strcmp(failing, "op0") == 0) {
            EXPECT_EQ(device->destroy(1), 0);
            device = nullptr;
        }
        if (device != nullptr) device->destroy(1);
        if (lister != nullptr) lister->destroy(1);
    }
}

TEST_F(SecugenSimulatorTest, RefusesWhatARealLibraryWould) {
    ASSERT_EQ(simulator.attach("5:2"), 0);
    SecugenVendorObject* object = nullptr;
    ASSERT_EQ(create(&object), 0);
    int32_t count = 0;
    SecugenDeviceEntry* entries = nullptr;
    SecugenDeviceRecord record{};
    std::vector<uint8_t> image(260 * 300);

    EXPECT_NE(createRaw(nullptr), 0);
    EXPECT_NE(object->listDevices(&count, &entries), 0) << "listing before initialise";
    EXPECT_NE(object->initialise(300, 260, 500), 0) << "other arguments";
    EXPECT_NE(object->listDevices(&count, &entries), 0);
    EXPECT_NE(object->openDevice(5), 0) << "open before a kind";
    EXPECT_NE(object->grabImage(image.data()), 0) << "grab with nothing open";
    EXPECT_NE(object->getDeviceRecord(&record), 0) << "record with nothing open";
    EXPECT_NE(object->closeDevice(), 0) << "close with nothing open";
    EXPECT_EQ(object->setDeviceKind(3), 0);
    EXPECT_NE(object->openDevice(5), 0) << "another kind";
    EXPECT_EQ(object->setDeviceKind(2), 0);
    EXPECT_NE(object->openDevice(6), 0) << "no such device";
    EXPECT_EQ(object->openDevice(5), 0);
    EXPECT_NE(object->grabImage(nullptr), 0);
    EXPECT_EQ(object->grabImage(image.data()), 0);

    // A detached device is gone for good, also when the same id returns.
    ASSERT_EQ(simulator.detach("5"), 0);
    EXPECT_NE(object->grabImage(image.data()), 0);
    EXPECT_NE(object->getDeviceRecord(&record), 0);
    ASSERT_EQ(simulator.attach("5:2"), 0);
    EXPECT_NE(object->grabImage(image.data()), 0);
    EXPECT_EQ(object->openDevice(5), 0);
    EXPECT_EQ(object->grabImage(image.data()), 0);
    EXPECT_EQ(object->destroy(1), 0);

    // The listing's array stays valid until the next listing, whatever
    // happens to the devices meanwhile.
    SecugenVendorObject* lister = nullptr;
    ASSERT_EQ(create(&lister), 0);
    ASSERT_EQ(lister->initialise(260, 300, 500), 0);
    ASSERT_EQ(lister->listDevices(&count, &entries), 0);
    ASSERT_EQ(count, 1);
    simulator.reset();
    EXPECT_EQ(entries[0].id, 5u);
    EXPECT_EQ(entries[0].kind, 2);
    ASSERT_EQ(lister->listDevices(&count, &entries), 0);
    EXPECT_EQ(count, 0);
    EXPECT_NE(lister->listDevices(nullptr, &entries), 0);
    EXPECT_EQ(lister->destroy(1), 0);

    EXPECT_EQ(simulator.fail("op1", 1), -1);
    EXPECT_EQ(simulator.calls("op4"), -1);
    EXPECT_EQ(simulator.attach("5:"), -1);
}

}  // namespace
