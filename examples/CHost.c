/* A host in plain C: nothing but olm/capture.h and the system's library
 * loader, as a host built with any compiler (MSVC, or another language through
 * its C interface) sees a plug-in. It loads a plug-in's simulated vendor
 * library and then the plug-in, attaches a simulated device, and drives the
 * module through all ten operations of its table, reaching the reader's
 * operations through the module; with a fifth argument it writes the image
 * it captured as a PGM file.
 *
 *   olm-c-host <plug-in> <simulator> <device> <brand word> [image.pgm]
 *
 * for example, in the Windows package:
 *   olm-c-host plugins\OlmModuleNitgen.dll simulators\NBioBSP.dll 1 nitgen nitgen.pgm
 * Build it with any C11 compiler: cc -std=c11 -I<include> CHost.c -ldl (Linux),
 * x86_64-w64-mingw32-gcc -std=c11 -I<include> CHost.c (MinGW), or
 * cl /std:c11 /experimental:c11atomics /I<include> CHost.c (MSVC).
 *
 * Exit status 0 when every check passed; each failed check is printed. */
#include <olm/capture.h>

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* By full path, so that the plug-in's own dependency (its vendor DLL) is
 * looked for in its folder first, and a library of that name already loaded
 * (the simulator, loaded first) serves it wherever it lies. */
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
    if (event == EVENT_READER_ADDED) {
        if (atomic_load(&readersAdded) == 0 && fullName != NULL) strncpy(addedName, fullName, sizeof addedName - 1);
        atomic_fetch_add(&readersAdded, 1); /* sequentially consistent: publishes addedName */
    } else if (event == EVENT_READER_REMOVED) {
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

/* The image as a binary PGM file. */
static int writePgm(const char* path, const ImageRecord* image) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) return 0;
    int written = fprintf(file, "P5\n%d %d\n255\n", image->width, image->height) > 0 &&
                  fwrite(image->pixels, 1, (size_t)image->size, file) == (size_t)image->size;
    written = fclose(file) == 0 && written;
    if (written) printf("written to %s\n", path);
    return written;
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
#define REQUIRE(condition)                                            \
    do {                                                              \
        if (!check((condition) != 0, __LINE__, #condition)) return 1; \
    } while (0)

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: olm-c-host <plug-in> <simulator> <device> <brand word> [image.pgm]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* device = argv[3];
    /* The simulator first: the plug-in then takes the library of that name
     * already loaded, beside it or not (on Windows the package keeps the
     * simulators apart, in simulators/). A real vendor library needs no such
     * step: the plug-in finds it by itself. */
    void* simulator = openLibrary(argv[2]);
    REQUIRE(simulator != NULL);
    void* plugin = openLibrary(argv[1]);
    REQUIRE(plugin != NULL);

    GetModuleInfoListFunction moduleInfoList = (GetModuleInfoListFunction)symbol(plugin, "getModuleInfoList");
    GetModulesFunction getModules = (GetModulesFunction)symbol(plugin, "getModules");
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
    REQUIRE(module != NULL && module->ops != NULL);
    CHECK(modules[1] == NULL);
    CHECK(getModules(MODULE_WILDCARD, MODULE_WILDCARD)[0] == module);

    const CaptureModuleOps* ops = module->ops;
    const char* moduleName = ops->getName(module); /* slot 10 */
    REQUIRE(moduleName != NULL);
    CHECK(strlen(moduleName) > 1 && moduleName[strlen(moduleName) - 1] == ' ');
    CHECK(strncmp(moduleName, argv[4], 3) == 0 || (moduleName[0] | 32) == argv[4][0]);
    CHECK(ops->stop(module) == CAPTURE_NOT_STARTED);     /* slot 2 */
    REQUIRE(ops->start(module, callback) == CAPTURE_OK); /* slot 1 */
    CHECK(ops->start(module, callback) == CAPTURE_ALREADY_STARTED);

    REQUIRE(attach(device, 0, 0, 0) == 0);
    REQUIRE(waitFor(&readersAdded, 1));
    const char* name = addedName;
    printf("reader added: %s\n", name);
    CHECK(strncmp(name, moduleName, strlen(moduleName)) == 0);

    ReaderInfo info;
    memset(&info, 0, sizeof info);
    CHECK(ops->getReaderInfo(module, name, &info) == CAPTURE_OK); /* slot 8 */
    CHECK(info.name != NULL && strcmp(info.name, name) == 0);
    CHECK(info.description != NULL && info.vendor != NULL && info.model != NULL && info.serial != NULL);
    if (info.vendor != NULL) printf("vendor %s, model %s, serial \"%s\"\n", info.vendor, info.model, info.serial);
    CHECK(ops->getReaderInfo(module, "No Such 0", &info) == CAPTURE_READER_NOT_FOUND);

    CHECK(ops->reservedA(module, name, 7) == CAPTURE_NOT_SUPPORTED); /* slot 6 */
    CHECK(ops->reservedB(module, name, 7) == CAPTURE_NOT_SUPPORTED); /* slot 7 */
    CHECK(ops->reservedA(module, "No Such 0", 7) == CAPTURE_READER_NOT_FOUND);
    CHECK(ops->reservedB(module, "No Such 0", 7) == CAPTURE_READER_NOT_FOUND);

    ImageRecord image;
    memset(&image, 0, sizeof image);
    CHECK(ops->getImage(module, name, 100, &image) == CAPTURE_NOT_STARTED); /* slot 5, before capture */
    REQUIRE(ops->startCapture(module, name) == CAPTURE_OK);                 /* slot 3 */
    CHECK(ops->startCapture(module, name) == CAPTURE_ALREADY_STARTED);

    /* The geometry is known once the capture loop has opened the device. */
    int32_t width = 0, height = 0;
    int32_t sized = CAPTURE_NOT_STARTED;
    for (int i = 0; i < 6000 && sized != CAPTURE_OK; ++i) {
        sized = ops->getImageSize(module, name, &width, &height); /* slot 9 */
        if (sized != CAPTURE_OK) pause10ms();
    }
    REQUIRE(sized == CAPTURE_OK);
    REQUIRE(width > 0 && height > 0);
    printf("image size %d x %d\n", width, height);

    uint8_t* pixels = (uint8_t*)malloc((size_t)width * (size_t)height);
    REQUIRE(pixels != NULL);
    image.pixels = pixels;
    image.reserved = 99;
    CHECK(place(device, NULL) == 0);
    const int32_t got = ops->getImage(module, name, 60000, &image);
    CHECK(got == CAPTURE_OK);
    if (got == CAPTURE_OK) {
        CHECK(image.pixels == pixels);
        CHECK(image.width == width && image.height == height && image.size == width * height);
        CHECK(image.channels == 1 && image.attributeA == 1 && image.attributeB == 1 && image.attributeC == 1);
        CHECK(image.resolution > 0);
        CHECK(image.reserved == 0);
        long dark = 0;
        for (int32_t i = 0; i < image.size; ++i) dark += pixels[i] < 128;
        CHECK(dark > image.size / 20); /* ridges, not an empty sensor */
        printf("image %d x %d at %d dpi\n", image.width, image.height, image.resolution);
        if (argc == 6) CHECK(writePgm(argv[5], &image));
    }
    CHECK(ops->stopCapture(module, name) == CAPTURE_OK); /* slot 4 */
    CHECK(ops->stopCapture(module, "No Such 0") == CAPTURE_READER_NOT_FOUND);

    CHECK(detach(device) == 0);
    CHECK(waitFor(&readersRemoved, 1));
    CHECK(ops->getImageSize(module, name, &width, &height) == CAPTURE_READER_NOT_FOUND);
    CHECK(ops->stop(module) == CAPTURE_OK);
    CHECK(ops->stop(module) == CAPTURE_NOT_STARTED);
    CHECK(atomic_load(&wrongZero) == 0);
    free(pixels);

    closeLibrary(plugin);
    closeLibrary(simulator);
    printf("%s: %s\n", argv[4], failures == 0 ? "all checks passed" : "checks failed");
    return failures == 0 ? 0 : 1;
}
