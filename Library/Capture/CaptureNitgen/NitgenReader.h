// One attached Nitgen reader: opens its device through a library handle of
// its own (NBioAPI_Init when its capture loop begins, NBioAPI_Terminate when
// it ends), polls the library's finger check and takes one image per placement
// with NBioAPI_Capture, whose image handler hands the frame on.
#ifndef OLM_NITGEN_READER_H
#define OLM_NITGEN_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "NitgenVendor.h"
#include "ReaderBase.h"

namespace olm::nitgen {

// Reader names are this prefix and the device id read as a signed 16-bit
// number: "NTG_-32768" at the longest.
constexpr char MODULE_NAME[] = "Nitgen ";
constexpr char READER_PREFIX[] = "NTG_";
static_assert(fitsFullName(MODULE_NAME, "NTG_-32768"), "every Nitgen full name fits its 30-byte field");

// Thread affinity as ReaderBase. imageHandler runs inside NBioAPI_Capture:
// on the capture thread with the simulated library, possibly on a library
// thread of its own with another binding, while the capture thread waits in
// the call; either way no other hook of this reader runs meanwhile.
class NitgenReader final : public ReaderBase {
public:
    // model: the model text for the reader's texts, at most 19 characters.
    // Makes no library call.
    NitgenReader(NitgenDeviceId device, const char* moduleName, const char* model);

    // "NTG_" and the id read as a signed 16-bit number: NTG_1, NTG_-1 for 65535.
    static std::string readerNameFor(NitgenDeviceId device);

protected:
    bool openDevice() override;
    Grab grabFrame() override;
    void closeDevice() override;
    void takePlacementImage() override;

private:
    // The handlers named in the capture options; context is the reader.
    static int32_t imageHandler(const NitgenImageHandlerRecord* record, void* context);
    static int32_t emptyHandler(const NitgenImageHandlerRecord* record, void* context);
    int32_t takeImage(const NitgenImageHandlerRecord& record);

    const NitgenDeviceId device_;
    NitgenCaptureOptions options_{};  // built once, read by the library
    // Capture thread only: the reader's own library handle, and whether it
    // and the device are open.
    NitgenHandle library_ = 0;
    bool libraryOpen_ = false;
    bool deviceOpen_ = false;
};

}  // namespace olm::nitgen

#endif
