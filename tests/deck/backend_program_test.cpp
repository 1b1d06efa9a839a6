// The built drovara_backend: argument errors, a controller it cannot get, a session that fails.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "backend_program.hpp"

namespace drovara::deck {
namespace {

// Parsing stops at the first fault: "-port 65536" alone reports the invalid port, not the missing
// -pluginUUID. An option takes the next word as its value even when that word is an option name,
// hence the invalid port '-pluginUUID'. Messages spell the option with one dash, also when it was
// typed with two.
TEST_F(BackendProgramTest, EveryArgumentErrorEndsWithCodeTwoAndOneErrorLine) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "missing required -port argument"},
      {{"-port", "28196"}, "missing required -pluginUUID argument"},
      {{"-port", "1", "-pluginUUID", "u"}, "missing required -registerEvent argument"},
      {{"-port=", "-pluginUUID", "u", "-registerEvent", "r"}, "invalid -port ''"},
      {{"-port", "65536"}, "invalid -port '65536'"},
      {{"-port", " 80"}, "invalid -port ' 80'"},
      {{"-port", "-80"}, "invalid -port '-80'"},
      {{"-port", "++80"}, "invalid -port '++80'"},
      {{"-port", "0"}, "-port must be > 0"},
      {{"-port", "-pluginUUID", "X"}, "invalid -port '-pluginUUID'"},
      {{"-port", "1", "-pluginUUID"}, "missing value for -pluginUUID"},
      {{"-port", "1", "-pluginUUID", "u", "--registerEvent"}, "missing value for -registerEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const BackendRun r = run(c.args);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{"error: " + c.message}) << r.err;
    EXPECT_NE(r.log.find("invalid arguments: " + c.message), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("logging initialized at "), std::string::npos);
    // The start line must be absent: bad arguments end the program before it gets that far.
    EXPECT_EQ(r.log.find("starting Stream Deck backend"), std::string::npos);
  }
}

TEST_F(BackendProgramTest, AControllerThatCannotBeAcquiredEndsWithCodeOne) {
  // A holder of the service port that never answers the handshake.
  auto foreign = service::LoopbackListener::bind(service_port_);
  // Without the port in the test's hands the backend could host the controller itself, and the run
  // would show nothing about an occupied port.
  ASSERT_EQ(foreign.kind, service::LoopbackListener::Kind::listener);
  // The expected error is the controller's, so nothing needs to listen on Stream Deck port 1.
  const BackendRun r = run({"-port", "1", "-pluginUUID", "u", "-registerEvent", "r"});
  EXPECT_EQ(r.status, 1u);
  const std::string text =
      fmt::format("port {} is occupied by an unresponsive or incompatible service: RPC response timed out after 750 ms",
                  service_port_);
  EXPECT_EQ(error_lines(r.err), std::vector<std::string>{"error: " + text}) << r.err;
  EXPECT_NE(r.log.find("starting Stream Deck backend (port=1)"), std::string::npos);
  EXPECT_NE(r.log.find("failed to acquire Drovara service: " + text), std::string::npos) << r.log;
}

TEST_F(BackendProgramTest, AStreamDeckPortThatRefusesEndsTheSessionWithItsError) {
  // Nobody listens on the port the application named; the backend hosts the controller meanwhile.
  auto free = service::LoopbackListener::bind(0);
  ASSERT_TRUE(free.listener);
  const std::uint16_t deck_port = free.listener->address().port;
  // Closed only after its number was read: the port was free a moment ago, so a connection to it
  // is refused.
  free.listener.reset();
  const BackendRun r = run({"-port", std::to_string(deck_port), "-pluginUUID", "u", "-registerEvent", "r"});
  EXPECT_EQ(r.status, 1u);
  // Unlike an argument error or a controller that cannot be had, a failed session is reported in
  // the log and not as an "error: " line.
  EXPECT_TRUE(error_lines(r.err).empty()) << r.err;
  // The match stops after the address because the text that follows comes from the failed
  // connection.
  EXPECT_NE(r.log.find(fmt::format("Stream Deck backend exited with error: failed to connect to Stream Deck "
                                   "WebSocket at ws://127.0.0.1:{}: ",
                                   deck_port)),
            std::string::npos)
      << r.log;
  // The hosted controller was let go again: the service port is free.
  EXPECT_EQ(service::LoopbackListener::bind(service_port_).kind, service::LoopbackListener::Kind::listener);
}

}  // namespace
}  // namespace drovara::deck
