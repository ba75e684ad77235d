// A library loaded at run time by file name, for a plug-in that reaches its
// vendor library without linking it (Futronic). It keeps nothing of any
// vendor: a brand derives from PDLL and adds one resolution entry and one
// forwarding operation per function it calls.
#ifndef OLM_PLATFORM_LIBRARY_LOADER_H
#define OLM_PLATFORM_LIBRARY_LOADER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace olm::platform {

// A library with a use count. Only the load that raises the count from 0 to
// 1 opens the library, and only the unload that brings it back to 0
// releases it, together with the file name.
//
// Derived classes resolve functions by name through resolve(): each
// resolution is stamped with the loader's generation (the 32-bit millisecond
// tick read at construction), so that a function is looked up once and a
// missing one is not looked up again.
//
// Thread affinity: construction, setFileName, load, unload and destruction
// belong to one thread at a time (the one that starts and stops the module)
// and never overlap a call through the library; they hand over to the
// calling threads through thread creation and join. Any number of threads may
// resolve and call at the same time while the library is loaded.
class PDLL {
public:
    PDLL();
    // Adds one use; true only when this call opened the library.
    virtual bool load();
    // Drops one use; the last one releases the library and the file name.
    virtual void unload();
    virtual ~PDLL();
    PDLL(const PDLL&) = delete;
    PDLL& operator=(const PDLL&) = delete;

    // Keeps a private copy of name; ignored while a library is loaded. A name
    // that is not an absolute path is looked up in the folder of the binary
    // that holds this loader (the plug-in) and then, when it is a bare file
    // name, through the system's library search; never in the current
    // directory.
    void setFileName(const char* name);

    bool loaded() const { return handle_ != nullptr; }
    const char* fileName() const { return fileName_; }
    int32_t useCount() const { return useCount_; }
    uint32_t generation() const { return generation_; }

protected:
    // One function's resolution. The address is published before the stamp
    // (release) and read after it (acquire), so a caller that sees the
    // current stamp sees the address stored with it.
    struct Resolution {
        std::atomic<void*> address{nullptr};
        std::atomic<uint32_t> stamp{0};
    };

    // The derived class hands over its entries once, from its constructor.
    // They are marked unresolved now, and again whenever the library is
    // released, so that addresses never outlive the library they came from.
    void adoptResolutions(Resolution* entries, size_t count);

    // The address of the function name in the loaded library: looked up the
    // first time under this generation, cached afterwards. Null when no
    // library is loaded (the entry is left untouched) or the library lacks it.
    void* resolve(Resolution& entry, const char* name) const;

private:
    void markUnresolved();

    void* handle_ = nullptr;             // the loaded library, or null
    char* fileName_ = nullptr;           // owned copy, or null
    int32_t useCount_ = 0;               // loads not yet matched by unloads
    const uint32_t generation_;          // millisecond tick at construction
    Resolution* resolutions_ = nullptr;  // the derived class's entries
    size_t resolutionCount_ = 0;
};

}  // namespace olm::platform

#endif
