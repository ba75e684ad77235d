/* A host written in plain C, as a host built with another compiler sees a
 * plug-in: its own declarations of the records and of the two interfaces'
 * tables of function pointers (the object pointer passed first, as any
 * COM-style host calls), no C++ at all. It loads a plug-in and its simulated
 * vendor library, attaches a device, and drives the module through all ten
 * slots, reaching the reader's operations through the module.
 *
 *   olm-c-host <plug-in> <simulator> <device> <brand word>
 *
 * Exit status 0 when every check passed; each failed check is printed. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* By full path, so that the plug-in's own dependency (its vendor DLL) is
 * looked for in its folder first. */
static void* openLibrary(const char* path) {
    char full[4096];
    DWORD length = GetFullPathNameA(path, sizeof full, full, NULL);
    if (length == 0 || length >= sizeof full) return NULL;
    void* library = (void*)LoadLibraryExA(full, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == NULL) fprintf(stderr, "cannot load %s: error %lu\n", full, (unsigned long)GetLastError());
    return library;
}
static void* symbol(void* library, const char* name) { return (void*)GetProcAddress((HMODULE)library, name); }
static void closeLibrary(void* library) { FreeLibrary((HMODULE)library); }
static void pause10ms(void) { Sleep(10); }
#else
#include <dlfcn.h>
#include <time.h>
static void* openLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* symbol(void* library, const char* name) { return dlsym(library, name); }
static void closeLibrary(void* library) { dlclose(library); }
static void pause10ms(void) {
    struct timespec span = {0, 10 * 1000 * 1000};
    nanosleep(&span, NULL);
}
#endif

/* ---- The records, as laid out for a 64-bit Windows process ---- */

typedef struct ModuleInfo {
    int32_t vendorId;
    int32_t productId;
    uint8_t flag;
} ModuleInfo;

typedef struct ImageRecord {
    int32_t width, height, resolution, channels;
    int32_t attributeA, attributeB, attributeC, size;
    int32_t hostValueA, hostValueB;
    int64_t reserved;
    uint8_t* pixels;
} ImageRecord;

typedef struct ReaderInfo {
    const char* name;
    const char* description;
    const char* vendor;
    const char* model;
    const char* serial;
} ReaderInfo;

_Static_assert(sizeof(void*) == 8, "64-bit process");
_Static_assert(sizeof(ModuleInfo) == 12, "ModuleInfo");
_Static_assert(sizeof(ImageRecord) == 56 && offsetof(ImageRecord, reserved) == 40 &&
                   offsetof(ImageRecord, pixels) == 48, "ImageRecord");
_Static_assert(sizeof(ReaderInfo) == 40 && offsetof(ReaderInfo, serial) == 32, "ReaderInfo");

typedef void (*CaptureCallback)(int32_t event, const char* fullName, void* data, intptr_t zero);

/* ---- The module's table of ten operations ---- */

typedef struct CaptureModule CaptureModule;
typedef struct CaptureModuleTable {
    int32_t (*start)(CaptureModule* self, CaptureCallback callback);
    int32_t (*stop)(CaptureModule* self);
    int32_t (*startCapture)(CaptureModule* self, const char* fullName);
    int32_t (*stopCapture)(CaptureModule* self, const char* fullName);
    int32_t (*getImage)(CaptureModule* self, const char* fullName, int32_t timeoutMs, ImageRecord* image);
    int32_t (*reservedA)(CaptureModule* self, const char* fullName, intptr_t value);
    int32_t (*reservedB)(CaptureModule* self, const char* fullName, intptr_t value);
    int32_t (*getReaderInfo)(CaptureModule* self, const char* fullName, ReaderInfo* info);
    int32_t (*getImageSize)(CaptureModule* self, const char* fullName, int32_t* width, int32_t* height);
    const char* (*getName)(CaptureModule* self);
} CaptureModuleTable;
struct CaptureModule {
    const CaptureModuleTable* table;
};
_Static_assert(sizeof(CaptureModuleTable) == 10 * sizeof(void*), "ten slots");

