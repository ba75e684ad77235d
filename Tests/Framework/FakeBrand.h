// The test brand: a capture module and a reader built on the framework whose
// hooks do nothing but consult the scripted fake device (FakeDevice.h). Linked
// straight into the white-box tests, and built as a plug-in (FakePlugin.cpp).
//
// Names: module "Fake ", readers "FAKE_" and the device key unless the script
// names them otherwise. Paces: watch pass 5 ms, capture interval 5 ms unless
// the script sets another.
#ifndef OLM_TESTS_FAKE_BRAND_H
#define OLM_TESTS_FAKE_BRAND_H

#include <set>

#include "FakeDevice.h"
#include "ModuleBase.h"
#include "ReaderBase.h"

namespace olmtest {

constexpr const char* FAKE_MODULE_NAME = "Fake ";
constexpr int FAKE_WATCH_PASS_MS = 5;
constexpr const char* FAKE_DESCRIPTION = "Fake fingerprint sensor";
constexpr const char* FAKE_VENDOR = "Fakery";
constexpr const char* FAKE_MODEL = "FK-1";
constexpr size_t FAKE_SERIAL_SIZE = 9;

// Thread affinity as for every reader (ReaderBase.h). Its serial is the key.
class FakeReader final : public olm::ReaderBase {
public:
    FakeReader(int key, const DeviceScript& script);
    ~FakeReader() override;

protected:
    bool prepareStart() override;
    bool openDevice() override;
    olm::Grab grabFrame() override;
    void closeDevice() override;
    void stopCaptureExtra() override;
    void takePlacementImage() override;

private:
    const int key_;
    const DeviceScript script_;
};

// Thread affinity as for every module (ModuleBase.h); removal notifications
// arrive on the fake device's vendor threads.
class FakeCaptureModule final : public olm::ModuleBase<int> {
public:
    FakeCaptureModule();
    ~FakeCaptureModule() override;

protected:
    bool openVendorLibrary() override;
    bool closeVendorLibrary() override;
    void prepareWatch() override;
    bool scanDevices() override;

private:
    static void onRemoval(int key, void* context);

    // Watch thread only: the registered keys whose removal the device reports.
    std::set<int> notifiedKeys_;
    std::mutex notifiedMutex_;  // guards notifiedKeys_ against stop's clear
};

}  // namespace olmtest

#endif
