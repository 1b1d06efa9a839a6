// The controller's real cycle against the stand-in game: the game host runs the real plug-in
// with the highway world as a second process, and the controller attaches to it through the real
// shared section and reads its memory through the real process reader, as it reads the game.
//
// Each cycle benchmark paces the loop's own cycle (AutopilotWorker::cycle under the state lock,
// then the file work it asked for) at the loop's rate and reports, per cycle: p50 and p99 of its
// wall time, the process's CPU time (every thread of the controller, the collision workers and
// the link's keepalive included) and that as a share of one core. Beside them, anchors woken the
// same way: a fixed 1 ms job, and a loop that does nothing. System calls per cycle are counted
// from outside by bench/count_syscalls.sh, which runs one of these under strace.
//
// The status benchmarks run the real loop thread at 50 Hz on the highway world and time "status"
// round trips over the loopback service beside a plain echo of a line of the same size: the
// exchange alone, and the read every status reader of another process makes (the remote
// controller's status, past its cache), with the client's share broken down beside them.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/autopilot_state.hpp"
#include "drive/game_controller.hpp"
#include "drive/local_autopilot.hpp"
#include "drive/step_start.hpp"
#include "loopback_echo.hpp"
#include "platform/process.hpp"
#include "service/protocol.hpp"
#include "service/quick_json_reader.hpp"
#include "service/remote_autopilot.hpp"
#include "service/rpc_client.hpp"
#include "service/rpc_server.hpp"
#include "service/service_acquisition.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace {

using namespace drovara;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

