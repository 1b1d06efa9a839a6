// Round trips of RPC commands on loopback (per second, and the median latency), beside a plain
// TCP echo of a short line on the same machine as the physical reference: a small command, and
// "status" and "ping" served by a real in-process controller (no game running), which should stay
// within twice the echo because the status text is built at most once per controller tick.
// Besides them the server's handshake deadline: how long past its 200 ms a client that sends
// nothing, or trickles a hello byte by byte, keeps its connection (the tests only check that the
// server ends it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "drive/local_autopilot.hpp"
#include "loopback_echo.hpp"
#include "service/rpc_client.hpp"
#include "service/rpc_server.hpp"
#include "service/service_acquisition.hpp"
#include "support/keyless_flood.hpp"
#include "support/silent_flood.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace {

using namespace drovara;
using Clock = std::chrono::steady_clock;

class EchoDispatcher final : public service::RpcDispatcher {
 public:
  util::Result<util::Json> dispatch(service::RpcServerState& server, const util::Json&, std::uint64_t) override {
    auto guard = server.dispatch_lock().lock();
    return util::Json{{"engaged", false}, {"ok", true}};
  }
  void client_disconnected(service::RpcServerState&, std::uint64_t) override {}
  util::Result<util::Json> status() override { return util::Json::object(); }
};

// Times each iteration and reports the median beside the rate.
template <class RoundTrip>
void run_round_trips(benchmark::State& state, RoundTrip&& round_trip) {
  std::vector<double> samples;
  samples.reserve(100000);
  for (auto _ : state) {
    const auto start = Clock::now();
    round_trip();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (!samples.empty()) state.counters["median_us"] = samples[samples.size() / 2];
}

void BM_RpcRoundTrip(benchmark::State& state) {
  auto bound = service::LoopbackListener::bind(0);
  const auto key = service::RpcKey::generate();
  auto server = service::RpcServer::start(std::move(bound.listener), std::make_shared<EchoDispatcher>(), key);
  auto client = service::RpcClient::connect((*server)->address(), key);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const util::Json request{{"cmd", "engagement"}};
  run_round_trips(state, [&] {
    auto reply = (*client)->request(request);
    benchmark::DoNotOptimize(reply);
  });
}
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();

// One request, again and again, to a hosted LocalAutopilot whose files live in a fresh folder.
void run_hosted_command(benchmark::State& state, const char* word) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  env.set("LOCALAPPDATA", dir.path().string());
  env.set("TARVOSSA_SHM", "Local\\drovara-bench-no-game");
  auto bound = service::LoopbackListener::bind(0);
  const auto key = service::RpcKey::generate();
  auto hosted = service::host_service(
      std::move(bound.listener),
      []() -> util::Result<drive::AutopilotHandle> { return drive::LocalAutopilot::create().handle(); }, key);
  if (!hosted) {
    state.SkipWithError(hosted.error().message.c_str());
    return;
  }
  auto client = service::RpcClient::connect((*hosted)->server()->address(), key);
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const util::Json request{{"cmd", word}};
  if (auto reply = (*client)->request(request)) {
    state.counters["reply_bytes"] = static_cast<double>(util::dump_compact(*reply).size());
  }
  run_round_trips(state, [&] {
    auto reply = (*client)->request(request);
    benchmark::DoNotOptimize(reply);
  });
  (*client)->shutdown();
  (*hosted)->close();
}

void BM_RpcStatusRoundTrip(benchmark::State& state) { run_hosted_command(state, "status"); }
BENCHMARK(BM_RpcStatusRoundTrip)->UseRealTime();

void BM_RpcPingRoundTrip(benchmark::State& state) { run_hosted_command(state, "ping"); }
BENCHMARK(BM_RpcPingRoundTrip)->UseRealTime();

// The join figures of a flood case: how many were lost, the median and the slowest join.
void report_joins(benchmark::State& state, std::vector<double>& samples_ms, std::int64_t lost) {
  std::sort(samples_ms.begin(), samples_ms.end());
  state.counters["lost"] = static_cast<double>(lost);
  if (!samples_ms.empty()) {
    state.counters["median_ms"] = samples_ms[samples_ms.size() / 2];
    state.counters["max_ms"] = samples_ms.back();
  }
}

