#pragma once
// A real RPC server on an ephemeral loopback port, with a dispatcher and a controller that record
// what reaches them, for the tests of the service module.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/client_holds.hpp"
#include "service/rpc_client.hpp"
#include "service/rpc_server.hpp"
#include "util/json.hpp"

namespace drovara::testing {

// The controller side of the holds: records each call; a refusal can be scripted per button.
class RecordingController final : public service::HoldController {
 public:
  util::Result<util::Json> status() override;
  bool engaged() override { return engaged_flag.load(); }
  util::Status client_hold(const std::string& name, bool pressed) override;
  util::Status neutral_controls() override;

  std::vector<std::string> calls() const;
  void set_revision(std::int64_t r);
  void refuse_button(const std::string& name);

  std::atomic<bool> engaged_flag{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::int64_t revision_ = 7;
  std::string refused_;
};

// Where the "slow" commands wait until the test lets them go, so a test can tell "still waiting"
// from "done" without guessing at durations.
class SlowGate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = false;
  }
  bool entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
};

// A small command set over the holds: "ping", "echo", "hold", "set_controls", "engage", "slow"
// (waits at the slow gate with the dispatch lock held), "slow_unlocked" (waits there with it
// released).
class TestDispatcher final : public service::RpcDispatcher {
 public:
  explicit TestDispatcher(std::shared_ptr<RecordingController> controller) : controller_(std::move(controller)) {}
  util::Result<util::Json> dispatch(service::RpcServerState& server, const util::Json& request,
                                    std::uint64_t client_id) override;
  void client_disconnected(service::RpcServerState& server, std::uint64_t client_id) override;
  util::Result<util::Json> status() override { return controller_->status(); }

  std::atomic<int> disconnects{0};
  SlowGate slow_gate;

 private:
  std::shared_ptr<RecordingController> controller_;
};

struct ServiceFixture {
  explicit ServiceFixture(service::RpcServerOptions options = {});
  ~ServiceFixture();

  // A client with the server's key.
  std::unique_ptr<service::RpcClient> connect();
  util::Result<std::unique_ptr<service::RpcClient>, service::ConnectError> try_connect(const service::RpcKey& key);

  service::RpcKey key = service::RpcKey::generate();
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<TestDispatcher> dispatcher = std::make_shared<TestDispatcher>(controller);
  std::unique_ptr<service::RpcServer> server;
  service::ServiceAddress address;
};

}  // namespace drovara::testing
