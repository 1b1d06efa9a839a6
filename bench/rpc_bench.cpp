// Round trips of RPC commands on loopback (per second, and the median latency), beside a plain
// TCP echo of a short line on the same machine as the physical reference: a small command, and
// "status" and "ping" served by a real in-process controller (no game running), which should stay
// within twice the echo because the status text is built at most once per controller tick.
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

void BM_PlainTcpLineEcho(benchmark::State& state) {
  bench::LoopbackEcho echo;
  const std::string line = "{\"cmd\":\"engagement\"}\n";
  run_round_trips(state, [&] { echo.round_trip(line); });
}
BENCHMARK(BM_PlainTcpLineEcho)->UseRealTime();

}  // namespace
