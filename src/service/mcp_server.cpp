/*
 * Serves one peer strictly in turn: a line is read, checked for size, UTF-8 and nesting, parsed,
 * handled by the session, and its reply is flushed before the next line is read. Faults in a line
 * or a request are answered and the session goes on, while a failing stream ends it. Tool failures
 * travel inside successful replies, apart from protocol errors. The control service is acquired on
 * demand and kept, and closing the session lets go of the controls before the service itself.
 */
#include "service/mcp_server.hpp"

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <utility>

#include "service/mcp_tools.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::service::mcp {
namespace {

constexpr std::string_view kInstructions =
    "Tools for driving a truck in Euro Truck Simulator 2 / ATS. Steering is in [-1, 1] where positive steers left. "
    "Analog values persist until changed or released.";
// Values nested this deep are refused before parsing, so neither the reader nor the destructor of
// the parsed value recurses without bound.
constexpr int kMaxNesting = 128;

util::Json error_reply(util::Json id, int code, std::string message) {
  return util::Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)},
                    {"jsonrpc", "2.0"}};
}

util::Json success_reply(util::Json id, util::Json result) {
  return util::Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// ---- Reading lines ----

enum class LineKind { Line, TooLong, End };

// The default value is the clean end of input; failed is set only together with End, when the
// stream itself broke.
struct LineRead {
  LineKind kind = LineKind::End;
  bool failed = false;
};

// Reads up to and including the next line feed. A line longer than the limit is read on in
// fixed chunks and dropped, so memory stays bounded whatever the peer sends.
LineRead read_line(std::istream& in, std::string& line) {
  line.clear();
  bool got_any = false;
  bool too_long = false;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    // This reads at most 65535 characters, one less than the array because of the terminating
    // null, and leaves the line feed in the stream. A longer line therefore takes several passes.
    in.get(chunk.data(), static_cast<std::streamsize>(chunk.size()), '\n');
    if (in.bad()) return {LineKind::End, true};
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      got_any = true;
      if (!too_long) {
        // The test comes before the append, so the buffer never grows past the limit: a line of
        // exactly 16777216 bytes is accepted, one byte more is not.
        if (line.size() + n > kMaxLineBytes) {
          too_long = true;
          // Swapping with an empty string gives the memory back, which clear() need not do.
          // Reading goes on so that the next call starts at the next line.
          std::string().swap(line);
        } else {
          line.append(chunk.data(), n);
        }
      }
    }
    // A last line without a line feed still counts as a line if it had any bytes.
    if (in.eof()) break;
    // An empty line makes get() set the fail bit, and without this reset the peek below would
    // report the end of input.
    if (in.fail()) in.clear();  // nothing extracted: the line feed (or the end) comes next
    const int next = in.peek();
    if (in.bad()) return {LineKind::End, true};
    if (next == std::istream::traits_type::eof()) break;
    if (next == '\n') {
      in.ignore(1);
      // A lone line feed is an empty line, not the end of the input.
      got_any = true;
      break;
    }
  }
  if (!got_any) return {LineKind::End, false};
  return {too_long ? LineKind::TooLong : LineKind::Line, false};
}

// ---- Parsing ----

