// The export table of a 64-bit Windows DLL (PE32+): the names of its export
// directory (exports by ordinal only have no name and are not among them);
// and whether every section's bytes lie within the file.
// Every offset and size is checked against the file before it is followed.
#include <olm/host/ExportTable.h>
#include <olm/host/Plugin.h>

#include "ExportTableFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace olm::host {

namespace {

// Compares by subtraction because offset + size could wrap: offset 2^64 - 1 with size 2 would add
// up to 1 and seem to fit.
bool fits(uint64_t offset, uint64_t size, size_t fileSize) { return offset <= fileSize && size <= fileSize - offset; }

// Copies the value out with memcpy, since an offset taken from the file need not be aligned for T.
// Throws Error when the value would run past the end.
template <class T>
T read(const std::vector<char>& file, uint64_t offset) {
    if (!fits(offset, sizeof(T), file.size())) throw Error("truncated file");
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

std::set<std::string> exportedNames(const std::vector<char>& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') throw Error("not a Windows executable or DLL");
    // The four bytes at 0x3C end at byte 64, the least size accepted above.
    const uint32_t pe = read<uint32_t>(file, 0x3C);
    if (read<uint32_t>(file, pe) != 0x00004550) throw Error("not a PE file");
    const uint64_t coff = uint64_t(pe) + 4;
    const uint16_t sectionCount = read<uint16_t>(file, coff + 2);
    const uint16_t optionalSize = read<uint16_t>(file, coff + 16);
    const uint64_t optional = coff + 20;
    if (read<uint16_t>(file, optional) != 0x20B) throw Error("not a 64-bit (PE32+) file");
    // The export directory is the first data directory, 8 bytes at offset 112, so the optional
    // header must reach byte 120 and count at least one directory.
    if (read<uint32_t>(file, optional + 108) < 1 || optionalSize < 112 + 8) throw Error("no export directory");
    const uint32_t exportRva = read<uint32_t>(file, optional + 112);
    std::set<std::string> names;
    // A library without exports is valid and gives an empty set, not an error.
    if (exportRva == 0) return names;

    const uint64_t sections = optional + optionalSize;
    // Turns an address in the loaded image into a file offset through the section that holds it.
    // With a section at address 0x1000, size 0x200 and raw offset 0x400, rva 0x1010 gives 0x410.
    auto offsetOf = [&](uint32_t rva) -> uint64_t {
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const uint64_t entry = sections + uint64_t(i) * 40;
            const uint32_t size = read<uint32_t>(file, entry + 8);
            const uint32_t address = read<uint32_t>(file, entry + 12);
            const uint32_t raw = read<uint32_t>(file, entry + 20);
            // rva >= address is tested first, as the unsigned difference would otherwise wrap.
            if (rva >= address && rva - address < size) return uint64_t(raw) + (rva - address);
        }
        throw Error("an export entry points outside every section");
    };
    const uint64_t directory = offsetOf(exportRva);
    const uint32_t nameCount = read<uint32_t>(file, directory + 24);
    const uint32_t namesRva = read<uint32_t>(file, directory + 32);
    // Must come before offsetOf: with no names, namesRva may lie in no section, which would throw.
    if (nameCount == 0) return names;
    const uint64_t nameTable = offsetOf(namesRva);
    if (!fits(nameTable, uint64_t(nameCount) * 4, file.size())) throw Error("truncated export names");
    for (uint32_t i = 0; i < nameCount; ++i) {
        const uint64_t text = offsetOf(read<uint32_t>(file, nameTable + uint64_t(i) * 4));
        const char* start = file.data() + text;
        names.insert(std::string(start, strnlen(start, file.size() - text)));
    }
    return names;
}

// Finds the furthest byte that the headers or a section claim and compares it with the file's
// size. A wrong format is returned as text, but a header field beyond the end throws Error out of
// read, which loadProblemOf turns into its answer.
std::string sectionsProblem(const std::vector<char>& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return "not a Windows executable or DLL";
    const uint32_t pe = read<uint32_t>(file, 0x3C);
    if (read<uint32_t>(file, pe) != 0x00004550) return "not a PE file";
    const uint64_t coff = uint64_t(pe) + 4;
    const uint16_t sectionCount = read<uint16_t>(file, coff + 2);
    const uint16_t optionalSize = read<uint16_t>(file, coff + 16);
    const uint64_t optional = coff + 20;
    if (read<uint16_t>(file, optional) != 0x20B) return "not a 64-bit (PE32+) file";
    uint64_t end = read<uint32_t>(file, optional + 60);  // SizeOfHeaders
    const uint64_t sections = optional + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint64_t entry = sections + uint64_t(i) * 40;
        const uint32_t rawSize = read<uint32_t>(file, entry + 16);
        const uint32_t raw = read<uint32_t>(file, entry + 20);
        // A section without raw data takes no bytes of the file, so its offset is ignored. The sum
        // is formed in 64 bits, where two 32-bit values cannot overflow.
        if (rawSize != 0) end = std::max(end, uint64_t(raw) + rawSize);
    }
    // Bytes after the last section are no problem; only a file shorter than end is reported.
    if (end > file.size())
        return "the file is cut short: its sections reach byte " + std::to_string(end) + ", the file has " +
               std::to_string(file.size());
    return "";
}

}  // namespace

std::set<std::string> exportTableOf(const std::vector<char>& file) { return exportedNames(file); }

std::string loadProblemOf(const std::vector<char>& file) {
    if (file.empty()) return "the file is empty";
    try {
        return sectionsProblem(file);
    } catch (const Error&) {
        return "the file is cut short: its headers are missing";
    }
}

}  // namespace olm::host
