// What the tests know of the fake plug-in: its USB pairs, in list order.
#ifndef OLM_TESTS_FAKE_PLUGIN_H
#define OLM_TESTS_FAKE_PLUGIN_H

#include <cstdint>

namespace olmtest {

constexpr int32_t FAKE_VENDOR_ID = 0x0F0F;
constexpr int32_t FAKE_PRODUCT_IDS[] = {0x0001, 0x0010, 0x0100};

}  // namespace olmtest

#endif