bool nesting_too_deep(std::string_view text) {
  // Counts open brackets outside strings without building anything. A backslash inside a string
  // hides the next character, so in "a\"[" neither the inner quote nor the bracket counts.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // The 128th open level is refused and 127 pass, which matches the number in the failure
      // text.
      if (++depth >= kMaxNesting) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// The reader's own description without its "[json.exception...] " tag.
std::string describe_parse_failure(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    // The tag ends at the first "] "; a text without such a tag is passed on unchanged.
    const auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

util::Result<util::Json> parse_request(std::string_view text) {
  if (nesting_too_deep(text)) {
    return util::fail("Parse error: nesting deeper than " + std::to_string(kMaxNesting - 1) + " levels");
  }
  auto parsed = util::parse_json(text);
  if (!parsed) return util::fail("Parse error: " + describe_parse_failure(parsed.error().message));
  return std::move(parsed).value();
}

// ---- tools/call result ----

std::string payload_text(const util::Json& payload) {
  try {
    // Strict mode throws on a string that is not valid UTF-8, and the payload is then written by
    // dump_compact instead of failing here.
    return payload.dump(2, ' ', false, util::Json::error_handler_t::strict);
  } catch (const util::Json::exception&) {
    return util::dump_compact(payload);
  }
}


}  // namespace

util::Json tool_call_result(util::Result<util::Json> outcome) {
  util::Json payload;
  bool is_error = false;
  if (outcome) {
    payload = std::move(outcome).value();
    // A tool may report a failure inside an ordinary value: {"error": "x"} sets the flag, while
    // {"error": null} and an array do not.
    is_error = payload.is_object() && payload.contains("error") && !payload["error"].is_null();
  } else {
    payload = util::Json{{"error", outcome.error().message}};
    is_error = true;
  }
  // The payload travels as JSON text inside a string, so the peer parses it a second time. The
  // extra braces make the object a single element of the content array.
  return util::Json{{"content", util::Json::array({{{"text", payload_text(payload)}, {"type", "text"}}})},
                    {"isError", is_error}};
}

McpServer::McpServer(McpDeps deps) : deps_(std::move(deps)) {}

McpServer::~McpServer() { close(); }

std::optional<util::Json> McpServer::handle_request(const util::Json& request) {
  if (!request.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");

  const auto id_it = request.find("id");
  // Presence decides, not the value: a request with "id": null is answered, one without "id" is a
  // notification and stays silent even when its method is missing.
  const bool has_id = id_it != request.end();
  const util::Json id = has_id ? *id_it : util::Json(nullptr);
  const auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) {
    if (!has_id) return std::nullopt;
    return error_reply(id, kInvalidRequest, "Missing method");
  }
  const auto& method = method_it->get_ref<const std::string&>();
  // Notifications have no effect at all, whatever their method.
  if (!has_id || method.starts_with("notifications/")) return std::nullopt;

  const auto params_it = request.find("params");
  const util::Json params = params_it == request.end() ? util::Json::object() : *params_it;

  if (method == "initialize") {
    // The type and presence checks must come first, since indexing a constant JSON value by a
    // missing key is undefined. An offered version string is echoed as it is, without comparing it
    // with the default.
    const bool offered = params.is_object() && params.contains("protocolVersion") &&
                         params["protocolVersion"].is_string();
    util::Json version = offered ? params["protocolVersion"] : util::Json(kDefaultProtocolVersion);
    return success_reply(id, {{"capabilities", {{"tools", {{"listChanged", false}}}}},
                              {"instructions", kInstructions},
                              {"protocolVersion", std::move(version)},
                              {"serverInfo", {{"name", "ets2"}, {"version", "2.0.0.0"}}}});
  }
  if (method == "ping") return success_reply(id, util::Json::object());
  if (method == "tools/list") return success_reply(id, {{"tools", tool_catalogue()}});
  if (method == "tools/call") {
    const bool named = params.is_object() && params.contains("name") && params["name"].is_string();
    if (!named) return error_reply(id, kInvalidParams, "tools/call requires string params.name");
    util::Json arguments = util::Json::object();
    // A null "arguments" counts as left out and gives the tool an empty object; other values that
    // are not objects are refused.
    if (const auto args_it = params.find("arguments"); args_it != params.end() && !args_it->is_null()) {
      if (!args_it->is_object()) return error_reply(id, kInvalidParams, "params.arguments must be an object");
      arguments = *args_it;
    }
    // A failure text from the tool becomes a result with "isError" set, not a JSON-RPC error.
    return success_reply(id, tool_call_result(call_tool(params["name"].get<std::string>(), arguments)));
  }
  return error_reply(id, kMethodNotFound, "Method not found: " + method);
}

util::Result<ControlService*> McpServer::service() {
  // The pointer is borrowed from the session and is valid only until close().
  if (control_service_) return control_service_.get();
  if (!deps_.acquire_service) return util::fail("control service unavailable");
  auto acquired = deps_.acquire_service();
  if (!acquired) return util::unexpected(std::move(acquired).error());
  // A successful acquisition may still carry a null pointer; it is treated as a failure and not
  // stored.
  if (!*acquired) return util::fail("control service unavailable");
  control_service_ = std::move(acquired).value();
  return control_service_.get();
}

void McpServer::close() {
  if (control_service_) {
    // Release needs the service still open, so it comes first, and its outcome is ignored because
    // closing goes on either way. A session that never used the controls leaves them as they are.
    if (controls_used_) (void)control_service_->autopilot().release();
    control_service_->close();
    control_service_.reset();
  }
  // The link is dropped independently of the service, as a session may have opened only one of
  // them. Resetting both pointers makes a second close, such as the one from the destructor, do
  // nothing.
  if (telemetry_link_) {
    telemetry_link_->disconnect();
    telemetry_link_.reset();
  }
}

util::Status write_reply_line(std::ostream& out, const util::Json& reply) {
  std::string line;
  try {
    // Compact output escapes line feeds inside strings, so the one added below is the only one and
    // marks the end of the reply.
    line = reply.dump(-1, ' ', false, util::Json::error_handler_t::strict);
  } catch (const util::Json::exception& e) {
    return util::fail(std::string("JSON encode error: ") + describe_parse_failure(e.what()));
  }
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  // Checked after the flush, so a failure that shows up only when the buffer is emptied is
  // reported too.
  if (!out) return util::fail("stdout write error: the output stream refused the reply");
  return {};
}

util::Status run_stdio_server(std::istream& in, std::ostream& out, McpDeps deps) {
  McpServer session(std::move(deps));
  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line);
    if (read.failed) {
      session.close();
      return util::fail("stdin read error: the input stream failed");
    }
    if (read.kind == LineKind::End) {
      session.close();
      return {};
    }
    std::optional<util::Json> reply;
    if (read.kind == LineKind::TooLong) {
      // The id is null because a line that could not be read or parsed has no known id.
      reply = error_reply(nullptr, kParseError,
                          "Parse error: line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    } else if (!util::is_valid_utf8(line)) {
      // A bad byte spoils only its own line: the peer hears of it and the session goes on.
      reply = error_reply(nullptr, kParseError, "Parse error: the line is not valid UTF-8");
    } else {
      std::string_view text = line;
      // Drops the carriage return of a CRLF ending; a line that is blank after trimming gets no
      // reply.
      if (text.ends_with('\r')) text.remove_suffix(1);
      text = util::trim_unicode_whitespace(text);
      if (text.empty()) continue;
      auto request = parse_request(text);
      if (!request) {
        reply = error_reply(nullptr, kParseError, request.error().message);
      } else {
        reply = session.handle_request(*request);
      }
    }
    if (reply) {
      // With no way to answer the peer, the run ends here, and closing the session first lets go
      // of controls it may still hold.
      if (auto written = write_reply_line(out, *reply); !written) {
        session.close();
        return written;
      }
    }
  }
}

}  // namespace drovara::service::mcp
