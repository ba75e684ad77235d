// Test support: the brands as the tests meet them, one row each. Every test
// that runs over the brands takes them from here: the end-to-end suite, the
// reliability tests and the stress program. Names, files, identities,
// geometry, pacing and the vendor operations a test counts or makes fail.
// Plain data; any thread may read it.
#ifndef OLM_TEST_BRANDS_H
#define OLM_TEST_BRANDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace olmtest {

enum class BrandId { Suprema, Futronic, Nitgen, Secugen };

struct Brand {
    BrandId id;
    const char* word;           // "suprema": test names, olm-stress --brand
    const char* pluginFile;     // libOlmModuleSuprema.so
    const char* simulatorFile;  // libOlmSimSuprema.so
    const char* vendorFile;     // the simulator's file where it takes the vendor's name (Windows): UFScanner
    const char* moduleName;     // "Suprema ", with its blank
    int32_t vendorId;           // the USB pairs in the module-info list
    std::vector<int32_t> productIds;
    int defaultWidth;  // the simulator's geometry for 0 in attach
    int defaultHeight;
    int defaultDpi;
    int watchPassMs;            // time from one look for devices to the next
    const char* grabOperation;  // the vendor operation called once per capture pass
    const char* listOperation;  // the vendor operation called once per watch pass
    const char* openOperation;  // the vendor operation that opens a device (or, Suprema, sets it up)
    const char* initOperation;  // the module's first vendor call in start; null: none to fail
    // Removals come from the library's own notification, not from the
    // device list (so they come while the list cannot be read).
    bool removalsByNotification;
    // Identities to attach, each giving a reader whose name readerName()
    // knows (Suprema: by list position, so attach them in this order).
    std::vector<std::string> devices;
    // The texts of a reader of the default geometry (the serial: serialOf).
    const char* description;
    const char* vendor;
    const char* model;
    // The calls the vendor library sees over one reader's whole life: its
    // arrival, one placement with its image, the lifting and the removal.
    std::vector<std::pair<const char*, long>> lifeCalls;

    // The full name of the reader of devices[index]. For Suprema this holds
    // when the devices were attached in order and none has left.
    std::string readerName(size_t index) const {
        switch (id) {
            case BrandId::Suprema: return std::string(moduleName) + "Biomini_" + std::to_string(index);
            case BrandId::Futronic: return std::string(moduleName) + "FS_" + devices[index];
            case BrandId::Nitgen: return std::string(moduleName) + "NTG_" + devices[index];
            case BrandId::Secugen: return std::string(moduleName) + "SCG_" + devices[index];
        }
        return {};
    }
    // The serial text of the reader of devices[index], as the simulator gives it.
    std::string serialOf(size_t index) const {
        switch (id) {
            case BrandId::Suprema: return "SIM-" + devices[index];
            case BrandId::Futronic: {
                char serial[16];
                std::snprintf(serial, sizeof serial, "FS%03dSIM", std::stoi(devices[index]));
                return serial;
            }
            case BrandId::Nitgen:
            case BrandId::Secugen: return "";
        }
        return {};
    }
    // How long to watch before concluding that an arrival or removal will not
    // be seen: two of the brand's watch passes and some. A slower machine
    // only makes such a check weaker, never wrong.
    int quietMs() const { return 2 * watchPassMs + 600; }
};

// Tests/Support/CMakeLists.txt reads the words and files of these rows.
// clang-format off
inline const std::vector<Brand>& brands() {
    static const std::vector<Brand> all = {
        {BrandId::Suprema, "suprema", "libOlmModuleSuprema.so", "libOlmSimSuprema.so", "UFScanner", "Suprema ",
         5841, {1024, 1026}, 320, 480, 500, 30,
         "grabImage", "deviceCount", "writeParameter", "libraryInit", true,
         {"SIM-A", "SIM-B", "SIM-C", "SIM-D"},
         "Suprema Biomini Scanner", "Suprema", "Biomini Scanner",
         {}},
        {BrandId::Futronic, "futronic", "libOlmModuleFutronic.so", "libOlmSimFutronic.so", "ftrScanAPI", "Futronic ",
         0x1491, {0x20, 0x80, 0x88}, 320, 480, 500, 2000,
         "ftrScanGetImage2", "ftrScanGetInterfaces", "ftrScanOpenDeviceOnInterface", nullptr, false,
         {"1", "3", "5", "7"},
         "Futronic Fingerprint Scanner", "Futronic", "Fingerprint Scanner",
         // Opened twice (serial number, capture loop), closed twice.
         {{"ftrScanOpenDeviceOnInterface", 2}, {"ftrScanCloseDevice", 2}}},
        {BrandId::Nitgen, "nitgen", "libOlmModuleNitgen.so", "libOlmSimNitgen.so", "NBioBSP", "Nitgen ",
         0x0A86, {0x0100, 0x0602}, 248, 292, 500, 30,
         "NBioAPI_CheckFinger", "NBioAPI_EnumerateDeviceEx", "NBioAPI_OpenDevice", "NBioAPI_Init", false,
         {"1", "2", "3", "4"},
         "Nitgen Sim Model A", "Nitgen", "Sim Model A",
         {{"NBioAPI_Capture", 1}, {"NBioAPI_OpenDevice", 1}, {"NBioAPI_CloseDevice", 1}}},
        {BrandId::Secugen, "secugen", "libOlmModuleSecugen.so", "libOlmSimSecugen.so", "sgfplib", "Secugen ",
         0x1162, {0x1000, 0x2000}, 260, 300, 500, 2000,
         "op12", "op5", "op6", "CreateSGFPMObject", false,
         {"2", "4", "6", "8"},
         "Secugen ", "Secugen", "",
         {}},
    };
    return all;
}
// clang-format on

inline const Brand* brandByWord(const std::string& word) {
    for (const Brand& brand : brands())
        if (word == brand.word) return &brand;
    return nullptr;
}

}  // namespace olmtest

#endif
