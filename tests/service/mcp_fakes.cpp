#include "mcp_fakes.hpp"

namespace drovara::testing {

std::string describe(const std::optional<double>& v) { return v ? util::format_shortest(*v) : "none"; }
std::string describe(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }

std::optional<std::string> FakeAutopilot::failure_of(const std::string& call) {
  s_->calls.push_back(call);
  const auto op = call.substr(0, call.find(' '));
  const auto it = s_->failures.find(op);
  if (it == s_->failures.end()) return std::nullopt;
  return it->second;
}

util::Status FakeAutopilot::done(const std::string& call) {
  if (auto f = failure_of(call)) return util::fail(*f);
  return {};
}

util::Result<util::Json> FakeAutopilot::value(const std::string& call, util::Json v) {
  if (auto f = failure_of(call)) return util::fail(*f);
  return v;
}

service::AcquireService fake_acquire(std::shared_ptr<FakeControllerState> state) {
  return [state]() -> util::Result<std::unique_ptr<service::ControlService>> {
    ++state->acquisitions;
    state->calls.push_back("acquire");
    if (state->acquire_failure) return util::fail(*state->acquire_failure);
    return std::unique_ptr<service::ControlService>(std::make_unique<FakeControlService>(state));
  };
}

service::mcp::OpenTelemetryLink fake_link_factory(std::shared_ptr<FakeGameState> state) {
  return [state]() -> std::unique_ptr<service::mcp::TelemetryLink> {
    ++state->opened;
    return std::make_unique<FakeTelemetryLink>(state);
  };
}

}  // namespace drovara::testing
