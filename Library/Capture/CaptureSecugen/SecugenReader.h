// A SecuGen reader: one attached device, driven through a vendor object of
// its own, with its vendor calls serialised with the module's by the module
// lock.
#ifndef OLM_SECUGEN_READER_H
#define OLM_SECUGEN_READER_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ReaderBase.h"
#include "SecugenVendor.h"

namespace olm::secugen {

// Reader names are this prefix and a number: the device id read as a signed
// 16-bit value, or another free number when that name is taken (the module
// chooses). The longest name the id rule gives is "SCG_-32768".
constexpr char MODULE_NAME[] = "Secugen ";
constexpr char READER_PREFIX[] = "SCG_";
static_assert(fitsFullName(MODULE_NAME, "SCG_-32768"), "every Secugen full name fits its 30-byte field");

// Thread affinity: as ReaderBase. The watch thread constructs and starts the
// reader (prepareStart creates its vendor object); the capture thread it
// launches then opens, grabs, closes and destroys it. So the vendor object
// is only ever used by one thread at a time, and needs no lock of its own.
class SecugenReader final : public ReaderBase {
public:
    // moduleLock is the module's lock, which outlives every reader.
    SecugenReader(const char* moduleName, uint32_t deviceId, int32_t deviceKind, int32_t number,
                  std::mutex& moduleLock);
    ~SecugenReader() override;

protected:
    // Creates the reader's vendor object (without the module lock).
    bool prepareStart() override;
    // Destroys it again when the capture thread could not be launched.
    void undoPrepareStart() override;
    // Under the module lock: set the device kind, open the device, read its
    // record and allocate the frame (first making a new vendor object when a
    // reopen follows closeDevice). Any failure leaves the lock free and the
    // device to closeDevice.
    bool openDevice() override;
    // Grabs into the frame under the module lock; the detector runs after it
    // is released. A failed grab counts as a frame without a finger.
    Grab grabFrame() override;
    // Without the module lock: closes the device and destroys the vendor
    // object, whether or not the device opened.
    void closeDevice() override;

private:
    bool createVendorObject();
    void destroyVendorObject();

    const uint32_t deviceId_;
    const int32_t deviceKind_;
    std::mutex& moduleLock_;
    SecugenVendorObject* vendor_ = nullptr;  // owned; from a successful start (or reopen) to closeDevice
};

}  // namespace olm::secugen

#endif
