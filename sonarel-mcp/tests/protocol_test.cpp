// The protocol loop in-process: dispatch, envelopes, what reaches the tool handler, line
// reading, and the server thread's exit paths.

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/line_reader.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_thread.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

// One recorded tool call: the name and the arguments exactly as the server passed them.
struct Call {
    std::string name;
    nlohmann::json arguments;
};

// Records every call and answers with a fixed output.
class RecordingHandler final : public ToolHandler {
public:
    // When destroyed is given, the destructor sets it, so a test can see whether the server
    // released its handler.
    RecordingHandler(std::vector<Call>& calls, ToolOutput output, bool* destroyed = nullptr)
        : calls_(calls), output_(std::move(output)), destroyed_(destroyed) {}
    ~RecordingHandler() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }
    // Returns a copy of the fixed output, so every call gets the same answer.
    ToolOutput call(std::string_view tool_name, const nlohmann::json& arguments) override {
        calls_.push_back({std::string(tool_name), arguments});
        return output_;
    }

private:
    std::vector<Call>& calls_;
    ToolOutput output_;
    bool* destroyed_;
};

// A server over a recording handler. The default output is a non-error result with the text done.
McpServer recording_server(std::vector<Call>& calls, ToolOutput output = {false, "done"}) {
    return make_server(std::make_unique<RecordingHandler>(calls, std::move(output)));
}

TEST(ToolCall, HandsTheArgumentsOverAsSentAndWrapsTheOutput) {
    struct Case {
        std::string line;
        nlohmann::json arguments;
    };
    // Arguments pass through untouched: null stays null, an absent member becomes an empty object,
    // and an array stays an array. The JSON type is checked as well as the value.
    const std::vector<Case> cases = {
        {R"({"id":5,"method":"tools/call","params":{"name":"list_voices","arguments":null}})", nullptr},
        {R"({"id":5,"method":"tools/call","params":{"name":"list_voices"}})", nlohmann::json::object()},
        {R"({"id":5,"method":"tools/call","params":{"name":"list_voices","arguments":[1,"a"]}})", {1, "a"}},
        {R"({"id":5,"method":"tools/call","params":{"arguments":{"text":"hi"},"name":"speak"}})", {{"text", "hi"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<Call> calls;
        McpServer server = recording_server(calls, {true, "text is empty"});
        // An error flag in the handler's output becomes isError true in the result, with the text
        // as a single text content item.
        EXPECT_EQ(answer_line(server, c.line),
                  R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"text is empty","type":"text"}],"isError":true}})");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments, c.arguments);
        EXPECT_EQ(calls[0].arguments.type(), c.arguments.type());
    }
}

TEST(ToolCall, RunsNothingWithoutAnIdOrForANameOutsideTheCatalogue) {
    // No call is made for a missing or null id, for a name that differs from a catalogue name by
    // one character or a trailing space, or for params given as an array.
    const std::vector<std::string> lines = {
        R"({"method":"tools/call","params":{"name":"speak","arguments":{"text":"hi"}}})",
        R"({"id":null,"method":"tools/call","params":{"name":"speak","arguments":{"text":"hi"}}})",
        R"({"id":1,"method":"tools/call","params":{"name":"list-voices"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"speak "}})",
        R"({"id":1,"method":"tools/call","params":["speak"]})",
    };
    std::vector<Call> calls;
    McpServer server = recording_server(calls);
    for (const std::string& line : lines) answer_line(server, line);
    EXPECT_TRUE(calls.empty());
}

TEST(Envelope, IdsComeBackReserialisedFromTheirParsedValue) {
    struct Case {
        std::string id_in;
        std::string id_out;
    };
    // Ids are parsed and written again. Object members come out sorted at every depth and 1e2
    // becomes 100.0. The largest unsigned 64-bit value stays exact. Escapes are resolved except
    // for control characters below 0x20, and a surrogate pair becomes its four UTF-8 bytes.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"([1,"x"])", R"([1,"x"])"},
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {R"("\u0041")", R"("A")"},
        {R"("a\/b\u0001\u007f")", "\"a/b\\u0001\x7F\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {"false", "false"},
        {R"({"z":{"y":1,"x":[{"b":0,"a":0}]}})", R"({"z":{"x":[{"a":0,"b":0}],"y":1}})"},
    };
    std::vector<Call> calls;
    McpServer server = recording_server(calls);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id_in);
        EXPECT_EQ(answer_line(server, R"({"method":"ping","id":)" + c.id_in + "}"),
                  R"({"id":)" + c.id_out + R"(,"jsonrpc":"2.0","result":{}})");
    }
}