// Joining (connect and the whole handshake, retries included) while range(0) silent sockets are
// held open and reopened as fast as they go; the goal is every join in under a second, none
// lost. Reports the median and the slowest join and how many were lost.
void BM_RpcJoinUnderSilentFlood(benchmark::State& state) {
  auto bound = service::LoopbackListener::bind(0);
  const auto key = service::RpcKey::generate();
  auto server = service::RpcServer::start(std::move(bound.listener), std::make_shared<EchoDispatcher>(), key);
  const auto address = (*server)->address();
  drovara::testing::SilentFlood flood(address.port, static_cast<std::size_t>(state.range(0)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood at full strength
  std::vector<double> samples;
  std::int64_t lost = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto client = service::RpcClient::join(address, key);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!client) ++lost;
  }
  (*server)->stop();  // refuses the flood's waiting connects, so it ends at once
  flood.stop();
  report_joins(state, samples, lost);
}
BENCHMARK(BM_RpcJoinUnderSilentFlood)->Arg(512)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same while range(0) connections that never prove the key (a third say a hello, a third half
// of one, a third nothing) are reopened as soon as the server drops them; the goal is none lost
// and every join within 2 s.
void BM_RpcJoinUnderKeylessFlood(benchmark::State& state) {
  auto bound = service::LoopbackListener::bind(0);
  const auto key = service::RpcKey::generate();
  auto server = service::RpcServer::start(std::move(bound.listener), std::make_shared<EchoDispatcher>(), key);
  const auto address = (*server)->address();
  drovara::testing::KeylessFlood flood(address.port, static_cast<std::size_t>(state.range(0)), std::chrono::seconds(600));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the flood at full strength, dropped and reopened
  std::vector<double> samples;
  std::int64_t lost = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto client = service::RpcClient::join(address, key);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!client || !(*client)->request(drovara::util::Json{{"cmd", "ping"}})) ++lost;
  }
  state.counters["flood_dropped"] = static_cast<double>(flood.dropped());
  (*server)->stop();
  flood.stop();
  report_joins(state, samples, lost);
}
BENCHMARK(BM_RpcJoinUnderKeylessFlood)->Arg(1024)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// From connect to the server's close, for a client that sends nothing (arg 0) or one hello byte
// every 20 ms (arg 1); the handshake deadline is 200 ms. Reports the time beyond it.
void BM_RpcHandshakeDeadline(benchmark::State& state) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto bound = service::LoopbackListener::bind(0);
  service::RpcServerOptions options;
  options.handshake_timeout = std::chrono::milliseconds(200);
  options.receive_tick = std::chrono::milliseconds(50);
  auto server = service::RpcServer::start(std::move(bound.listener), std::make_shared<EchoDispatcher>(),
                                          service::RpcKey::generate(), options);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), (*server)->address().port);
  const bool trickle = state.range(0) != 0;
  std::vector<double> overshoot_ms;
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket socket(io);
    const auto start = Clock::now();
    socket.connect(endpoint);
    boost::system::error_code ec;
    char byte = 0;
    if (trickle) {
      const std::string text = "{\"cmd\":\"hello\",\"pad\":\"" + std::string(400, 'x');
      socket.non_blocking(true);
      for (char c : text) {
        asio::write(socket, asio::buffer(&c, 1), ec);
        if (ec) break;
        socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec && ec != asio::error::would_block) break;
        ec = {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      socket.read_some(asio::buffer(&byte, 1), ec);
    }
    overshoot_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() - 200.0);
  }
  std::sort(overshoot_ms.begin(), overshoot_ms.end());
  if (!overshoot_ms.empty()) {
    state.counters["median_past_deadline_ms"] = overshoot_ms[overshoot_ms.size() / 2];
    state.counters["max_past_deadline_ms"] = overshoot_ms.back();
  }
  (*server)->stop();
}
BENCHMARK(BM_RpcHandshakeDeadline)->ArgName("trickle")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTcpLineEcho(benchmark::State& state) {
  bench::LoopbackEcho echo;
  const std::string line = "{\"cmd\":\"engagement\"}\n";
  run_round_trips(state, [&] { echo.round_trip(line); });
}
BENCHMARK(BM_PlainTcpLineEcho)->UseRealTime();

// The anchor of the hosted status: a short line answered with a line of the status reply's size
// (about 3.4 kB with no game running), read whole; no parse on either side.
void BM_PlainTcpSameSizeEcho(benchmark::State& state) {
  bench::LoopbackEcho echo(std::string(static_cast<std::size_t>(state.range(0)) - 1, 'x') + "\n");
  const std::string line = "{\"cmd\":\"status\"}\n";
  run_round_trips(state, [&] { echo.round_trip(line); });
}
BENCHMARK(BM_PlainTcpSameSizeEcho)->Arg(3400)->UseRealTime();

}  // namespace
