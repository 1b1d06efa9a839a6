#include "service/rpc_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "service_fixture.hpp"
#include "support/eventually.hpp"
#include "support/keyless_flood.hpp"
#include "support/log_capture.hpp"
#include "support/silent_flood.hpp"
#include "support/virtual_clock.hpp"
#include "util/digest.hpp"

namespace drovara::service {
namespace {

using std::chrono::milliseconds;
using testing::ServiceFixture;
using Clock = std::chrono::steady_clock;

std::unique_ptr<LineSocket> raw_connect(const ServiceAddress& address) {
  auto s = LineSocket::connect(address, milliseconds(500));
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

// Reads until a message, the end of the stream or `limit`.
ReadOutcome read_reply(LineSocket& s, util::Json& out, milliseconds limit = milliseconds(2000)) {
  return s.read_message(out, limit, Clock::now() + limit);
}

// The next line is the refusal `expected`, and then the server closes the connection.
void expect_refusal_then_close(LineSocket& s, const util::Json& expected) {
  util::Json reply;
  ASSERT_EQ(read_reply(s, reply).status, ReadStatus::message);
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(read_reply(s, reply).status, ReadStatus::closed);
}

std::string hello_line() {
  return util::dump_compact(hello_request(std::vector<std::uint8_t>(kNonceBytes, 7))) + "\n";
}

TEST(RpcServer, HandshakeGivesIdentityAndCommandsRoundTrip) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  ASSERT_TRUE(a && b);
  const auto& id = a->identity();
  EXPECT_EQ(id["product"], "com.fenwardesoftware.drovara");
  EXPECT_EQ(id["protocol"], 4);
  EXPECT_EQ(id["session"], (util::Json{{"game", "eut2"}}));
  EXPECT_EQ(id["session_id"], 1);
  EXPECT_EQ(b->identity()["session_id"], 2);
  EXPECT_EQ(b->identity()["owner_id"], id["owner_id"]);
  EXPECT_EQ(b->identity()["owner_fingerprint"], id["owner_fingerprint"]);
  EXPECT_EQ(id["owner_id"], f.server->state().identity().owner_id);

  auto reply = a->request({{"cmd", "echo"}, {"value", 5}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["echo"], 5);
  auto refused = a->request({{"cmd", "nope"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().remote);
  EXPECT_EQ(refused.error().message, "unknown cmd 'nope'");
  EXPECT_TRUE(a->request({{"cmd", "echo"}}));  // a refusal leaves the connection in step
}

TEST(RpcServer, RestartedServerHasNewOwnerId) {
  ServiceFixture f1, f2;
  EXPECT_NE(f1.server->state().identity().owner_id, f2.server->state().identity().owner_id);
}

TEST(RpcServer, RefusesBadFirstLinesWithReasonAndCloses) {
  ServiceFixture f;
  const util::Json hello = hello_request(std::vector<std::uint8_t>(kNonceBytes, 7));
  const auto with = [&](const char* key, util::Json value) {
    util::Json h = hello;
    h[key] = std::move(value);
    return util::dump_compact(h) + "\n";
  };
  const std::string unsupported = "unsupported product or protocol (expected com.fenwardesoftware.drovara v4)";
  struct Case {
    std::string line;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "invalid JSON: "},
      {"\n", "invalid JSON: "},
      {"[1,2]\n", "expected JSON object"},
      {"{\"cmd\":\"ping\"}\n", "expected hello handshake"},
      {with("product", "com.other"), unsupported},
      {with("protocol", 3), unsupported},
      {with("protocol", 4.0), unsupported},
      {with("client_nonce", "00"), "hello must carry client_nonce"},
  };
  for (const auto& c : cases) {
    auto s = raw_connect(f.address);
    ASSERT_TRUE(s->write_raw(c.line, milliseconds(500)));
    util::Json reply;
    ASSERT_EQ(read_reply(*s, reply).status, ReadStatus::message) << c.line;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().substr(0, c.error_prefix.size()), c.error_prefix) << reply;
    EXPECT_EQ(read_reply(*s, reply).status, ReadStatus::closed) << c.line;
  }
}

TEST(RpcServer, WrongProofIsRefusedAndTheServerProvesFirst) {
  ServiceFixture f;
  // A client with another key: the server's proof does not check out, so the client refuses it
  // before proving anything.
  auto wrong = f.try_connect(RpcKey::generate());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().handshake_failed);
  EXPECT_EQ(wrong.error().message, "service at " + f.address.text() + " failed to prove the RPC key; refusing to use it");

  // A raw client that answers the challenge with a made-up proof.
  auto s = raw_connect(f.address);
  ASSERT_TRUE(s->write_raw(hello_line(), milliseconds(500)));
  util::Json challenge;
  ASSERT_EQ(read_reply(*s, challenge).status, ReadStatus::message);
  EXPECT_EQ(challenge["ok"], true);
  EXPECT_EQ(challenge["server_proof"].get<std::string>().size(), 64u);
  ASSERT_TRUE(s->write_message(util::Json{{"client_proof", std::string(64, '0')}, {"cmd", "auth"}}, milliseconds(500)));
  expect_refusal_then_close(*s, error_reply("authentication failed: the client did not prove the RPC key"));
  EXPECT_EQ(f.server->state().client_count(), 0u);
}

TEST(RpcServer, HelloLineMayEndInCrLfAndArriveInPieces) {
  ServiceFixture f;
  auto s = raw_connect(f.address);
  std::string line = hello_line();
  line.insert(line.size() - 1, "\r");
  ASSERT_TRUE(s->write_raw(line.substr(0, 20), milliseconds(500)));
  std::this_thread::sleep_for(milliseconds(120));  // more than two of the server's receive ticks
  ASSERT_TRUE(s->write_raw(line.substr(20), milliseconds(500)));
  util::Json reply;
  ASSERT_EQ(read_reply(*s, reply).status, ReadStatus::message);
  EXPECT_EQ(reply["ok"], true) << reply;
}

TEST(RpcServer, HandshakeDeadlineHoldsAgainstTrickledBytes) {
  RpcServerOptions options;
  options.handshake_timeout = milliseconds(300);
  options.receive_tick = milliseconds(50);
  ServiceFixture f(options);
  auto s = raw_connect(f.address);
  const auto start = Clock::now();
  // One byte every 20 ms never lets a 50 ms receive time out, and the trickle goes on until the
  // reading side is done: only the server's deadline can end the connection. How soon past the
  // deadline it does is the benchmark's (rpc_bench, BM_RpcHandshakeDeadline).
  std::atomic<bool> reading_done{false};
  auto writer = std::async(std::launch::async, [&] {
    const std::string text = "{\"cmd\":\"hello\",\"pad\":\"" + std::string(2000, 'x');
    for (char c : text) {
      if (reading_done || !s->write_raw(std::string(1, c), milliseconds(200))) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  util::Json reply;
  // The reading side is this thread's only use of the socket besides the writes. Its own limit
  // is far beyond the deadline, so a loaded machine's late close still comes first.
  const auto read = s->read_message(reply, milliseconds(20000), start + milliseconds(20000));
  const auto elapsed = Clock::now() - start;
  reading_done = true;
  // The server hung up (a close, or a reset for the bytes it left unread), never our own limit.
  EXPECT_TRUE(read.status == ReadStatus::closed || read.status == ReadStatus::io_error)
      << static_cast<int>(read.status) << " " << read.error;
  EXPECT_GE(elapsed, milliseconds(280));
  writer.wait();
}

// A connection that sends nothing and one that has begun its hello both have the whole handshake
// time (a client of ours may be slow to speak on a loaded machine); neither gets a reply.
TEST(RpcServer, SilentAndSlowClientsAreDroppedWithoutReplyAtTheHandshakeDeadline) {
  RpcServerOptions options;
  options.handshake_timeout = milliseconds(1200);
  ServiceFixture f(options);
  for (const std::string sent : {"", "{\"cmd\":\"hel"}) {
    auto s = raw_connect(f.address);
    const auto start = Clock::now();
    if (!sent.empty()) {
      ASSERT_TRUE(s->write_raw(sent, milliseconds(500)));
    }
    util::Json reply;
    // Closed, not timed out on the reading side's own 10 s: the server dropped it. How soon past
    // its deadline is the benchmark's (rpc_bench, BM_RpcHandshakeDeadline).
    EXPECT_EQ(read_reply(*s, reply, milliseconds(10000)).status, ReadStatus::closed) << sent;
    EXPECT_GE(Clock::now() - start, milliseconds(1150)) << sent;
  }
}

// A client that connects and says its hello only after a pause keeps its place and joins.
TEST(RpcServer, AClientSlowToSpeakStillJoins) {
  ServiceFixture f;
  auto s = raw_connect(f.address);
  std::this_thread::sleep_for(milliseconds(400));  // longer than a connection of ours used to be allowed
  ASSERT_TRUE(s->write_raw(hello_line(), milliseconds(500)));
  util::Json challenge;
  ASSERT_EQ(read_reply(*s, challenge).status, ReadStatus::message);
  EXPECT_EQ(challenge["ok"], true) << challenge;
}

TEST(RpcServer, CapCountsOnlyProvedClients) {
  RpcServerOptions options;
  options.max_clients = 2;
  options.max_handshaking = 4;
  ServiceFixture f(options);
  // Connections that never shake hands do not take the provers' places.
  auto idle1 = raw_connect(f.address);
  auto idle2 = raw_connect(f.address);
  auto idle3 = raw_connect(f.address);
  auto a = f.connect();
  auto b = f.connect();
  ASSERT_TRUE(a && b);
  auto c = f.try_connect(f.key);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "too many clients");
  EXPECT_EQ(f.server->state().client_count(), 2u);
  a.reset();
  // The session notices the end of the stream within one receive tick; the bound only keeps a
  // broken server from hanging the test on a loaded machine.
  for (int i = 0; i < 2000 && f.server->state().client_count() > 1; ++i) std::this_thread::sleep_for(milliseconds(5));
  auto d = f.connect();
  ASSERT_TRUE(d);
  // Refused connections used up ids too; a connection turned away before it spoke, and tried
  // again by its client, uses one more.
  EXPECT_GE(d->identity()["session_id"].get<std::uint64_t>(), 7u);
}

// Silent connections hold every handshake place and are reopened as soon as one is dropped; a
// real client still gets in every time, and the oldest silent one is closed to make room.
TEST(RpcServer, SilentConnectionsAtTheHandshakeCapNeverKeepARealClientOut) {
  testing::VirtualClock clock;
  RpcServerOptions options;
  options.max_handshaking = 3;
  options.handshake_timeout = milliseconds(5000);  // the silent ones must not simply time out
  options.clock = &clock;
  testing::LogCapture log;
  ServiceFixture f(options);
  std::deque<std::unique_ptr<LineSocket>> silent;
  const auto fill = [&] {
    while (silent.size() < options.max_handshaking) silent.push_back(raw_connect(f.address));
    ASSERT_TRUE(testing::eventually([&] { return f.server->state().handshaking_count() == options.max_handshaking; }));
  };
  for (int round = 0; round < 5; ++round) {
    fill();
    auto real = f.try_connect(f.key);
    ASSERT_TRUE(real) << "round " << round << ": " << real.error().message;
    EXPECT_TRUE((*real)->request({{"cmd", "echo"}}));
    // The oldest silent connection was the one closed, without a reply.
    util::Json reply;
    EXPECT_EQ(read_reply(*silent.front(), reply).status, ReadStatus::closed) << "round " << round;
    silent.pop_front();
  }
  // Five refusals within one second of virtual time make one record; the next second's record
  // counts the four left out.
  const auto closed = [&] {
    std::vector<std::string> found;
    for (const auto& m : log.messages(config::LogLevel::warn)) {
      if (m.find("connections were waiting for the handshake") != std::string::npos) found.push_back(m);
    }
    return found;
  };
  ASSERT_EQ(closed().size(), 1u);
  EXPECT_EQ(closed()[0], "RPC connection 1 closed: 3 connections were waiting for the handshake; making room for connection 4");
  clock.advance(std::chrono::seconds(1));
  fill();
  ASSERT_TRUE(f.try_connect(f.key));
  ASSERT_EQ(closed().size(), 2u);
  EXPECT_NE(closed()[1].find(" (4 more refusals not logged)"), std::string::npos) << closed()[1];
}

// Every handshake place is held by a connection that has begun its hello and stopped, or said it
// and never proved the key: a real client still joins, the oldest of them is closed to make room,
// and the others can still finish.
TEST(RpcServer, ConnectionsThatHaveSpokenMakeRoomOldestFirst) {
  RpcServerOptions options;
  options.max_handshaking = 4;
  options.handshake_timeout = milliseconds(5000);
  ServiceFixture f(options);
  const std::string hello = hello_line();
  std::vector<std::unique_ptr<LineSocket>> spoken;
  for (std::size_t i = 0; i < options.max_handshaking; ++i) {
    spoken.push_back(raw_connect(f.address));
    ASSERT_TRUE(spoken.back()->write_raw(i % 2 == 0 ? hello.substr(0, 10) : hello, milliseconds(500)));
    ASSERT_TRUE(testing::eventually([&] { return f.server->state().handshaking_count() == i + 1; }));
  }
  auto real = f.try_connect(f.key);
  ASSERT_TRUE(real) << real.error().message;
  util::Json reply;
  EXPECT_EQ(read_reply(*spoken[0], reply).status, ReadStatus::closed);
  ASSERT_TRUE(spoken[2]->write_raw(hello.substr(10), milliseconds(500)));
  ASSERT_EQ(read_reply(*spoken[2], reply).status, ReadStatus::message);
  EXPECT_EQ(reply["ok"], true) << reply;
  ASSERT_EQ(read_reply(*spoken[1], reply).status, ReadStatus::message);  // its challenge, sent at once
  EXPECT_EQ(reply["ok"], true) << reply;
}

// Silent connections, 512 of them held open at once and reopened as fast as the machine allows,
// while real clients join one after another through the join path: none of them may be lost.
// How fast they join is the benchmark's business; the bound here only catches a hang.
TEST(RpcServer, RealClientsJoinUnderAFloodOfSilentSockets) {
  ServiceFixture f;
  constexpr std::size_t kHeld = 512;
  constexpr int kJoins = 12;
  testing::SilentFlood flood(f.address.port, kHeld);
  ASSERT_TRUE(testing::eventually([&] { return flood.held() == kHeld; }, std::chrono::seconds(30)));
  int joined = 0;
  std::vector<std::string> lost;
  for (int i = 0; i < kJoins; ++i) {
    const auto start = Clock::now();
    auto client = RpcClient::join(f.address, f.key);
    const auto took = Clock::now() - start;
    if (client && (*client)->request({{"cmd", "echo"}})) {
      ++joined;
    } else {
      lost.push_back(client ? "echo failed" : client.error().message);
    }
    EXPECT_LT(took, std::chrono::seconds(10)) << "join " << i;
  }
  const auto opened = flood.opened();
  f.server->stop();  // refuses the flood's waiting connects, so it ends at once
  flood.stop();
  EXPECT_EQ(joined, kJoins) << ::testing::PrintToString(lost);
  EXPECT_GE(opened, kHeld);
}

// Keyless connections, 1,024 of them, that say a hello and never prove the key, say half a hello,
// or say nothing, each reopened as soon as the server drops it: real clients join one after
// another through the join path, none lost. How fast they join is the benchmark's.
TEST(RpcServer, RealClientsJoinUnderAFloodOfKeylessHandshakes) {
  ServiceFixture f;
  constexpr std::size_t kHeld = testing::kTestFloodConnections;
  constexpr int kJoins = 12;
  testing::KeylessFlood flood(f.address.port, kHeld, std::chrono::seconds(120));
  // Every connection of the flood opened, and many dropped and opened again.
  ASSERT_TRUE(testing::eventually([&] { return flood.opened() >= kHeld && flood.dropped() >= kHeld / 4; },
                                  std::chrono::seconds(60)));
  std::vector<std::string> lost;
  for (int i = 0; i < kJoins; ++i) {
    auto client = RpcClient::join(f.address, f.key);
    if (!client) {
      lost.push_back(client.error().message);
    } else if (!(*client)->request({{"cmd", "echo"}})) {
      lost.push_back("echo failed");
    }
  }
  f.server->stop();
  flood.stop();
  EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
}

// A raw connection past the handshake, proved with the fixture's key.
std::unique_ptr<LineSocket> raw_authenticated(ServiceFixture& f) {
  auto s = raw_connect(f.address);
  const std::vector<std::uint8_t> nonce(kNonceBytes, 7);
  EXPECT_TRUE(s->write_raw(hello_line(), milliseconds(500)));
  util::Json challenge;
  EXPECT_EQ(read_reply(*s, challenge).status, ReadStatus::message);
  const auto server_nonce = nonce_member(challenge, "server_nonce").value();
  const auto proof = util::to_hex(client_proof(f.key, nonce, server_nonce));
  EXPECT_TRUE(s->write_message(util::Json{{"client_proof", proof}, {"cmd", "auth"}}, milliseconds(500)));
  util::Json identity;
  EXPECT_EQ(read_reply(*s, identity).status, ReadStatus::message);
  EXPECT_EQ(identity["ok"], true) << identity;
  return s;
}

TEST(RpcServer, LineLimitsAfterTheHandshake) {
  ServiceFixture f;
  auto s = raw_authenticated(f);
  const std::string object = "{\"cmd\":\"echo\",\"value\":1}";
  const std::string exact = object + std::string(kMaxLineBytes - object.size() - 1, ' ') + "\n";
  ASSERT_TRUE(s->write_raw(exact, milliseconds(1000)));
  util::Json reply;
  ASSERT_EQ(read_reply(*s, reply).status, ReadStatus::message);
  EXPECT_EQ(reply["echo"], 1);
  ASSERT_TRUE(s->write_raw(" " + exact, milliseconds(1000)));
  expect_refusal_then_close(*s, error_reply("message exceeds 65536 bytes"));
}

TEST(RpcServer, ReplyTooLongForALineEndsTheSession) {
  ServiceFixture f;
  auto a = f.connect();
  auto r = a->request({{"cmd", "huge"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RPC connection closed by server");
  EXPECT_FALSE(r.error().remote);

  auto b = f.connect();
  auto too_big = b->request({{"cmd", "echo"}, {"value", std::string(kMaxLineBytes, 'x')}});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "outgoing RPC message exceeds 65536 bytes");
  EXPECT_TRUE(b->request({{"cmd", "echo"}}));  // nothing was sent, the connection is in step
}

TEST(RpcServer, OverlongLineIsAnsweredAndClosed) {
  ServiceFixture f;
  auto s = raw_connect(f.address);
  ASSERT_TRUE(s->write_raw(std::string(kMaxLineBytes + 1, ' '), milliseconds(1000)));
  expect_refusal_then_close(*s, error_reply("message exceeds 65536 bytes"));
}

TEST(RpcServer, StopDisconnectsEveryClientAndClosesTheListener) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  f.server->stop();
  f.server->stop();
  EXPECT_FALSE(a->request({{"cmd", "echo"}}));
  EXPECT_FALSE(b->request({{"cmd", "echo"}}));
  auto again = f.try_connect(f.key);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().handshake_failed);
  EXPECT_EQ(again.error().message.substr(0, 33), "connection refused at " + f.address.text().substr(0, 11));
}

TEST(RpcServer, WaitingWithoutTheDispatchLockDoesNotHoldOthersUp) {
  ServiceFixture f;
  auto a = f.connect();
  auto b = f.connect();
  for (const bool unlocked : {true, false}) {
    f.dispatcher->slow_gate.close();
    auto slow = std::async(std::launch::async,
                           [&] { return a->request({{"cmd", unlocked ? "slow_unlocked" : "slow"}}).has_value(); });
    ASSERT_TRUE(testing::eventually([&] { return f.dispatcher->slow_gate.entered(); }));
    auto echo = std::async(std::launch::async, [&] { return b->request({{"cmd", "echo"}}).has_value(); });
    if (unlocked) {
      // Answered while the other request still waits: the bound only keeps a fault from hanging.
      EXPECT_EQ(echo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    } else {
      // Held up for as long as the other request holds the lock, however long that is.
      EXPECT_EQ(echo.wait_for(milliseconds(200)), std::future_status::timeout);
    }
    f.dispatcher->slow_gate.open();
    EXPECT_TRUE(echo.get());
    EXPECT_TRUE(slow.get());
  }
}

}  // namespace
}  // namespace drovara::service
