// The SecuGen vendor library as the plug-in sees it: one function,
// CreateSGFPMObject, and the object it creates, whose operations are reached
// by their position in the object's table of virtual operations. Both the
// plug-in and the simulated library include this header, so that the two
// sides agree on every position and layout (pinned below and by the tests).
//
// Every operation returns a 32-bit result; 0 is success.
#ifndef OLM_SECUGEN_VENDOR_H
#define OLM_SECUGEN_VENDOR_H

#include <olm/platform/Export.h>

#include <cstddef>
#include <cstdint>

constexpr int32_t SECUGEN_OK = 0;

// One entry of the device list (28 bytes, entries back to back).
struct SecugenDeviceEntry {
    int32_t kind;       // passed to setDeviceKind
    uint32_t id;        // the device's identity, passed to openDevice
    uint8_t other[20];  // not read by the plug-in
};

// The device record that getDeviceRecord fills (56 bytes; the caller
// zero-fills it). The plug-in reads the image geometry only.
struct SecugenDeviceRecord {
    uint8_t leading[28];
    int32_t imageWidth;   // byte 28
    int32_t imageHeight;  // byte 32
    uint8_t middle[12];
    int32_t imageResolution;  // byte 48, dots per inch
    uint8_t trailing[4];
};

// The vendor object. The library's own objects are reached only through this
// table, so the order of the declarations below is the contract: position n
// is the n-th virtual operation. The class declares no virtual destructor
// (that would take table slots); position 0 is an ordinary operation that
// destroys and frees the object. Positions the plug-in never calls are
// placeholders that keep the later ones in place.
//
// Thread affinity: one object serves one thread at a time; the plug-in's
// module lock orders the calls of different threads (see the module).
class SecugenVendorObject {
public:
    // Position 0: destroys and frees the object; the plug-in passes 1. In a
    // library built with MSVC this slot is the class's deleting destructor,
    // which takes its flags as this one int (1: free the memory too).
    virtual int32_t destroy(int32_t flags) = 0;
    virtual int32_t placeholder1() = 0;
    // Position 2: prepares the object for devices of that kind.
    virtual int32_t setDeviceKind(int32_t kind) = 0;
    // Position 3: prepares a listing object; the plug-in passes 260, 300, 500.
    virtual int32_t initialise(int32_t first, int32_t second, int32_t third) = 0;
    virtual int32_t placeholder4() = 0;
    // Position 5: lists the attached devices. Stores the number of entries
    // and the address of the entry array, which belongs to the object and
    // stays valid until it lists the devices again or is destroyed.
    virtual int32_t listDevices(int32_t* count, SecugenDeviceEntry** entries) = 0;
    // Position 6: opens the device with that id.
    virtual int32_t openDevice(uint32_t id) = 0;
    // Position 7: closes the open device.
    virtual int32_t closeDevice() = 0;
    // Position 8: fills the record of the open device.
    virtual int32_t getDeviceRecord(SecugenDeviceRecord* record) = 0;
    virtual int32_t placeholder9() = 0;
    virtual int32_t placeholder10() = 0;
    virtual int32_t placeholder11() = 0;
    // Position 12: grabs one image of the open device into buffer, which
    // holds width * height bytes of the device record's geometry.
    virtual int32_t grabImage(uint8_t* buffer) = 0;

protected:
    // Objects are destroyed through position 0 only.
    ~SecugenVendorObject() = default;
};

// The arguments of initialise for the module's listing object.
constexpr int32_t SECUGEN_INIT_FIRST = 260;
constexpr int32_t SECUGEN_INIT_SECOND = 300;
constexpr int32_t SECUGEN_INIT_THIRD = 500;
// The argument of destroy.
constexpr int32_t SECUGEN_DESTROY_FREE = 1;

extern "C" {
// Creates a vendor object and stores its address in *object. 0 on success.
OLM_EXPORT int32_t CreateSGFPMObject(SecugenVendorObject** object);
}

static_assert(sizeof(SecugenDeviceEntry) == 28, "a device list entry is 28 bytes");
static_assert(offsetof(SecugenDeviceEntry, kind) == 0, "SecugenDeviceEntry.kind");
static_assert(offsetof(SecugenDeviceEntry, id) == 4, "SecugenDeviceEntry.id");
static_assert(sizeof(SecugenDeviceRecord) == 56, "the device record is 56 bytes");
static_assert(offsetof(SecugenDeviceRecord, imageWidth) == 28, "SecugenDeviceRecord.imageWidth");
static_assert(offsetof(SecugenDeviceRecord, imageHeight) == 32, "SecugenDeviceRecord.imageHeight");
static_assert(offsetof(SecugenDeviceRecord, imageResolution) == 48, "SecugenDeviceRecord.imageResolution");
// Nothing but the table pointer: no data member can shift the layout.
static_assert(sizeof(SecugenVendorObject) == sizeof(void*), "the vendor object is a bare interface");

#endif
