// Drives the built server as a child process over pipes and compares whole output lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace sonarel::mcp {
namespace {

using tessalin::testing::ChildOptions;
using tessalin::testing::ChildRun;
using tessalin::testing::run_child;

// SONAREL_MCP_BINARY is a compile definition holding the path of the built server.
const std::filesystem::path server_binary = SONAREL_MCP_BINARY;

// The initialize answer carries this text verbatim.
const std::string instructions =
    "Sonarel turns text into natural speech locally on this machine, in an automatic voice, a voice designed from a "
    "description, a voice cloned from a reference clip, or a voice saved in the Sonarel app. Nothing is uploaded. "
    "Pass absolute file paths. The model takes ~25 seconds to load on the first call; synthesis is roughly real "
    "time afterwards.";

// Builds the exact initialize answer line. The id is inserted as raw JSON text, so a string id
// must be passed with its quotes. Members appear in sorted key order, as the server writes them.
std::string initialize_answer(const std::string& id, const std::string& protocol_version) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
           instructions + R"(","protocolVersion":")" + protocol_version +
           R"(","serverInfo":{"name":"sonarel","version":"0.1.0"}}})" + "\n";
}

// The whole tools/list answer as one line: the speak and list_voices tools, with every object's
// keys in sorted order.
const std::string tools_list_answer =
    R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
    R"({"description":"Synthesize speech from text into a WAV file using the local VoxCPM2 model. Voice options )"
    R"((first match wins): 'voice' picks a voice saved in the Sonarel app by name; 'voice_description' designs a )"
    R"(new voice from words (e.g. 'calm older woman, slight rasp'); 'reference_audio' clones the speaker of a short )"
    R"(clip (only with permission). Omit all three for an automatic voice.",)"
    R"("inputSchema":{"properties":{"output_path":{"description":"Where to write the WAV. Default: 'sonarel.wav' in )"
    R"(the current directory.","type":"string"},"reference_audio":{"description":"Absolute path of a short clip whose )"
    R"(speaker to clone. Requires the right to use that voice.","type":"string"},"style":{"description":"Optional )"
    R"(emotion/pace steering for cloned voices (e.g. 'excited, fast').","type":"string"},"text":{"description":"What )"
    R"(to say.","type":"string"},"voice":{"description":"Name of a voice saved in the Sonarel app.","type":"string"},)"
    R"("voice_description":{"description":"Design a voice from a description (gender, age, tone, pace).",)"
    R"("type":"string"}},"required":["text"],"type":"object"},"name":"speak"},)"
    R"({"description":"List the usable voices: built-in starter voices plus the Sonarel app's voice library (name, )"
    R"(kind, description). Use a returned name as the 'voice' argument of speak.",)"
    R"("inputSchema":{"properties":{},"type":"object"},"name":"list_voices"}]}})"
    "\n";

const std::string ping_answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

// Parse errors carry code -32700 and a null id, because no id can be read from a line that does
// not parse.
std::string parse_error(const std::string& reader_message) {
    return R"({"error":{"code":-32700,"message":"parse error: )" + reader_message + R"("},"id":null,"jsonrpc":"2.0"})" +
           "\n";
}

struct Conversation {
    const char* name;
    std::string input;
    std::string expected_output;
};

