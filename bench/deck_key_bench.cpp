// Key-press latency of the Stream Deck backend on loopback: from the application's keyDown to the
// controller's answer (the key's warning, logged right after the call returned) and to the alert
// back at the application, p50 and p99 over 200 presses; beside a plain WebSocket echo of the same
// message on the same stack. A keyDown wakes the session's pending read at once, so the call
// follows within a few echoes; the alert then waits in the outgoing queue for the end of the
// session's next 15 ms read, so up to about 15 ms more is the design, not a fault.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/logging.hpp"
#include "deck/session.hpp"
#include "support/fake_autopilot.hpp"

namespace {

using namespace drovara;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPresses = 200;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters[std::string(name) + "_p50_us"] = samples[samples.size() / 2];
  state.counters[std::string(name) + "_p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_DeckKeyPress(benchmark::State& state) {
  auto fake = std::make_shared<testing::FakeAutopilot>();
  std::atomic<std::int64_t> answered_at{0};
  const auto observer = config::add_log_observer([&](config::LogLevel, std::string_view, std::string_view message) {
    if (message.starts_with("feature: ")) answered_at.store(Clock::now().time_since_epoch().count());
  });
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread backend([&] {
      auto handle = std::make_unique<service::ServiceHandle>(fake, nullptr);
      (void)deck::plugin::run_session(deck::BackendArgs{port, "BENCH", "registerPlugin", "{}"}, std::move(handle));
    });
    websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer);  // the registration
    buffer.consume(buffer.size());
    ws.text(true);
    ws.write(asio::buffer(std::string(
        R"({"event":"willAppear","context":"k","action":"com.fenwardesoftware.drovara.feature","payload":{"settings":{"feature":"bench"}}})")));
    const std::string key_down = R"({"event":"keyDown","context":"k"})";
    std::vector<double> to_call, to_alert;
    for (int i = 0; i < kPresses; ++i) {
      answered_at.store(0);
      const auto start = Clock::now();
      ws.write(asio::buffer(key_down));
      // The showAlert; the refresh pass's face of the key may come first.
      for (bool alert = false; !alert; buffer.consume(buffer.size())) {
        ws.read(buffer);
        alert = beast::buffers_to_string(buffer.data()).find("\"showAlert\"") != std::string::npos;
      }
      const auto back = Clock::now();
      to_alert.push_back(micros(back - start));
      to_call.push_back(micros(Clock::duration(answered_at.load()) - start.time_since_epoch()));
    }
    ws.close(websocket::close_code::normal);
    try {
      for (;;) ws.read(buffer);  // until the backend's close answer
    } catch (const std::exception&) {
    }
    backend.join();
    report(state, "call", to_call);
    report(state, "alert", to_alert);
  }
  config::remove_log_observer(observer);
}
BENCHMARK(BM_DeckKeyPress)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same message echoed by a WebSocket peer on loopback: the floor of the key path.
void BM_WebSocketEcho(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread echo([&] {
      websocket::stream<tcp::socket> peer(acceptor.accept());
      peer.accept();
      beast::flat_buffer buffer;
      try {
        for (;;) {
          peer.read(buffer);
          peer.text(true);
          peer.write(buffer.data());
          buffer.consume(buffer.size());
        }
      } catch (const std::exception&) {
      }
    });
    asio::io_context client_io;
    websocket::stream<tcp::socket> ws(client_io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    beast::flat_buffer buffer;
    const std::string key_down = R"({"event":"keyDown","context":"k"})";
    std::vector<double> samples;
    for (int i = 0; i < kPresses; ++i) {
      const auto start = Clock::now();
      ws.write(asio::buffer(key_down));
      ws.read(buffer);
      samples.push_back(micros(Clock::now() - start));
      buffer.consume(buffer.size());
    }
    ws.close(websocket::close_code::normal);
    echo.join();
    report(state, "echo", samples);
  }
}
BENCHMARK(BM_WebSocketEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