bool wait_until(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto until = SteadyClock::now() + bound;
  while (SteadyClock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Percentiles of per-cycle samples and the CPU they took, as counters of the benchmark.
struct CycleFigures {
  std::vector<double> ms;
  double cpu_start = 0;

  void begin(std::size_t expected) {
    ms.reserve(expected);
    cpu_start = process_cpu_s();
  }
  void report(benchmark::State& state, double hz) {
    const double cpu = process_cpu_s() - cpu_start;
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    const double per_cycle_us = cpu / static_cast<double>(ms.size()) * 1e6;
    state.counters["cpu_us_per_cycle"] = per_cycle_us;
    state.counters["core_pct"] = per_cycle_us * 1e-6 * hz * 100.0;
    state.counters["hz"] = hz;
  }
};

// The stand-in game with the highway world, its plug-in and its files in a fresh folder.
class GameHost {
 public:
  explicit GameHost(testing::TempDir& dir) {
    platform::SpawnOptions options;
    options.stdout_file = dir.path() / "host.out";
    options.stderr_file = dir.path() / "host.err";
    platform::OsError error;
    const std::vector<std::string> args{"--plugin",   TARVOSSA_PLUGIN_PATH,
                                        "--frames",   "100000000",
                                        "--scenario", std::string(DROVARA_SCENARIO_DIR) + "/highway.json",
                                        "--image-dir", dir.path().string()};
    host_ = platform::ChildProcess::spawn(DROVARA_GAME_HOST_PATH, args, options, error);
    if (!host_) {
      error_ = error.message;
      return;
    }
    const auto image = dir.path() / "game-image.json";
    if (!wait_until(60s, [&] { return std::filesystem::exists(image) || host_->try_wait(); }) ||
        !std::filesystem::exists(image)) {
      error_ = "the game host did not lay out its image";
    }
  }
  ~GameHost() {
    if (!host_) return;
    host_->request_termination(platform::TerminationSignal::terminate);
    host_->wait();
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<platform::ChildProcess> host_;
  std::string error_;
};

// Everything the controller and the game write stays in one fresh folder.
struct BenchFolders {
  BenchFolders() {
    const auto& d = dir.path();
    env.set("TARVOSSA_SHM", "Local\\" + testing::unique_name("drovara-cycle"));
    env.set("APPDATA", (d / "appdata").string());
    env.set("LOCALAPPDATA", (d / "localappdata").string());
    env.set("DROVARA_LOG_DIR", (d / "logs").string());
    env.set("TARVOSSA_RIG_METADATA", (d / "rig.json").string());
    env.set("TARVOSSA_CONFIG", (d / "config.json").string());
    env.set("TARVOSSA_TUNING", (d / "tuning.json").string());
    env.set("TARVOSSA_PORT", "0");
  }
  testing::TempDir dir;
  testing::ScopedEnv env;
};

// GPS drive on the route at 80 km/h with the route's features, as the driving report drives;
// engaged once the controller sees the game. Empty on success.
std::string drive_on_route(drive::LocalAutopilot& ap, double loop_hz) {
  util::Json settings{{"speed_mode", "manual"}, {"manual_speed_kmh", 80.0}, {"loop_hz", loop_hz}};
  std::string last = "not engaged";
  const bool engaged = wait_until(60s, [&] {
    if (!ap.update_settings(settings, false)) return false;
    for (const char* on : {"speed_control", "use_cruise_control", "driver_override", "gps_drive", "red_light_stop",
                           "traffic_monitor", "npc_follow", "lane_monitor", "route_monitor"}) {
      (void)ap.set_feature(on, true);
    }
    for (const char* off : {"heading_hold", "speed_limiter", "adaptive_speed"}) (void)ap.set_feature(off, false);
    const auto engaged = ap.engage();
    if (!engaged) last = engaged.error().message;
    return engaged.has_value();
  });
  return engaged ? std::string() : last;
}

std::string gps_word(drive::LocalAutopilot& ap) {
  const auto status = ap.status();
  const auto word = status.find("gps_drive_state");
  return word != status.end() && word->is_string() ? word->get<std::string>() : std::string();
}

// The GPS drive steers: along the route, or keeping its lane on a stretch without a turn.
bool gps_steers(drive::LocalAutopilot& ap) {
  const std::string word = gps_word(ap);
  return word == "GPS STEER" || word == "LANE KEEP";
}

// One cycle as the loop runs it after its wait: the locked cycle, then the file work it asked
// for with the lock released.
void run_cycle(drive::AutopilotShared& sh, drive::autopilot::StepFileReplies& replies) {
  drive::autopilot::StepFileWork work;
  {
    std::lock_guard lock(sh.state_mu);
    drive::autopilot::hand_in_replies(sh.state, std::move(replies));
    drive::AutopilotWorker::cycle(sh, sh.now());
    work = drive::autopilot::take_file_work(sh.state);
  }
  replies = drive::autopilot::serve_file_work(work);
}

// Engaging starts the loop thread, which would run cycles of its own beside the benchmark's,
// against the same state lock and the same game: it is ended (with its watcher) and the
// controller stays engaged, so the paced cycles are the only ones and each counts once.
void end_loop_thread(drive::AutopilotShared& sh) {
  sh.stop_requested.store(true);
  sh.wake.notify_all();
  std::thread loop, watcher;
  {
    std::lock_guard lock(sh.worker_mu);
    loop = std::move(sh.loop_thread);
    watcher = std::move(sh.watch_thread);
  }
  if (watcher.joinable()) watcher.join();
  if (loop.joinable()) loop.join();
  sh.stop_requested.store(false);
}

// Paces `body` at `hz` on this thread, one benchmark iteration per cycle, timing each body.
template <class Body>
void paced(benchmark::State& state, double hz, Body&& body) {
  // bench/count_syscalls.sh attaches once this file appears.
  if (const char* mark = std::getenv("DROVARA_BENCH_MARK")) std::ofstream(mark) << "measuring\n";
  CycleFigures figures;
  figures.begin(static_cast<std::size_t>(hz * 60));
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / hz));
  auto next = SteadyClock::now() + period;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto start = SteadyClock::now();
    body();
    const auto took = SteadyClock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    figures.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  figures.report(state, hz);
}

// The real cycle steering on the highway world, of the controller `make` builds.
template <class Make>
void highway_cycles(benchmark::State& state, Make&& make) {
  const double hz = static_cast<double>(state.range(0));
  BenchFolders folders;
  GameHost game(folders.dir);
  if (!game.error().empty()) {
    state.SkipWithError(game.error().c_str());
    return;
  }
  drive::LocalAutopilot ap = make();
  drive::AutopilotShared& sh = *ap.shared();
  drive::autopilot::StepFileReplies replies;
  // The loop is not started: this thread runs its cycles, and the operations need one to attach.
  std::thread cycles([&] {
    const auto until = SteadyClock::now() + 90s;
    while (SteadyClock::now() < until && !ap.engaged()) {
      run_cycle(sh, replies);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string failed = drive_on_route(ap, hz);
  cycles.join();
  if (!failed.empty()) {
    state.SkipWithError(("cannot engage: " + failed).c_str());
    return;
  }
  end_loop_thread(sh);
  // Until the GPS drive steers on the route.
  const auto steering = [&] { return gps_steers(ap); };
  for (int i = 0; i < static_cast<int>(hz) * 30 && !steering(); ++i) {
    run_cycle(sh, replies);
    std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / hz));
  }
  if (!steering()) {
    state.SkipWithError(("the GPS drive does not steer: " + gps_word(ap)).c_str());
    return;
  }
  paced(state, hz, [&] { run_cycle(sh, replies); });
  state.SetLabel(gps_word(ap));
  ap.stop();
}

// A controller without neighbours: no route follower, so it keeps its own lane every cycle.
void BM_RealCycleHighway(benchmark::State& state) {
  highway_cycles(state, [] { return drive::LocalAutopilot::create(); });
}
// 20 s of cycles each: manual time counts only the cycles' own time, so a fixed count, not a
// minimum time, bounds the run.
BENCHMARK(BM_RealCycleHighway)->Args({50})->Iterations(50 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealCycleHighway)->Args({20})->Iterations(20 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The controller as the programs host it, every neighbour real: the route follower steers, the
// traffic picture, the speed signs, the service stops and the collision guard (its scan threads
// counted in the process's CPU) run beside it.
void BM_GameCycleHighway(benchmark::State& state) { highway_cycles(state, drive::make_local_game_controller); }
BENCHMARK(BM_GameCycleHighway)->Args({50})->Iterations(50 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameCycleHighway)->Args({20})->Iterations(20 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The real cycle while no game runs, at the default rate.
void BM_RealCycleNoGame(benchmark::State& state) {
  const double hz = static_cast<double>(state.range(0));
  BenchFolders folders;
  auto ap = drive::LocalAutopilot::create();
  (void)ap.update_settings(util::Json{{"loop_hz", hz}}, false);
  drive::AutopilotShared& sh = *ap.shared();
  drive::autopilot::StepFileReplies replies;
  paced(state, hz, [&] { run_cycle(sh, replies); });
  ap.stop();
}
BENCHMARK(BM_RealCycleNoGame)->Args({20})->Iterations(20 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealCycleNoGame)->Args({50})->Iterations(50 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The real loop thread while no game runs, as a controller waiting for the game runs it: its own
// waits decide how often it wakes, where the paced cycle above wakes at the set rate whatever the
// loop would do. Reports the process's CPU (the loop, its stall watcher and the benchmark's one
// long sleep) as a share of one core over 20 s, and the cycles a second.
void BM_RealLoopNoGame(benchmark::State& state) {
  const double hz = static_cast<double>(state.range(0));
  BenchFolders folders;
  auto ap = drive::LocalAutopilot::create();
  (void)ap.update_settings(util::Json{{"loop_hz", hz}}, false);
  ap.start();
  std::this_thread::sleep_for(1s);  // past the first cycles
  if (const char* mark = std::getenv("DROVARA_BENCH_MARK")) std::ofstream(mark) << "measuring\n";
  constexpr auto kWindow = 20s;
  double cpu = 0;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    const std::uint64_t cycles_before = ap.cycles();
    const double cpu_before = process_cpu_s();
    std::this_thread::sleep_for(kWindow);
    cpu += process_cpu_s() - cpu_before;
    cycles += ap.cycles() - cycles_before;
  }
  const double window_s = std::chrono::duration<double>(kWindow).count() * static_cast<double>(state.iterations());
  state.counters["core_pct"] = cpu / window_s * 100.0;
  state.counters["cycles_per_s"] = static_cast<double>(cycles) / window_s;
  state.counters["hz"] = hz;
  ap.stop();
}
BENCHMARK(BM_RealLoopNoGame)->Arg(50)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Anchors woken the same way: a fixed 1 ms job, and nothing at all.
void BM_AnchorFixedJob(benchmark::State& state) {
  const auto job = std::chrono::microseconds(state.range(1));
  paced(state, static_cast<double>(state.range(0)), [&] {
    const auto until = SteadyClock::now() + job;
    while (SteadyClock::now() < until) {
    }
  });
}
BENCHMARK(BM_AnchorFixedJob)->Args({50, 1000})->Iterations(50 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorFixedJob)->Args({50, 0})->Iterations(50 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorFixedJob)->Args({20, 0})->Iterations(20 * 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- status against the running loop ----

// Times each round trip; p50 and p99 in microseconds.
template <class RoundTrip>
void round_trips(benchmark::State& state, RoundTrip&& round_trip) {
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The hosted controller with its loop running at 50 Hz on the highway world, GPS steering.
struct HostedOnHighway {
  BenchFolders folders;
  std::optional<GameHost> game;
  std::unique_ptr<service::ServiceHandle> hosted;
  std::unique_ptr<service::RpcClient> client;
  service::RpcKey key = service::RpcKey::generate();
  std::string error;

  HostedOnHighway() {
    game.emplace(folders.dir);
    if (!game->error().empty()) {
      error = game->error();
      return;
    }
    auto bound = service::LoopbackListener::bind(0);
    auto made = service::host_service(
        std::move(bound.listener),
        []() -> util::Result<drive::AutopilotHandle> { return drive::LocalAutopilot::create().handle(); }, key);
    if (!made) {
      error = made.error().message;
      return;
    }
    hosted = std::move(*made);
    auto* local = dynamic_cast<drive::LocalAutopilot*>(hosted->autopilot().get());
    if (const std::string failed = drive_on_route(*local, 50); !failed.empty()) {
      error = "cannot engage: " + failed;
      return;
    }
    if (!wait_until(30s, [&] { return gps_steers(*local); })) {
      error = "the GPS drive does not steer: " + gps_word(*local);
      return;
    }
    auto connected = service::RpcClient::connect(hosted->server()->address(), key);
    if (!connected) {
      error = connected.error().message;
      return;
    }
    client = std::move(*connected);
  }
  ~HostedOnHighway() {
    if (client) client->shutdown();
    if (hosted) hosted->close();
  }
};

// Arg 0: the exchange alone (RpcClient::request). Arg 1: what a status reader in another process
// that changes its copy gets (MCP get_status, the deck): RemoteAutopilot::try_status. Arg 2: the
// control center's poller, which keeps the status shared with the cache (shared_status). The
// 200 ms cache is outrun before each read, so every read is a round trip as at the poller's rate.
void BM_StatusAgainstRunningLoop(benchmark::State& state) {
  HostedOnHighway h;
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  const util::Json request{{"cmd", "status"}};
  auto reply = h.client->request(request);
  // Measured once, outside the round trips: writing the reply out again is no part of one.
  if (reply) state.counters["reply_bytes"] = static_cast<double>(util::dump_compact(*reply).size());
  if (state.range(0) == 0) {
    round_trips(state, [&] {
      reply = h.client->request(request);
      benchmark::DoNotOptimize(reply);
    });
    return;
  }
  testing::VirtualClock clock;
  const auto address = h.hosted->server()->address();
  service::RemoteAutopilot remote(std::move(h.client), address, h.key, {}, clock);
  if (state.range(0) == 2) {
    auto shared = remote.shared_status();
    round_trips(state, [&] {
      clock.advance(service::kStatusCacheTtl);
      shared = remote.shared_status();
      benchmark::DoNotOptimize(shared);
    });
    if (!shared) state.SkipWithError(shared.error().message.c_str());
    return;
  }
  auto status = remote.try_status();
  round_trips(state, [&] {
    clock.advance(service::kStatusCacheTtl);
    status = remote.try_status();
    benchmark::DoNotOptimize(status);
  });
  if (!status) state.SkipWithError(status.error().message.c_str());
}
BENCHMARK(BM_StatusAgainstRunningLoop)->ArgName("as_a_reader")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(10);

// The anchor: a plain loopback TCP echo that answers a short line with a line of the status
// reply's size (7.2 kB on the highway world), read whole by the client; no parse on either side.
void BM_AnchorSameSizeEcho(benchmark::State& state) {
  bench::LoopbackEcho echo(std::string(static_cast<std::size_t>(state.range(0)) - 1, 'x') + "\n");
  const std::string line = "{\"cmd\":\"status\",\"id\":\"00000000-0000-0000-0000-000000000000\"}\n";
  round_trips(state, [&] { echo.round_trip(line); });
}
BENCHMARK(BM_AnchorSameSizeEcho)->Arg(7200)->UseRealTime()->MinTime(5);

// A status reply of the running loop on the highway, or none with the benchmark skipped.
std::optional<util::Json> status_reply(benchmark::State& state, HostedOnHighway& h) {
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return std::nullopt;
  }
  auto reply = h.client->request(util::Json{{"cmd", "status"}});
  if (!reply || !reply->contains("status")) {
    state.SkipWithError(reply ? "no status in the reply" : reply.error().message.c_str());
    return std::nullopt;
  }
  return std::move(*reply);
}

// The client's share: reading a status reply line of the running loop as RpcClient::request
// does, with the reader its connection keeps (arg 1), and with the JSON library's own parser
// (arg 0), the reference.
void BM_ClientParseOfStatusReply(benchmark::State& state) {
  HostedOnHighway h;
  const auto reply = status_reply(state, h);
  if (!reply) return;
  const std::string text = util::dump_compact(*reply) + "\n";
  const bool as_the_client = state.range(0) != 0;
  service::QuickJsonReader reader;
  for (auto _ : state) {
    if (as_the_client) {
      util::Json read;
      benchmark::DoNotOptimize(service::parse_message(text, read, reader));
      benchmark::DoNotOptimize(read);
    } else {
      benchmark::DoNotOptimize(util::parse_json(text));
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ClientParseOfStatusReply)->ArgName("as_the_client")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor under any full read of the reply with RapidJSON: its scan of the line as the client
// reads a well-formed one (the line's encoding checked whole, then read in place in a copy),
// building nothing.
void BM_ScanOfStatusReply(benchmark::State& state) {
  HostedOnHighway h;
  const auto reply = status_reply(state, h);
  if (!reply) return;
  const std::string text = util::dump_compact(*reply) + "\n";
  std::string copy;
  for (auto _ : state) {
    benchmark::DoNotOptimize(util::is_valid_utf8(text));
    copy.assign(text);
    rapidjson::BaseReaderHandler<> nothing;
    rapidjson::Reader reader;
    rapidjson::InsituStringStream in(copy.data());
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    benchmark::DoNotOptimize(reader.Parse<kFlags>(in, nothing));
  }
}
BENCHMARK(BM_ScanOfStatusReply)->Unit(benchmark::kMicrosecond);

// One deep copy of the status value of the reply (and its freeing): what a copy on the client's
// path costs.
void BM_CopyOfStatusValue(benchmark::State& state) {
  HostedOnHighway h;
  const auto reply = status_reply(state, h);
  if (!reply) return;
  const util::Json& status = reply->at("status");
  for (auto _ : state) {
    util::Json copy = status;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfStatusValue)->Unit(benchmark::kMicrosecond);

// From the start of hosting (the port bound, the controller made) to the first status a client
// gets answered, with the game running; beside it, how long the hosting call itself took.
void BM_FirstStatusAfterHosting(benchmark::State& state) {
  BenchFolders folders;
  GameHost game(folders.dir);
  if (!game.error().empty()) {
    state.SkipWithError(game.error().c_str());
    return;
  }
  const auto key = service::RpcKey::generate();
  std::vector<double> first_ms, hosted_ms;
  for (auto _ : state) {
    auto bound = service::LoopbackListener::bind(0);
    if (bound.kind != service::LoopbackListener::Kind::listener) {
      state.SkipWithError(bound.error.c_str());
      return;
    }
    const service::ServiceAddress address = bound.listener->address();
    const auto start = SteadyClock::now();
    std::atomic<bool> answered{false};
    std::thread asker([&] {
      while (!answered.load()) {
        auto client = service::RpcClient::connect(address, key);
        if (client && (*client)->request(util::Json{{"cmd", "status"}})) {
          first_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
          answered = true;
          (*client)->shutdown();
        } else {
          std::this_thread::sleep_for(200us);
        }
      }
    });
    auto hosted = service::host_service(
        std::move(bound.listener),
        []() -> util::Result<drive::AutopilotHandle> { return drive::LocalAutopilot::create().handle(); }, key);
    hosted_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    asker.join();
    if (hosted) (*hosted)->close();
  }
  std::sort(first_ms.begin(), first_ms.end());
  std::sort(hosted_ms.begin(), hosted_ms.end());
  if (!first_ms.empty()) state.counters["first_status_ms_p50"] = first_ms[first_ms.size() / 2];
  if (!first_ms.empty()) state.counters["first_status_ms_max"] = first_ms.back();
  if (!hosted_ms.empty()) state.counters["hosting_call_ms_p50"] = hosted_ms[hosted_ms.size() / 2];
}
BENCHMARK(BM_FirstStatusAfterHosting)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
