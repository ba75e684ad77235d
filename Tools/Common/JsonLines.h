// Machine-readable output of our programs: one JSON object per line, written
// with nlohmann-json. Every record begins with "time" (UTC, milliseconds) and
// "event"; the first record of a stream is
//   {"time":...,"event":"start","schema":1,"program":"olm-capture","version":"0.1.0","command":"watch"}
// so that a reader knows what follows. Text that is not valid UTF-8 (a file
// name in Latin-1, a device's string) is written with U+FFFD in place of each
// bad byte, so the stream always parses. Thread affinity: one thread writes a
// stream (our programs: the main thread).
#ifndef OLM_TOOLS_JSON_LINES_H
#define OLM_TOOLS_JSON_LINES_H

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace olm::tools {

// A record's fields in the order they were set.
using Record = nlohmann::ordered_json;

// The version of the records' layout; raised when a field changes meaning
// or goes away (new fields and events do not raise it).
constexpr int JSON_SCHEMA_VERSION = 1;

// The time as written in records: "2026-01-02T03:04:05.678Z".
std::string utcTimeText(std::chrono::system_clock::time_point time);

// The record as one line of text, without the line end.
std::string jsonLine(const Record& record);

class JsonLines {
public:
    // Writes the start record at once.
    JsonLines(FILE* stream, const std::string& program, const std::string& command);

    // Writes {"time":time,"event":event, fields...} and flushes it.
    void write(const std::string& event, const Record& fields = Record::object(),
               std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
    // {"event":"error","message":message}: the one line the program also
    // prints on standard error.
    void error(const std::string& message);

private:
    FILE* stream_;
};

}  // namespace olm::tools

#endif
