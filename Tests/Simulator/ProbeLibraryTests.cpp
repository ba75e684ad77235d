// A simulated library built as the faces are built: loaded with dlopen, it
// exports exactly its vendor function and the eight control functions, and
// the control functions work across the boundary.
#include "SimulatorCore.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Defined names in the dynamic symbol table of a 64-bit ELF file.
std::set<std::string> exportedNames(const std::string& path) {
    // Reads the names from the file instead of asking dlsym, which can confirm an expected name
    // but cannot reveal a surplus one.
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that cannot be opened yields no bytes and ends here; the empty set then fails the
    // caller's comparison.
    if (data.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, data.data(), sizeof header);
    // Copies section header i, found e_shentsize bytes apart from e_shoff on: with e_shoff 1000
    // and entries of 64 bytes, header 3 starts at 1192. Copying avoids reading a struct at an
    // unaligned address. A header past the end of the data comes back zeroed, and the type check
    // below skips it.
    auto section = [&](std::size_t i) {
        Elf64_Shdr s{};
        const std::size_t at = header.e_shoff + i * header.e_shentsize;
        if (at + sizeof s <= data.size()) std::memcpy(&s, data.data() + at, sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        // The dynamic table is the one the loader uses; the full symbol table would also list
        // internal names. An entry size of 0 would divide by zero in the loop below.
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize == 0) continue;
        // For a symbol table, sh_link is the index of the section that holds its strings.
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t k = 0; k < symbols.sh_size / symbols.sh_entsize; ++k) {
            Elf64_Sym sym;
            const std::size_t at = symbols.sh_offset + k * symbols.sh_entsize;
            if (at + sizeof sym > data.size()) break;
            std::memcpy(&sym, data.data() + at, sizeof sym);
            const int binding = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports, such as C library functions, and local ones cannot be
            // reached from outside. What remains is what the library exports.
            if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            if (strings.sh_offset + sym.st_name >= data.size()) continue;
            // st_name is an offset into the string section, where a zero byte ends the name.
            names.insert(std::string(data.data() + strings.sh_offset + sym.st_name));
        }
    }
    return names;
}

class ProbeLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here rather than at some later call. RTLD_LOCAL
        // keeps the library's names out of the global scope, so they are reached through this
        // handle.
        handle_ = dlopen(OLMSIM_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        attach = symbol<OlmsimAttachFunction>("olmsimAttach");
        detach = symbol<OlmsimDetachFunction>("olmsimDetach");
        place = symbol<OlmsimPlaceFunction>("olmsimPlace");
        lift = symbol<OlmsimLiftFunction>("olmsimLift");
        fail = symbol<OlmsimFailFunction>("olmsimFail");
        calls = symbol<OlmsimCallsFunction>("olmsimCalls");
        reset = symbol<OlmsimResetFunction>("olmsimReset");
        // The compiler cannot check this type against the library: it has to match the definition
        // of probeGrab by hand.
        grab = symbol<int (*)(const char*, unsigned char*, long)>("probeGrab");
        ASSERT_TRUE(attach && detach && place && lift && fail && calls && reset && grab);
        // The registry is a static inside the library, and dlclose need not unload it, so state
        // from an earlier test could still be there.
        reset();
    }
    void TearDown() override {
        // Reset points into the library and must run before dlclose. The null checks matter
        // because googletest calls TearDown even after a fatal failure in SetUp.
        if (reset) reset();
        if (handle_) dlclose(handle_);
    }
    template <typename F>
    F symbol(const char* name) {
        // An unknown name gives null, which SetUp's check on the pointers catches.
        return reinterpret_cast<F>(dlsym(handle_, name));
    }

    void* handle_ = nullptr;
    OlmsimAttachFunction attach = nullptr;
    OlmsimDetachFunction detach = nullptr;
    OlmsimPlaceFunction place = nullptr;
    OlmsimLiftFunction lift = nullptr;
    OlmsimFailFunction fail = nullptr;
    OlmsimCallsFunction calls = nullptr;
    OlmsimResetFunction reset = nullptr;
    int (*grab)(const char*, unsigned char*, long) = nullptr;
};

TEST_F(ProbeLibrary, ExportsExactlyItsVendorFunctionAndTheControlInterface) {
    std::set<std::string> expected = {"probeGrab"};
    std::ifstream list(OLMSIM_CONTROL_EXPORTS);
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) expected.insert(name);
    // One vendor function plus eight control functions. A list file that could not be opened would
    // leave a size of 1 and stop here.
    ASSERT_EQ(expected.size(), 9u) << "control-exports.txt lists the eight control functions";
    EXPECT_EQ(exportedNames(OLMSIM_PROBE_LIBRARY), expected);
}

TEST_F(ProbeLibrary, ControlFunctionsDriveTheLibrarysRegistry) {
    std::vector<unsigned char> frame(248 * 292);
    // The probe calls enter before it looks for the device, so this refused call is counted too.
    EXPECT_EQ(grab("3", frame.data(), long(frame.size())), -2) << "not attached yet";
    ASSERT_EQ(attach("3", 0, 0, 0), 0);
    EXPECT_EQ(attach("3", 0, 0, 0), -1);
    EXPECT_EQ(attach("65536", 0, 0, 0), -1);
    EXPECT_EQ(grab("3", frame.data(), long(frame.size())), 0) << "Nitgen default geometry 248 x 292";
    // A frame takes 248 * 292 = 72416 bytes; one byte less is refused.
    EXPECT_EQ(grab("3", frame.data(), long(frame.size()) - 1), -3);

    const std::vector<unsigned char> pixels(248 * 292, 42);
    ASSERT_EQ(place("3", pixels.data()), 0);
    ASSERT_EQ(grab("3", frame.data(), long(frame.size())), 0);
    EXPECT_EQ(frame, pixels);
    EXPECT_EQ(lift("3"), 0);

    // A count of 2 fails the next two grabs, and the third succeeds without being healed.
    EXPECT_EQ(fail("probeGrab", 2), 0);
    EXPECT_EQ(fail("noSuchOperation", 2), -1);
    EXPECT_EQ(grab("3", frame.data(), long(frame.size())), -1);
    EXPECT_EQ(grab("3", frame.data(), long(frame.size())), -1);
    EXPECT_EQ(grab("3", frame.data(), long(frame.size())), 0);
    // Three grabs before place, one after it and three after the injection make 7, whatever they
    // returned.
    EXPECT_EQ(calls("probeGrab"), 7);
    EXPECT_EQ(calls("noSuchOperation"), -1);

    EXPECT_EQ(detach("3"), 0);
    EXPECT_EQ(detach("3"), -1);
    reset();
    EXPECT_EQ(calls("probeGrab"), 0);
}

TEST_F(ProbeLibrary, ControlFunctionsTakeNullEverywhere) {
    EXPECT_EQ(attach(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(detach(nullptr), -1);
    EXPECT_EQ(place(nullptr, nullptr), -1);
    EXPECT_EQ(lift(nullptr), -1);
    EXPECT_EQ(fail(nullptr, -1), -1);
    EXPECT_EQ(calls(nullptr), -1);
    // The device is looked up before the buffer is used, hence -2 here and -3 below, where the
    // device exists but the buffer is null.
    EXPECT_EQ(grab(nullptr, nullptr, 0), -2);
    ASSERT_EQ(attach("0", 0, 0, 0), 0);
    EXPECT_EQ(grab("0", nullptr, 248 * 292), -3);
}

}  // namespace