typedef ModuleInfo** (*GetModuleInfoList)(void);
typedef CaptureModule** (*GetModules)(int32_t vendorId, int32_t productId);

/* The simulator's control functions. olmsimCalls returns long, 32 bits here. */
typedef int (*OlmsimAttach)(const char*, int, int, int);
typedef int (*OlmsimDevice)(const char*);
typedef int (*OlmsimPlace)(const char*, const unsigned char*);

/* ---- Events, written by plug-in threads and polled here ---- */

static atomic_int readersAdded;
static atomic_int readersRemoved;
static atomic_int wrongZero;
static char addedName[64];

static void callback(int32_t event, const char* fullName, void* data, intptr_t zero) {
    (void)data;
    if (zero != 0) atomic_fetch_add(&wrongZero, 1);
    if (event == 2) {
        if (atomic_load(&readersAdded) == 0 && fullName != NULL) strncpy(addedName, fullName, sizeof addedName - 1);
        atomic_fetch_add(&readersAdded, 1);  /* sequentially consistent: publishes addedName */
    } else if (event == 1) {
        atomic_fetch_add(&readersRemoved, 1);
    }
}

/* Waits up to 60 s for *counter to reach at least target. */
static int waitFor(atomic_int* counter, int target) {
    for (int i = 0; i < 6000; ++i) {
        if (atomic_load(counter) >= target) return 1;
        pause10ms();
    }
    return 0;
}

