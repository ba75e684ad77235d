// The test brand as a plug-in: the exports of every plug-in over the fake
// module, for the tests that load it with dlopen as a host does.
#include "FakePlugin.h"
#include "FakeBrand.h"
#include "PluginEntry.h"

namespace {
constexpr olm::UsbPair kSupportedDevices[] = {
    {olmtest::FAKE_VENDOR_ID, olmtest::FAKE_PRODUCT_IDS[0]},
    {olmtest::FAKE_VENDOR_ID, olmtest::FAKE_PRODUCT_IDS[1]},
    {olmtest::FAKE_VENDOR_ID, olmtest::FAKE_PRODUCT_IDS[2]},
};
}  // namespace

OLM_CAPTURE_PLUGIN(olmtest::FakeCaptureModule, kSupportedDevices)
