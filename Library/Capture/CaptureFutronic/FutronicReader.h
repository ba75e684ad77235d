// One Futronic scanner, attached at one interface of the vendor library.
#ifndef OLM_FUTRONIC_READER_H
#define OLM_FUTRONIC_READER_H

#include <cstdint>

#include "FutronicVendor.h"
#include "ReaderBase.h"

namespace olm::futronic {

// Reader names are this prefix and the interface index: "FS_127" at the
// longest.
constexpr char MODULE_NAME[] = "Futronic ";
constexpr char READER_PREFIX[] = "FS_";
static_assert(fitsFullName(MODULE_NAME, "FS_127"), "every Futronic full name fits its 30-byte field");

// The reader reads the scanner's serial number once, at construction,
// through a short open and close of the device; from then on its capture
// loop holds the device open for as long as it runs.
//
// Thread affinity: constructed and destroyed on the module's watch thread (or
// destroyed by the module's stop); every hook runs on the capture thread. The
// loader belongs to the module and outlives the capture loop.
class FutronicReader final : public ReaderBase {
public:
    FutronicReader(int32_t interfaceIndex, FutronicInter& loader, const char* moduleName);

protected:
    bool openDevice() override;
    Grab grabFrame() override;
    void closeDevice() override;

private:
    const int32_t interfaceIndex_;
    FutronicInter& loader_;       // the module's, shared by all its readers
    FtrHandle device_ = nullptr;  // the capture loop's device; capture thread only
};

}  // namespace olm::futronic

#endif
