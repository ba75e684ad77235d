// The export table of a 64-bit little-endian ELF shared object: the defined,
// visible names of its .dynsym section; and whether the loader can map every
// segment of the file. Every offset and size is checked against the file
// before it is followed.
#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

#include "ExportTableFile.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace olm::host {

namespace {

bool fits(uint64_t offset, uint64_t size, size_t fileSize) { return offset <= fileSize && size <= fileSize - offset; }

std::set<std::string> definedDynamicSymbols(const std::vector<char>& file) {
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        throw Error("not an ELF file");
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        throw Error("not a 64-bit little-endian ELF file");
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0 ||
        !fits(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), file.size()))
        throw Error("no readable section headers");
    auto section = [&](size_t index) {
        Elf64_Shdr result;
        std::memcpy(&result, file.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof result);
        return result;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        if (symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(Elf64_Sym) ||
            !fits(symbols.sh_offset, symbols.sh_size, file.size()))
            throw Error("malformed .dynsym");
        const Elf64_Shdr strings = section(symbols.sh_link);
        if (!fits(strings.sh_offset, strings.sh_size, file.size())) throw Error("malformed .dynstr");
        const char* text = file.data() + strings.sh_offset;
        std::set<std::string> names;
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
            if (symbol.st_name >= strings.sh_size) throw Error("symbol name outside .dynstr");
            names.insert(
                std::string(text + symbol.st_name, strnlen(text + symbol.st_name, strings.sh_size - symbol.st_name)));
        }
        return names;
    }
    throw Error("no .dynsym section");
}

}  // namespace

std::set<std::string> exportTableOf(const std::vector<char>& file) { return definedDynamicSymbols(file); }

std::string loadProblemOf(const std::vector<char>& file) {
    if (file.empty()) return "the file is empty";
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return "not an ELF file";
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return "not a 64-bit little-endian ELF file";
    if (header.e_type != ET_DYN) return "not a shared object";
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        !fits(header.e_phoff, uint64_t(header.e_phnum) * sizeof(Elf64_Phdr), file.size()))
        return "the file is cut short: its program headers are missing";
    uint64_t end = 0;  // where the last byte the loader maps or reads lies
    for (size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
        if (segment.p_filesz == 0) continue;  // holds no bytes of the file (the stack's flags, say)
        if (segment.p_offset > UINT64_MAX - segment.p_filesz) return "a segment lies outside every file";
        end = std::max(end, segment.p_offset + segment.p_filesz);
    }
    if (end > file.size())
        return "the file is cut short: its segments reach byte " + std::to_string(end) + ", the file has " +
               std::to_string(file.size());
    return "";
}

}  // namespace olm::host