TEST(Envelope, ARepeatedMemberKeepsItsLastValue) {
    std::vector<Call> calls;
    McpServer server = recording_server(calls);
    // Of repeated id members the last one wins. Of repeated method members the last one, ping,
    // decides the answer.
    EXPECT_EQ(answer_line(server, R"({"id":1,"id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answer_line(server, R"({"id":1,"method":"nope","method":"ping"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(Envelope, NestingCountsTheMessageItself) {
    std::vector<Call> calls;
    McpServer server = recording_server(calls);
    // nested(n) builds n empty arrays nested inside each other.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // With the message object as one level, 126 arrays make 127 levels and are accepted. 127
    // arrays make 128 levels and hit the limit, and column 133 is the 127th bracket after the six
    // characters of {"id":.
    EXPECT_EQ(answer_line(server, R"({"id":)" + nested(126) + R"(,"method":"ping"})"),
              R"({"id":)" + nested(126) + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answer_line(server, R"({"id":)" + nested(127) + R"(,"method":"ping"})"),
              R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 133"},)"
              R"("id":null,"jsonrpc":"2.0"})");
}

TEST(Initialize, EchoesAStringProtocolVersionAndDefaultsOtherwise) {
    struct Case {
        std::string params;
        std::string version;
    };
    // Only a string protocolVersion is echoed, even an empty one. Null, params given as an array,
    // an absent member or absent params all give the default.
    const std::vector<Case> cases = {
        {R"(,"params":{"protocolVersion":"v-test"})", "v-test"},
        {R"(,"params":{"protocolVersion":""})", ""},
        {R"(,"params":{"protocolVersion":null})", "2025-06-18"},
        {R"(,"params":["2024-11-05"])", "2025-06-18"},
        {R"(,"params":{})", "2025-06-18"},
        {"", "2025-06-18"},
    };
    std::vector<Call> calls;
    McpServer server = recording_server(calls);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        std::optional<std::string> answer = answer_line(server, R"({"id":1,"method":"initialize")" + c.params + "}");
        ASSERT_TRUE(answer);
        nlohmann::json result = nlohmann::json::parse(*answer)["result"];
        EXPECT_EQ(result["protocolVersion"], c.version);
        EXPECT_EQ(result["serverInfo"], (nlohmann::json{{"name", "sonarel"}, {"version", "0.1.0"}}));
    }
}

// Returns a temp file holding content, rewound for reading; the caller closes it.
std::FILE* file_with(const std::string& content) {
    std::FILE* file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    std::rewind(file);
    return file;
}

TEST(LineReader, SplitsOnLineFeedsAndDropsOnlyTheCarriageReturnBeforeThem) {
    // Lengths are passed so that the embedded zero byte stays in the strings. The last line has no
    // line feed, so its carriage return is kept.
    std::FILE* file = file_with(std::string("a\nb\r\n\r\nc\rd\n\n", 12) + std::string("e\0f\r", 4));
    LineReader reader(file);
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line) == LineReader::Status::Line) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\rd", "", std::string("e\0f\r", 4)}));
    EXPECT_EQ(reader.next(line), LineReader::Status::End);
    std::fclose(file);
}

TEST(LineReader, ReportsAReadErrorApartFromTheEnd) {
    testing::TempFolder folder;
    // Where a folder can be opened as a stream, reading from it fails, which the reader must
    // report as an error.
    std::FILE* directory = std::fopen(folder.path().c_str(), "rb");
    if (directory == nullptr) GTEST_SKIP() << "this platform does not open folders as streams";
    LineReader reader(directory);
    std::string line;
    EXPECT_EQ(reader.next(line), LineReader::Status::Error);
    EXPECT_FALSE(reader.error_text().empty());
    std::fclose(directory);

    // A reader with no stream reports the end, not an error.
    LineReader missing(nullptr);
    EXPECT_EQ(missing.next(line), LineReader::Status::End);
}

TEST(Run, GoesOnAfterFailedWritesAndDestroysTheServerAtTheEnd) {
    std::vector<Call> calls;
    bool destroyed = false;
    // The destroyed flag shows whether run releases the server it was given.
    McpServer server = make_server(std::make_unique<RecordingHandler>(calls, ToolOutput{}, &destroyed));
    std::FILE* input = file_with(
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"speak\"}}\n"
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_voices\"}}\n");
    testing::TempFolder folder;
    std::filesystem::path output_path = folder.write("out", "");
    // Output opened for reading only makes every answer's write fail.
    std::FILE* read_only_output = std::fopen(output_path.c_str(), "rb");
    LineReader reader(input);
    // run takes the server by move and reads to the end of input. Failed writes neither stop it
    // nor count as a read error.
    RunEnd end = run(std::move(server), reader, read_only_output);
    EXPECT_FALSE(end.read_error);
    ASSERT_EQ(calls.size(), 2u);
    // Both calls reached the handler, so the failed write of the first answer did not stop the
    // second line.
    EXPECT_EQ(calls[1].name, "list_voices");
    EXPECT_TRUE(destroyed);
    std::fclose(read_only_output);
    std::fclose(input);
}

std::string read_back(std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::getc(file)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

// Touches about 16 MiB of stack, twice the usual default for a new thread.
int deep(int depth) {
    // volatile keeps each 64 KiB frame from being optimised away. deep(256) makes 257 frames,
    // about 16 MiB.
    volatile char frame[64 * 1024];
    frame[0] = static_cast<char>(depth);
    frame[sizeof frame - 1] = frame[0];
    // The frame difference is always zero, so the result is 0 at every depth.
    return depth == 0 ? 0 : deep(depth - 1) + (frame[sizeof frame - 1] - frame[0]);
}

TEST(ServerThread, GivesTheBodysStatusOr101WhenItFails) {
    std::FILE* diagnostics = std::tmpfile();
    EXPECT_EQ(run_on_server_thread([] { return 0; }, diagnostics), 0);
    EXPECT_EQ(run_on_server_thread([] { return 1; }, diagnostics), 1);
    // This succeeds only if the server thread's stack holds about 16 MiB.
    EXPECT_EQ(run_on_server_thread([] { return deep(256); }, diagnostics), 0);
    EXPECT_EQ(read_back(diagnostics), "");

    // An exception escaping the body gives status 101 and writes one fatal-error line with its
    // message.
    EXPECT_EQ(run_on_server_thread([]() -> int { throw std::runtime_error("device lost"); }, diagnostics), 101);
    EXPECT_EQ(read_back(diagnostics), "[sonarel-mcp] fatal error: the server thread panicked: device lost\n");
    std::fclose(diagnostics);
}

}  // namespace
}  // namespace sonarel::mcp
