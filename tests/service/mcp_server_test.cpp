/*
 * Feeds newline-separated requests to the stdio server through string streams and checks the reply
 * lines it writes; tool_call_result alone is tested by a direct call. A test that cares about side
 * effects builds its own FakeSession, passes it in, and reads the shared counters once the run is
 * over. The server reads until the input ends or a write fails, then closes its session, so what a
 * test finds in the fakes includes the shutdown: release of the controls, close of the service,
 * disconnect of the link. Expected replies are mostly whole strings, which pins key order and
 * spacing as well as values.
 */
#include "service/mcp_server.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "mcp_fakes.hpp"
#include "service/mcp_tools.hpp"
#include "util/json.hpp"

namespace drovara::service::mcp {
namespace {

using drovara::testing::FakeSession;

// The status tells how the run as a whole ended, so a request answered with an error still leaves
// it good.
struct Run {
  util::Status status;
  std::vector<std::string> lines;
};

// The server has finished before its output is split, so the lines stand in the order they were
// written. Splitting drops the line feeds: a test that must see them compares the raw output
// instead, as OversizedLineIsDiscardedInChunks does.
Run run(const std::string& input, FakeSession& fakes) {
  std::istringstream in(input);
  std::ostringstream out;
  Run r{run_stdio_server(in, out, fakes.deps()), {}};
  std::istringstream written(out.str());
  for (std::string line; std::getline(written, line);) r.lines.push_back(line);
  return r;
}

// For tests that look at the replies alone; the fakes are gone when this returns.
Run run(const std::string& input) {
  FakeSession fakes;
  return run(input, fakes);
}

util::Json reply(const std::string& line) { return util::parse_json(line).value(); }

// The request puts jsonrpc first and the reply puts id first: keys come out sorted, not in the
// order of the request.
TEST(McpServer, PingAnswersCompactSortedEnvelope) {
  const auto r = run(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.lines.size(), 1U);
  EXPECT_EQ(r.lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// A string is echoed whatever it says, even "anything". A version of another type, params that are
// no object and missing params all get the default instead of an error.
TEST(McpServer, InitializeEchoesOfferedVersionOrDefault) {
  struct Case {
    const char* params;
    const char* version;
  } cases[] = {
      {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"anything"})", "anything"},
      {R"(,"params":{"protocolVersion":7})", "2024-11-05"},
      {R"(,"params":5)", "2024-11-05"},
      {"", "2024-11-05"},
  };
  for (const auto& c : cases) {
    // The params text goes between the method and the closing brace, so it brings its own leading
    // comma; the empty case leaves params out altogether.
    const auto r = run(std::string(R"({"id":"a","method":"initialize")") + c.params + "}\n");
    ASSERT_EQ(r.lines.size(), 1U) << c.params;
    const auto j = reply(r.lines[0]);
    EXPECT_EQ(j["result"]["protocolVersion"], c.version) << c.params;
  }
  const auto j = reply(run(R"({"id":1,"method":"initialize"})" "\n").lines.at(0));
  EXPECT_EQ(util::dump_compact(j["result"]["capabilities"]), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(util::dump_compact(j["result"]["serverInfo"]), R"({"name":"ets2","version":"2.0.0.0"})");
  EXPECT_EQ(j["result"]["instructions"],
            "Tools for driving a truck in Euro Truck Simulator 2 / ATS. Steering is in [-1, 1] where positive "
            "steers left. Analog values persist until changed or released.");
}

// The id is echoed when the request is an object that has one; an array or a bare number gets a
// null id, so a batch is refused as a whole. The last case has neither a name nor valid arguments
// and gets the text about the name, which fixes the order of the two checks.
TEST(McpServer, ErrorRepliesCarryTheirCodesAndTexts) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {R"({"id":2,"method":"initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: initialized"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":7})", R"({"error":{"code":-32600,"message":"Missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":3})", R"({"error":{"code":-32600,"message":"Missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"([{"id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"(42)", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"tools/call requires string params.name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"tools/call requires string params.name"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"get_status","arguments":[1]}})",
       R"({"error":{"code":-32602,"message":"params.arguments must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"tools/call","params":{"arguments":[1]}})",
       R"({"error":{"code":-32602,"message":"tools/call requires string params.name"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    const auto r = run(std::string(c.line) + "\n");
    ASSERT_EQ(r.lines.size(), 1U) << c.line;
    EXPECT_EQ(r.lines[0], c.expected) << c.line;
  }
}

// Two requests on one line fail together: neither ping is answered, and one error with a null id
// comes back. The good request sent after each bad line must still get its answer.
TEST(McpServer, ParseFailuresAnswerWithNullIdAndTheLoopGoesOn) {
  const char* bad[] = {
      "{not json", R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", R"({"id":1,"method":"ping"} x)",
      "[1,",
  };
  for (const char* line : bad) {
    const auto r = run(std::string(line) + "\n" + R"({"id":9,"method":"ping"})" "\n");
    ASSERT_EQ(r.lines.size(), 2U) << line;
    const auto j = reply(r.lines[0]);
    EXPECT_EQ(j["error"]["code"], kParseError) << line;
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("Parse error: ")) << line;
    EXPECT_TRUE(j["id"].is_null());
    EXPECT_EQ(r.lines[1], R"({"id":9,"jsonrpc":"2.0","result":{}})");
  }
}

TEST(McpServer, NestingOf128LevelsIsAParseFailure) {
  // The request object is itself one level, so 126 brackets inside it reach 127 levels and pass,
  // while 127 brackets reach 128 and fail.
  const std::string ok = R"({"id":1,"method":"ping","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep = R"({"id":1,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const auto r = run(ok + "\n" + deep + "\n");
  ASSERT_EQ(r.lines.size(), 2U);
  EXPECT_EQ(r.lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(reply(r.lines[1])["error"]["code"], kParseError);
  // Brackets inside strings do not count.
  const std::string quoted = R"({"id":1,"method":"ping","params":")" + std::string(300, '[') + "\"}";
  // The 300 brackets are more than twice the limit, so a counter that ignored string quotes would
  // refuse this line.
  EXPECT_EQ(run(quoted + "\n").lines.at(0), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// A message without an id gets no answer, and notifications/initialized gets none even with one.
// Lines that hold only white space are skipped, including the no-break space and the ideographic
// space, given here as UTF-8 bytes, and a lone carriage return.
TEST(McpServer, NotificationsAndBlankLinesGetNoReply) {
  FakeSession fakes;
  const auto r = run(std::string(R"({"method":"ping"})") + "\n" + R"({"id":1,"method":"notifications/initialized"})" +
                         "\n" + R"({"method":"tools/call","params":{"name":"drive","arguments":{"steer":1}}})" +
                         "\n" + "{}\n" + "\n" + "   \t \n" + "\xC2\xA0\xE3\x80\x80\n" + "\r\n",
                     fakes);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(fakes.controller->calls().empty());  // the tools/call notification ran nothing
}

// An id that is present but null still makes a request and is answered, unlike a missing id. The
// largest value is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly,
// so passing ids through either type would break this test.
TEST(McpServer, IdsOfEveryKindComeBackUnchanged) {
  const char* ids[] = {"null", R"("text")", "0.25", R"({"a":[1,2]})", "-3", "18446744073709551615"};
  for (const char* id : ids) {
    const auto r = run(std::string(R"({"id":)") + id + R"(,"method":"ping"})" + "\n");
    ASSERT_EQ(r.lines.size(), 1U) << id;
    EXPECT_EQ(r.lines[0], std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{}})") << id;
  }
}

// The first line starts with an em space (U+2003), which JSON does not accept as white space, so
// it must be trimmed before parsing.
TEST(McpServer, LineEndingsAndUnicodeSpaceAreTrimmed) {
  const auto r = run(std::string("\xE2\x80\x83 ") + R"({"id":1,"method":"ping"})" + " \r\n" +
                     R"({"id":2,"method":"ping"})");  // last line without a line feed
  ASSERT_EQ(r.lines.size(), 2U);
  EXPECT_EQ(r.lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(r.lines[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that the closing quote does
// not continue. Both lines must end in a reply and not in a failed run.
TEST(McpServer, InvalidUtf8IsAParseErrorAndTheNextLineIsServed) {
  FakeSession fakes;
  const auto r = run(std::string(R"({"id":1,"method":"ping"})") + "\n" + "{\"id\":\xFF}\n" +
                         "{\"id\":3,\"method\":\"ping\",\"x\":\"\xC3\"}\n" + R"({"id":2,"method":"ping"})" + "\n",
                     fakes);
  ASSERT_TRUE(r.status) << r.status.error().message;
  ASSERT_EQ(r.lines.size(), 4U);
  EXPECT_EQ(r.lines[1], R"({"error":{"code":-32700,"message":"Parse error: the line is not valid UTF-8"},"id":null,"jsonrpc":"2.0"})");
  // This request had the readable id 3, yet its reply carries null like the one before: nothing is
  // taken from a line with invalid bytes.
  EXPECT_EQ(r.lines[2], r.lines[1]);
  EXPECT_EQ(r.lines[3], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST(McpServer, LineLongerThanTheCapIsRefusedAndTheNextLineServed) {
  // A request padded with blanks to one byte over the cap, then one exactly at the cap.
  const std::string head = R"({"id":1,"method":"ping"})";
  // The head is 24 bytes, so 16777216 + 1 - 24 = 16777193 blanks make the line one byte too long.
  // The line feed is not counted towards the cap.
  std::string input = head + std::string(kMaxLineBytes + 1 - head.size(), ' ') + "\n";
  const std::string at_cap_head = R"({"id":2,"method":"ping"})";
  // One blank fewer gives exactly 16777216 bytes, which is still accepted; the cap is inclusive.
  input += at_cap_head + std::string(kMaxLineBytes - at_cap_head.size(), ' ') + "\n";
  input += R"({"id":3,"method":"ping"})" "\n";
  const auto r = run(input);
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.lines.size(), 3U);
  const auto refused = reply(r.lines[0]);
  EXPECT_EQ(refused["error"]["code"], kParseError);
  EXPECT_EQ(refused["error"]["message"], "Parse error: line longer than 16777216 bytes");
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(r.lines[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(r.lines[2], R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// An endless line without a line feed: a source that produces bytes on demand, so the test
// shows that the reader keeps only a bounded amount while it discards.
class EndlessLine : public std::streambuf {
 public:
  explicit EndlessLine(std::size_t length, std::string tail) : remaining_(length), tail_(std::move(tail)) {}

 protected:
  // The stream calls this when the current buffer is used up. It hands out blanks in blocks of at
  // most 4096 bytes, then the tail once, then end of file. For the length used below, 3 * 16777216
  // bytes, that makes 12288 blocks of blanks.
  int_type underflow() override {
    if (remaining_ > 0) {
      const std::size_t n = std::min(remaining_, buf_.size());
      std::fill_n(buf_.begin(), n, ' ');
      remaining_ -= n;
      setg(buf_.data(), buf_.data(), buf_.data() + n);
      return traits_type::to_int_type(buf_[0]);
    }
    // The flag is set before the tail is handed out, so the next call reports the end. An empty
    // tail falls through to the end at once.
    if (!tail_done_) {
      tail_done_ = true;
      setg(tail_.data(), tail_.data(), tail_.data() + tail_.size());
      if (!tail_.empty()) return traits_type::to_int_type(tail_[0]);
    }
    return traits_type::eof();
  }

 private:
  std::size_t remaining_;
  std::string tail_;
  bool tail_done_ = false;
  std::array<char, 4096> buf_{};
};

TEST(McpServer, OversizedLineIsDiscardedInChunks) {
  // The tail starts with the line feed that ends the long line. Three times the cap must still
  // give one error reply, not one for each cap's worth of bytes, and the ping behind it must be
  // read from its first byte.
  EndlessLine source(3 * kMaxLineBytes, "\n{\"id\":4,\"method\":\"ping\"}\n");
  std::istream in(&source);
  std::ostringstream out;
  FakeSession fakes;
  ASSERT_TRUE(run_stdio_server(in, out, fakes.deps()));
  EXPECT_EQ(out.str(),
            R"({"error":{"code":-32700,"message":"Parse error: line longer than 16777216 bytes"},"id":null,)"
            R"("jsonrpc":"2.0"})" "\n"
            R"({"id":4,"jsonrpc":"2.0","result":{}})" "\n");
}

// Both requests carry the same id: reuse is not refused, and asking twice gives the same text.
TEST(McpServer, ToolsListIsTheCatalogue) {
  const auto r = run(R"({"id":1,"method":"tools/list"})" "\n" R"({"id":1,"method":"tools/list"})" "\n");
  ASSERT_EQ(r.lines.size(), 2U);
  EXPECT_EQ(r.lines[0], r.lines[1]);
  EXPECT_EQ(reply(r.lines[0])["result"]["tools"], tool_catalogue());
}

// A failing tool is answered with a result whose isError is true, not with a JSON-RPC error, which
// is kept for malformed requests. An unknown tool name counts as a tool failure here. Null
// arguments are accepted, although an array is refused.
TEST(McpServer, ToolCallResultsAreSuccessRepliesFlaggedIsError) {
  FakeSession fakes;
  fakes.controller->autopilot.set_status_extra(util::Json{{"error", nullptr}});
  const auto r = run(std::string(R"({"id":1,"method":"tools/call","params":{"name":"nope"}})") + "\n" +
                         R"({"id":2,"method":"tools/call","params":{"name":"autopilot_status","arguments":null}})" +
                         "\n" + R"({"id":3,"method":"tools/call","params":{"name":"press_button","arguments":{"name":"x"}}})" +
                         "\n",
                     fakes);
  ASSERT_EQ(r.lines.size(), 3U);
  EXPECT_EQ(r.lines[0],
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"error\": \"unknown tool 'nope'\"\n}",)"
            R"("type":"text"}],"isError":true}})");
  // An "error" member that is null is no error.
  const auto status = reply(r.lines[1]);
  EXPECT_FALSE(status["result"]["isError"].get<bool>());
  EXPECT_EQ(status["result"]["content"][0]["text"], fakes.controller->autopilot.status().dump(2));
  const auto unknown = reply(r.lines[2]);
  EXPECT_TRUE(unknown["result"]["isError"].get<bool>());
  EXPECT_EQ(util::parse_json(unknown["result"]["content"][0]["text"].get<std::string>())->at("error"),
            "unknown button 'x'");
}

// A failed outcome and an object with a non-null error member end in the same shape. Arrays and
// plain strings are passed on as indented JSON text, so the string keeps its quotes.
TEST(McpServer, ToolOutcomeBecomesTheCallResult) {
  struct Case {
    util::Result<util::Json> outcome;
    const char* text;
    bool is_error;
  } cases[] = {
      {util::Json::array({1, 2}), "[\n  1,\n  2\n]", false},
      {util::Json{{"error", nullptr}, {"ok", true}}, "{\n  \"error\": null,\n  \"ok\": true\n}", false},
      {util::Json{{"error", "x"}}, "{\n  \"error\": \"x\"\n}", true},
      {util::fail("refused"), "{\n  \"error\": \"refused\"\n}", true},
      {util::Json("text"), "\"text\"", false},
  };
  // Not const, because the outcome is moved into the call; after that only the expected values are
  // read.
  for (auto& c : cases) {
    const auto result = tool_call_result(std::move(c.outcome));
    EXPECT_EQ(result["content"][0]["text"], c.text);
    EXPECT_EQ(result["content"][0]["type"], "text");
    EXPECT_EQ(result["isError"], c.is_error) << c.text;
  }
}

// What was called before the close is copied at the close, so a release found at its end came
// while the service was still open. Pressing a button also uses the controller but leaves nothing
// held, so it asks for no release.
TEST(McpServer, EndOfInputReleasesControlsOnlyAfterDriveHoldOrEngage) {
  struct Case {
    const char* tool;
    bool releases;
  } cases[] = {
      {R"("drive","arguments":{"steer":0.1})", true},
      {R"("hold_button","arguments":{"name":"horn","pressed":true})", true},
      {R"("autopilot_engage")", true},
      {R"("autopilot_status")", false},
      {R"("press_button","arguments":{"name":"horn"})", false},
  };
  for (const auto& c : cases) {
    FakeSession fakes;
    // Each tool text opens with the quoted name and may add arguments; the two braces close params
    // and the request.
    const auto r = run(std::string(R"({"id":1,"method":"tools/call","params":{"name":)") + c.tool + "}}\n", fakes);
    ASSERT_TRUE(r.status);
    const auto& calls = fakes.controller->calls_at_close;
    // The empty check comes first because back() on an empty vector is undefined.
    EXPECT_EQ(!calls.empty() && calls.back() == "release", c.releases) << c.tool;
    EXPECT_EQ(fakes.controller->closes, 1);
  }
}

// Reading telemetry opens a link but needs no controller, so the shutdown has a link to disconnect
// and no service to close.
TEST(McpServer, SessionCloseDisconnectsItsTelemetryLink) {
  FakeSession fakes;
  fakes.game->running = true;
  const auto r = run(R"({"id":1,"method":"tools/call","params":{"name":"get_telemetry"}})" "\n", fakes);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(fakes.game->disconnects, 1);
  EXPECT_EQ(fakes.controller->acquisitions, 0);
}

// A sink that refuses every write.
class BrokenSink : public std::streambuf {
 protected:
  // Without a buffer, single characters end up here and blocks go to xsputn. Both must fail,
  // whichever way the server writes.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// The drive has already run when its reply cannot be written, so the run ends with the controls in
// use. They must be released before the close on this path too, not just at a normal end of input.
TEST(McpServer, WriteFailureEndsTheRunAndClosesTheSession) {
  FakeSession fakes;
  std::istringstream in(R"({"id":1,"method":"tools/call","params":{"name":"drive"}})" "\n"
                        R"({"id":2,"method":"ping"})" "\n");
  BrokenSink sink;
  std::ostream out(&sink);
  const auto status = run_stdio_server(in, out, fakes.deps());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("stdout write error: "));
  EXPECT_EQ(fakes.controller->closes, 1);
  ASSERT_FALSE(fakes.controller->calls_at_close.empty());
  EXPECT_EQ(fakes.controller->calls_at_close.back(), "release");
}

// The service and the link are obtained when a tool first needs them, not when the session starts.
TEST(McpServer, EmptyInputEndsAtOnceWithoutTouchingAnything) {
  FakeSession fakes;
  const auto r = run("", fakes);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(fakes.controller->acquisitions, 0);
  EXPECT_EQ(fakes.game->opened, 0);
}

}  // namespace
}  // namespace drovara::service::mcp
