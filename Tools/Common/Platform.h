// What our programs need from the operating system, in one place: one source
// file per system implements it (PlatformPosix.cpp here), chosen by the build.
// Plain functions; any thread may call them.
#ifndef OLM_TOOLS_PLATFORM_H
#define OLM_TOOLS_PLATFORM_H

#include <ctime>
#include <string>

namespace olm::tools {

// The calendar fields of a time, in UTC and in the local time zone.
std::tm utcCalendar(std::time_t time);
std::tm localCalendar(std::time_t time);

// The folder that holds the running program, or "." when it cannot be told.
std::string programFolder();

// Whether the folder exists and a file can be created in it; otherwise false
// with the reason ("does not exist", "is not a folder", "is not writable").
bool folderAcceptsFiles(const std::string& folder, std::string& reason);

// Writes bytes to path so that path is either left as it was or holds all of
// them: a temporary file beside it is written, flushed and renamed over it;
// on any failure the temporary is removed. False with the reason otherwise.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& reason);

// Writes bytes to standard output unchanged (binary), and flushes it.
bool writeStandardOutput(const std::string& bytes, std::string& reason);

}  // namespace olm::tools

#endif
