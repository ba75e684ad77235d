/* A host that leaves without stopping: it loads a plug-in and its simulated
 * vendor library, starts the module, attaches a device, starts capture with
 * a finger on the sensor, and then either returns from main at once (the
 * process exits with the plug-in's threads running; on Windows ExitProcess
 * ends them under the loader lock) or first unloads both libraries without
 * calling stop. Either way the process must end; the test that runs it
 * waits for that with a generous deadline.
 *
 *   olm-exit-host <plug-in> <simulator> <device> exit|unload
 *
 * Exit status 0 once everything up to the leaving worked, 1 otherwise. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
static void* openLibrary(const char* path) {
    char full[4096];
    DWORD length = GetFullPathNameA(path, sizeof full, full, NULL);
    if (length == 0 || length >= sizeof full) return NULL;
    return (void*)LoadLibraryExA(full, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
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

typedef void (*CaptureCallback)(int32_t event, const char* fullName, void* data, intptr_t zero);
typedef struct CaptureModule CaptureModule;
typedef struct CaptureModuleTable {
    int32_t (*start)(CaptureModule* self, CaptureCallback callback);
    int32_t (*stop)(CaptureModule* self);
    int32_t (*startCapture)(CaptureModule* self, const char* fullName);
    void* unusedSlots[6];
    const char* (*getName)(CaptureModule* self);
} CaptureModuleTable;
struct CaptureModule {
    const CaptureModuleTable* table;
};
typedef CaptureModule** (*GetModules)(int32_t vendorId, int32_t productId);
typedef int (*OlmsimAttach)(const char*, int, int, int);
typedef int (*OlmsimPlace)(const char*, const unsigned char*);

static atomic_int images;
static atomic_int added;
static char addedName[64];

static void callback(int32_t event, const char* fullName, void* data, intptr_t zero) {
    (void)data;
    (void)zero;
    if (event == 2 && atomic_load(&added) == 0 && fullName != NULL) {
        strncpy(addedName, fullName, sizeof addedName - 1);
        atomic_store(&added, 1);
    }
    if (event == 32) atomic_fetch_add(&images, 1);
}

/* Up to 60 s for *counter to reach target. */
static int waitFor(atomic_int* counter, int target) {
    for (int i = 0; i < 6000; ++i) {
        if (atomic_load(counter) >= target) return 1;
        pause10ms();
    }
    return 0;
}

#define REQUIRE(condition)                                                \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "ExitHost.c:%d: %s\n", __LINE__, #condition); \
            return 1;                                                     \
        }                                                                 \
    } while (0)

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[4], "exit") != 0 && strcmp(argv[4], "unload") != 0)) {
        fprintf(stderr, "usage: olm-exit-host <plug-in> <simulator> <device> exit|unload\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* device = argv[3];
    void* plugin = openLibrary(argv[1]);
    REQUIRE(plugin != NULL);
    void* simulator = openLibrary(argv[2]);
    REQUIRE(simulator != NULL);
    GetModules getModules = (GetModules)symbol(plugin, "getModules");
    OlmsimAttach attach = (OlmsimAttach)symbol(simulator, "olmsimAttach");
    OlmsimPlace place = (OlmsimPlace)symbol(simulator, "olmsimPlace");
    REQUIRE(getModules != NULL && attach != NULL && place != NULL);
    CaptureModule* module = getModules(-1, -1)[0];
    REQUIRE(module != NULL);

    REQUIRE(module->table->start(module, callback) == 0);
    REQUIRE(attach(device, 0, 0, 0) == 0);
    REQUIRE(waitFor(&added, 1));
    REQUIRE(module->table->startCapture(module, addedName) == 0);
    REQUIRE(place(device, NULL) == 0);
    /* The capture loop has seen the finger: it keeps grabbing from here. */
    REQUIRE(waitFor(&images, 1));
    printf("%s capturing, leaving without stop (%s)\n", addedName, argv[4]);
    if (strcmp(argv[4], "unload") == 0) {
        closeLibrary(simulator);
        closeLibrary(plugin);
        printf("unloaded\n");
    }
    return 0;
}