static int failures;
/* Each evaluates its condition once: most conditions call the plug-in. */
static int check(int passed, int line, const char* text) {
    if (!passed) {
        fprintf(stderr, "CHost.c:%d: check failed: %s\n", line, text);
        ++failures;
    }
    return passed;
}
#define CHECK(condition) check((condition) != 0, __LINE__, #condition)
#define REQUIRE(condition)                                     \
    do {                                                       \
        if (!check((condition) != 0, __LINE__, #condition)) return 1; \
    } while (0)

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: olm-c-host <plug-in> <simulator> <device> <brand word>\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* device = argv[3];
    void* plugin = openLibrary(argv[1]);
    REQUIRE(plugin != NULL);
    /* The same file the plug-in already loaded or will load: one library. */
    void* simulator = openLibrary(argv[2]);
    REQUIRE(simulator != NULL);

    GetModuleInfoList moduleInfoList = (GetModuleInfoList)symbol(plugin, "getModuleInfoList");
    GetModules getModules = (GetModules)symbol(plugin, "getModules");
    OlmsimAttach attach = (OlmsimAttach)symbol(simulator, "olmsimAttach");
    OlmsimDevice detach = (OlmsimDevice)symbol(simulator, "olmsimDetach");
    OlmsimPlace place = (OlmsimPlace)symbol(simulator, "olmsimPlace");
    REQUIRE(moduleInfoList != NULL && getModules != NULL);
    REQUIRE(attach != NULL && detach != NULL && place != NULL);

    ModuleInfo** infos = moduleInfoList();
    REQUIRE(infos != NULL && infos[0] != NULL);
    int count = 0;
    for (; infos[count] != NULL; ++count) CHECK(infos[count]->flag == 0);
    CHECK(count >= 2);
    CHECK(getModules(-1, 0)[0] == NULL);
    CaptureModule** modules = getModules(infos[0]->vendorId, infos[0]->productId);
    CaptureModule* module = modules[0];
    REQUIRE(module != NULL && module->table != NULL);
    CHECK(modules[1] == NULL);
    CHECK(getModules(-1, -1)[0] == module);

    const CaptureModuleTable* t = module->table;
    const char* moduleName = t->getName(module);                          /* slot 10 */
    REQUIRE(moduleName != NULL);
    CHECK(strlen(moduleName) > 1 && moduleName[strlen(moduleName) - 1] == ' ');
    CHECK(strncmp(moduleName, argv[4], 3) == 0 || (moduleName[0] | 32) == argv[4][0]);
    CHECK(t->stop(module) == -4);                                         /* slot 2 */
    REQUIRE(t->start(module, callback) == 0);                             /* slot 1 */
    CHECK(t->start(module, callback) == -3);

    REQUIRE(attach(device, 0, 0, 0) == 0);
    REQUIRE(waitFor(&readersAdded, 1));
    const char* name = addedName;
    printf("reader added: %s\n", name);
    CHECK(strncmp(name, moduleName, strlen(moduleName)) == 0);

    ReaderInfo info;
    memset(&info, 0, sizeof info);
    CHECK(t->getReaderInfo(module, name, &info) == 0);                   /* slot 8 */
    CHECK(info.name != NULL && strcmp(info.name, name) == 0);
    CHECK(info.description != NULL && info.vendor != NULL && info.model != NULL && info.serial != NULL);
    if (info.vendor != NULL) printf("vendor %s, model %s, serial \"%s\"\n", info.vendor, info.model, info.serial);
    CHECK(t->getReaderInfo(module, "No Such 0", &info) == -25);

    CHECK(t->reservedA(module, name, 7) == -26);                          /* slot 6 */
    CHECK(t->reservedB(module, name, 7) == -26);                          /* slot 7 */
    CHECK(t->reservedA(module, "No Such 0", 7) == -25);
    CHECK(t->reservedB(module, "No Such 0", 7) == -25);

    ImageRecord image;
    memset(&image, 0, sizeof image);
    CHECK(t->getImage(module, name, 100, &image) == -4);                  /* slot 5, before capture */
    REQUIRE(t->startCapture(module, name) == 0);                          /* slot 3 */
    CHECK(t->startCapture(module, name) == -3);

    /* The geometry is known once the capture loop has opened the device. */
    int32_t width = 0, height = 0;
    int32_t sized = -4;
    for (int i = 0; i < 6000 && sized != 0; ++i) {
        sized = t->getImageSize(module, name, &width, &height);           /* slot 9 */
        if (sized != 0) pause10ms();
    }
    REQUIRE(sized == 0);
    REQUIRE(width > 0 && height > 0);
    printf("image size %d x %d\n", width, height);

    uint8_t* pixels = (uint8_t*)malloc((size_t)width * (size_t)height);
    REQUIRE(pixels != NULL);
    image.pixels = pixels;
    image.reserved = 99;
    CHECK(place(device, NULL) == 0);
    const int32_t got = t->getImage(module, name, 60000, &image);
    CHECK(got == 0);
    if (got == 0) {
        CHECK(image.pixels == pixels);
        CHECK(image.width == width && image.height == height && image.size == width * height);
        CHECK(image.channels == 1 && image.attributeA == 1 && image.attributeB == 1 && image.attributeC == 1);
        CHECK(image.resolution > 0);
        CHECK(image.reserved == 0);
        long dark = 0;
        for (int32_t i = 0; i < image.size; ++i) dark += pixels[i] < 128;
        CHECK(dark > image.size / 20);  /* ridges, not an empty sensor */
        printf("image %d x %d at %d dpi\n", image.width, image.height, image.resolution);
    }
    CHECK(t->stopCapture(module, name) == 0);                             /* slot 4 */
    CHECK(t->stopCapture(module, "No Such 0") == -25);

    CHECK(detach(device) == 0);
    CHECK(waitFor(&readersRemoved, 1));
    CHECK(t->getImageSize(module, name, &width, &height) == -25);
    CHECK(t->stop(module) == 0);
    CHECK(t->stop(module) == -4);
    CHECK(atomic_load(&wrongZero) == 0);
    free(pixels);

    closeLibrary(simulator);
    closeLibrary(plugin);
    printf("%s: %s\n", argv[4], failures == 0 ? "all checks passed" : "checks failed");
    return failures == 0 ? 0 : 1;
}
