// olm-plugin-exports: lists the symbols that a 64-bit little-endian ELF shared
// object defines in its dynamic symbol table, that is what dlsym can find in
// it, or checks that they are exactly the names given.
//
//   olm-plugin-exports <file>                 prints them, one per line
//   olm-plugin-exports <file> <name>...       exit 0 when they are exactly these
//
// Exit codes: 0 match (or listed), 1 mismatch (the differences are printed),
// 2 the file is no readable 64-bit little-endian ELF object with a .dynsym.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the defined, visible global and weak names of the .dynsym section.
bool definedDynamicSymbols(const std::vector<char>& file, std::set<std::string>& names, std::string& error) {
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        error = "not an ELF file";
        return false;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        error = "not a 64-bit little-endian ELF file";
        return false;
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0 ||
        header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > file.size()) {
        error = "no readable section headers";
        return false;
    }
    auto section = [&](size_t index) {
        Elf64_Shdr result;
        std::memcpy(&result, file.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof result);
        return result;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        if (symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(Elf64_Sym) ||
            symbols.sh_offset + symbols.sh_size > file.size()) {
            error = "malformed .dynsym";
            return false;
        }
        const Elf64_Shdr strings = section(symbols.sh_link);
        if (strings.sh_offset + strings.sh_size > file.size()) {
            error = "malformed .dynstr";
            return false;
        }
        const char* text = file.data() + strings.sh_offset;
        for (size_t s = 1; s < symbols.sh_size / sizeof(Elf64_Sym); ++s) {  // entry 0 is the null symbol
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + symbols.sh_offset + s * sizeof(Elf64_Sym), sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF) continue;  // imported, not exported
            const unsigned bind = ELF64_ST_BIND(symbol.st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (visibility == STV_HIDDEN || visibility == STV_INTERNAL) continue;
            // A named version node of a version script shows as an absolute
            // object of size 0; it names a version, not something to call.
            if (symbol.st_shndx == SHN_ABS && ELF64_ST_TYPE(symbol.st_info) == STT_OBJECT && symbol.st_size == 0)
                continue;
            if (symbol.st_name >= strings.sh_size) {
                error = "symbol name outside .dynstr";
                return false;
            }
            names.insert(std::string(text + symbol.st_name, strnlen(text + symbol.st_name, strings.sh_size - symbol.st_name)));
        }
        return true;
    }
    error = "no .dynsym section";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <shared object> [expected symbol]...\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> exported;
    std::string error;
    if (!in.good() && !in.eof()) error = "cannot read";
    if (!error.empty() || !definedDynamicSymbols(file, exported, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    if (argc == 2) {
        for (const std::string& name : exported) std::printf("%s\n", name.c_str());
        return 0;
    }
    const std::set<std::string> expected(argv + 2, argv + argc);
    bool same = true;
    for (const std::string& name : expected)
        if (exported.count(name) == 0) {
            std::printf("missing export: %s\n", name.c_str());
            same = false;
        }
    for (const std::string& name : exported)
        if (expected.count(name) == 0) {
            std::printf("unexpected export: %s\n", name.c_str());
            same = false;
        }
    if (same) std::printf("%s exports exactly the %zu expected symbols\n", argv[1], expected.size());
    return same ? 0 : 1;
}
