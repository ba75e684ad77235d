// The Suprema plug-in's entry points, as a host finds them after dlopen: the
// module-info list and the module table. (What the plug-in and its simulated
// library export is checked from their symbol tables; see CMakeLists.txt.)
#include <gtest/gtest.h>

#include "PluginHarness.h"

namespace {

using olmtest::Plugin;

// Each test loads the plug-in through its own Plugin object and checks what a host sees before any
// reader is started. The first two cover the null-terminated module-info list and module table,
// including that repeated calls return the same pointers. The last calls into the module without
// starting it and checks the error codes.
const char* const kPluginFile = "libOlmModuleSuprema.so";

TEST(SupremaEntry, ModuleInfoListNamesBothProducts) {
    Plugin plugin(kPluginFile);
    ModuleInfo** list = plugin.moduleInfoList();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    ASSERT_NE(list[1], nullptr);
    // The list has no count, so a host walks it until this null entry.
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[0]->vendorId, 5841);
    EXPECT_EQ(list[0]->productId, 1024);
    EXPECT_EQ(list[1]->vendorId, 5841);
    EXPECT_EQ(list[1]->productId, 1026);
    EXPECT_EQ(list[0]->flag, 0);
    EXPECT_EQ(list[1]->flag, 0);
    EXPECT_EQ(plugin.moduleInfoList(), list);
}

TEST(SupremaEntry, GetModulesHandsOutOneModuleForSupportedPairsOnly) {
    Plugin plugin(kPluginFile);
    CaptureModule** table = plugin.modules(-1, -1);
    ASSERT_NE(table, nullptr);
    CaptureModule* module = table[0];
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(table[1], nullptr);
    // The trailing space is part of the expected name; the reader name used further down, "Suprema
    // Biomini_0", begins with the same eight characters.
    EXPECT_STREQ(module->getName(), "Suprema ");

    struct Pair {
        int32_t vendorId, productId;
        bool served;
    };
    // -1 acts as a wildcard only when both ids are -1: (-1, 0) and (0, -1) must yield an empty
    // table, while (-1, -1) yields the module.
    const Pair pairs[] = {{5841, 1024, true}, {5841, 1026, true}, {5841, 1025, false},
                          {-1, 0, false},     {0, -1, false},     {-1, -1, true}};
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(testing::Message() << pair.vendorId << ", " << pair.productId);
        CaptureModule** again = plugin.modules(pair.vendorId, pair.productId);
        EXPECT_EQ(again, table) << "every call returns the one table";
        EXPECT_EQ(again[0], pair.served ? module : nullptr);
        EXPECT_EQ(again[1], nullptr);
    }

    // An unsupported pair empties the table an earlier call returned.
    plugin.modules(5841, 1024);
    // The table is shared between calls, so a host must copy the module pointer out before asking
    // about another pair.
    plugin.modules(5841, 1025);
    EXPECT_EQ(table[0], nullptr);
}

TEST(SupremaEntry, NameTakingCallsBeforeStartFindNoReader) {
    Plugin plugin(kPluginFile);
    CaptureModule& module = plugin.module();
    const char* name = "Suprema Biomini_0";
    ImageRecord image{};
    ReaderInfo info{};
    int32_t width = 0, height = 0;
    EXPECT_EQ(module.startCapture(name), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.stopCapture(name), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getImage(name, 1000, &image), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.reservedA(name, 0), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.reservedB(name, 0), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getReaderInfo(name, &info), CAPTURE_READER_NOT_FOUND);
    EXPECT_EQ(module.getImageSize(name, &width, &height), CAPTURE_READER_NOT_FOUND);
    // stop takes no reader name, so it reports the missing start itself instead of an unknown
    // reader.
    EXPECT_EQ(module.stop(), CAPTURE_NOT_STARTED);
}

}  // namespace
