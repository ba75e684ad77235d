/*
 * Turns events into lines of JSON text on a stream the caller supplies. The constructor sends the
 * start record through write and error does the same with its message, so write is where time and
 * event are put ahead of the fields and jsonLine makes the text.
 */
#include "JsonLines.h"

#include <ctime>

#include <olm/platform/Program.h>

#include "CommandLine.h"

namespace olm::tools {

std::string utcTimeText(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = std::time_t(sinceEpoch / 1000);
    const std::tm parts = platform::utcCalendar(seconds);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", int(sinceEpoch % 1000));
    return text;
}

std::string jsonLine(const Record& record) {
    // An indent of -1 keeps the whole record on one line; line breaks inside strings come out
    // escaped.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonLines::JsonLines(FILE* stream, const std::string& program, const std::string& command) : stream_(stream) {
    Record start;
    start["schema"] = JSON_SCHEMA_VERSION;
    start["program"] = program;
    start["version"] = toolsVersion();
    start["command"] = command;
    write("start", start);
}

void JsonLines::write(const std::string& event, const Record& fields, std::chrono::system_clock::time_point time) {
    Record record;
    record["time"] = utcTimeText(time);
    record["event"] = event;
    // A field named time or event replaces the value set above but keeps its place.
    for (const auto& [key, value] : fields.items()) record[key] = value;
    std::fprintf(stream_, "%s\n", jsonLine(record).c_str());
    std::fflush(stream_);
}

void JsonLines::error(const std::string& message) {
    Record fields;
    fields["message"] = message;
    write("error", fields);
}

}  // namespace olm::tools