TEST(ServerBinary, AnswersEachLineAsTheProtocolSays) {
    // Each conversation is the whole input and the whole expected standard output. These are the
    // rules it pins: a protocolVersion that is not a string falls back to 2025-06-18, and a
    // missing method or tool name reads as empty. A tool failure is a result with isError. Two
    // objects on one line are trailing characters, and a leading byte-order mark or no-break space
    // is a parse error. Lines of only white space, notifications, null ids and non-object values
    // get no answer.
    const std::vector<Conversation> conversations = {
        {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", ping_answer},
        {"initialize without params", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n",
         initialize_answer("1", "2025-06-18")},
        {"initialize with the client's version",
         "{\"id\":\"init\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{}}}\n",
         initialize_answer("\"init\"", "2024-11-05")},
        {"initialize with a version that is not a string",
         "{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":7}}\n", initialize_answer("1", "2025-06-18")},
        {"tools/list", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n", tools_list_answer},
        {"prompts/list and resources/list",
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"prompts/list\"}\n{\"id\":8,\"method\":\"resources/list\"}\n",
         "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"prompts\":[]}}\n"
         "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{\"resources\":[]}}\n"},
        {"unknown and missing methods", "{\"id\":4,\"method\":\"Ping\"}\n{\"id\":3,\"result\":{}}\n",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: Ping\"},\"id\":4,\"jsonrpc\":\"2.0\"}\n"
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"unknown tools",
         "{\"id\":\"a\",\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n"
         "{\"id\":2,\"method\":\"tools/call\"}\n"
         "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"Speak\"}}\n",
         "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: nope\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"
         "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
         "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: Speak\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"},
        {"a known tool with no model installed",
         "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"speak\",\"arguments\":{\"text\":\"hi\"}}}\n",
         "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"the Sonarel voice model is not installed. "
         "Open the Sonarel app once and let it download the model, then retry.\",\"type\":\"text\"}],\"isError\":true}}\n"},
        {"parse errors",
         "x\n{\n{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}\n[1,]\n"
         "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}\n\xC2\xA0{\"id\":1,\"method\":\"ping\"}\n",
         parse_error("expected value at line 1 column 1") + parse_error("EOF while parsing an object at line 1 column 1") +
             parse_error("trailing characters at line 1 column 25") + parse_error("trailing comma at line 1 column 4") +
             parse_error("expected value at line 1 column 1") + parse_error("expected value at line 1 column 1")},
        {"notifications and null ids get no answer and run nothing",
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
         "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"id\":null,\"method\":\"ping\"}\n"
         "{\"method\":\"tools/call\",\"params\":{\"name\":\"speak\",\"arguments\":{\"text\":\"hi\"}}}\n"
         "{\"id\":1,\"method\":\"ping\"}\n",
         ping_answer},
        {"values that are not objects, and the empty object",
         "[{\"id\":1,\"method\":\"ping\"}]\n\"ping\"\n42\ntrue\nnull\n{}\n{\"id\":1,\"method\":\"ping\"}\n", ping_answer},
        {"CRLF line ends", "{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":1,\"method\":\"ping\"}\r\n", ping_answer + ping_answer},
        {"a last line without a line feed", "{\"id\":0,\"method\":\"ping\"}\n{\"id\":1,\"method\":\"ping\"}",
         "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{}}\n" + ping_answer},
        {"blank lines", "\n   \t\n\r\n\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\n{\"id\":1,\"method\":\"ping\"}\n", ping_answer},
        {"a line that is not UTF-8 is a parse error, and serving goes on",
         "{\"id\":1,\"method\":\"p\xFFng\"}\n\xFF\n{\"id\":1,\"method\":\"ping\"}\n",
         parse_error("invalid unicode code point at line 1 column 20") + parse_error("expected value at line 1 column 1") +
             ping_answer},
    };
    for (const Conversation& conversation : conversations) {
        SCOPED_TRACE(conversation.name);
        // SONAREL_MODEL_DIR and LOCALAPPDATA are named without values so that the test machine's
        // own settings stay out. No model is then found, and speak answers with the not-installed
        // text.
        ChildRun run = run_child(server_binary, ChildOptions{.input = conversation.input, .environment = {"SONAREL_MODEL_DIR", "LOCALAPPDATA"}});
        EXPECT_EQ(run.out, conversation.expected_output);
        // No conversation here loads a model, so nothing may be written to standard error.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_code, 0);
    }
}

TEST(ServerBinary, ClosedInputEndsAtOnceWithoutWritingAnything) {
    // No input is given, so standard input ends at once. The arguments are ignored, and the server
    // exits with status 0 without output.
    ChildRun run = run_child(server_binary, ChildOptions{.arguments = {"--help", "serve"}});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ServerBinary, AMissingInputCountsAsEnded) {
    // close_stdin starts the child with no standard input at all, and that counts as the end, not
    // as a read error.
    ChildRun run = run_child(server_binary, ChildOptions{.close_stdin = true});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ServerBinary, ArgumentsChangeNothing) {
    // --version is not taken as an option, so the ping on standard input is still answered.
    ChildRun run = run_child(server_binary, ChildOptions{.arguments = {"--version"}, .input = "{\"id\":1,\"method\":\"ping\"}\n"});
    EXPECT_EQ(run.out, ping_answer);
    EXPECT_EQ(run.exit_code, 0);
}

TEST(ServerBinary, AHostThatStopsReadingLosesTheAnswersButTheServerGoesOn) {
    // Every answer below goes to a pipe nobody reads; the speak call that follows them still
    // reaches the model load, which says so on standard error.
    testing::TempFolder root;
    // The model folder holds only config.json, so the load is reached and then fails. Only its
    // loading line is checked.
    const std::filesystem::path model = root.write("model/config.json", "{}").parent_path();
    ChildRun run = run_child(
        server_binary,
        ChildOptions{.input = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/list\"}\n"
                              "{\"id\":3,\"method\":\"ping\"}\n"
                              "{\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"speak\",\"arguments\":{\"text\":\"hi\"}}}\n",
                     .stop_reading_stdout = true,
                     .environment = {"SONAREL_MODEL_DIR=" + model.string(), "LOCALAPPDATA"}});
    // Writes to the unread pipe must not end the server, for example through a broken-pipe signal.
    // A zero status shows it ran to the end of its input.
    EXPECT_EQ(run.exit_code, 0) << "ended by a signal or a failure; stderr: " << run.err;
    EXPECT_TRUE(run.err.starts_with("[sonarel-mcp] loading checkpoint " + model.string() + "\n")) << run.err;
}

TEST(ServerBinary, UnreadableInputIsAFailureNotAnEnd) {
    // A folder opens but cannot be read from.
    ChildRun run = run_child(server_binary, ChildOptions{.stdin_path = std::filesystem::temp_directory_path()});
    EXPECT_EQ(run.out, "");
    // A read failure is written to standard error and ends with status 1, unlike the status 0 of
    // an ordinary end.
    EXPECT_TRUE(run.err.starts_with("[sonarel-mcp] reading standard input failed: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
}  // namespace sonarel::mcp
