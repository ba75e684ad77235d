// The part of reading an export table that depends on the file format: one
// source file per format (ExportTableElf.cpp, ExportTablePe.cpp), chosen by
// the build. ExportTable.cpp reads the file and names it in errors.
#ifndef OLM_HOST_EXPORT_TABLE_FILE_H
#define OLM_HOST_EXPORT_TABLE_FILE_H

#include <set>
#include <string>
#include <vector>

namespace olm::host {

// The exported names of the library whose bytes file holds. Throws Error
// saying what is wrong with the file (without its name).
std::set<std::string> exportTableOf(const std::vector<char>& file);

// Why the loader could not map every part of the library whose bytes file
// holds, or empty when it can.
std::string loadProblemOf(const std::vector<char>& file);

}  // namespace olm::host

#endif
