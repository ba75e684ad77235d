// The JSON lines our programs write: the start record, the field order and
// text that is not UTF-8.
#include "JsonLines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace olm::tools {
namespace {

// Checks JSON output by its actual bytes: the helper lets a body write records to a temporary file
// through JsonLines and returns all the text, which the tests then split and parse. The writer
// lives in an inner block, so it is gone before the stream is rewound and read. Each character is
// read as an int, which keeps a 0xFF byte apart from EOF.
std::string written(const std::function<void(JsonLines&)>& body) {
    FILE* stream = std::tmpfile();
    {
        JsonLines lines(stream, "olm-test", "probe");
        body(lines);
    }
    std::rewind(stream);
    std::string text;
    for (int c; (c = std::fgetc(stream)) != EOF;) text += char(c);
    std::fclose(stream);
    return text;
}

TEST(JsonLines, EachLineIsOneRecordAfterTheStartRecord) {
    const std::string text = written([](JsonLines& lines) {
        Record fields;
        fields["zeta"] = 1;
        fields["alpha"] = "two";
        lines.write("probe-event", fields);
        lines.error("it broke\nbadly");
    });
    std::vector<nlohmann::json> records;
    size_t start = 0;
    // Takes one line per turn and leaves start just past its newline. Text after the last newline
    // is not parsed, which is why start is compared with the size afterwards.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    EXPECT_EQ(start, text.size()) << "every record ends its line";
    ASSERT_EQ(records.size(), 3u) << text;
    EXPECT_EQ(records[0]["event"], "start");
    EXPECT_EQ(records[0]["schema"], JSON_SCHEMA_VERSION);
    EXPECT_EQ(records[0]["program"], "olm-test");
    EXPECT_EQ(records[0]["command"], "probe");
    EXPECT_EQ(records[2]["event"], "error");
    EXPECT_EQ(records[2]["message"], "it broke\nbadly");
    // time and event first, then the fields in the order they were set.
    EXPECT_NE(text.find("\",\"event\":\"probe-event\",\"zeta\":1,\"alpha\":\"two\"}\n"), std::string::npos) << text;
    // The time differs from run to run, so only its length is compared, 24 characters with
    // milliseconds and the Z.
    for (const nlohmann::json& record : records)
        EXPECT_EQ(record["time"].get<std::string>().size(), std::string("2026-01-02T03:04:05.678Z").size());
}

TEST(JsonLines, TextThatIsNotUtf8StillGivesValidJson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xe9.pgm", "caf\xef\xbf\xbd.pgm"},                    // Latin-1
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},                  // stray bytes
        {"cut \xe2\x82", "cut \xef\xbf\xbd"},                      // a sequence cut short
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 stays as it is
    };
    for (const auto& [raw, shown] : cases) {
        const std::string text = written([&raw](JsonLines& lines) {
            Record fields;
            fields["file"] = raw;
            lines.write("analysis", fields);
        });
        // The text ends in a newline at size - 1, so the search starts one before it and finds the
        // end of the previous line. What follows is the last record, still with its newline.
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        // With exceptions turned off, bad JSON gives a discarded value, and the check below can
        // show the line.
        const nlohmann::json record = nlohmann::json::parse(last, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << last;
        EXPECT_EQ(record["file"], shown) << last;
    }
}

}  // namespace
}  // namespace olm::tools
