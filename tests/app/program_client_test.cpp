// The built program as a client of a controller hosted by the test itself, over the real
// loopback service: what reaches the shared controller, and what does not.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process_spawn.hpp"
#include "program_runner.hpp"
#include "service/service_acquisition.hpp"
#include "support/fake_autopilot.hpp"

namespace drovara::app {
namespace {

class ProgramClientTest : public ProgramTest {
 protected:
  void SetUp() override {
    auto hosted = service::acquire_service(
        [this]() -> util::Result<drive::AutopilotHandle> { return drive::AutopilotHandle(fake_); });
    ASSERT_TRUE(hosted) << hosted.error().message;
    host_ = std::move(*hosted);
    ASSERT_TRUE(host_->hosting());
    fake_->clear_calls();
  }

  bool fake_saw(const std::string& call) const {
    const auto calls = fake_->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  std::unique_ptr<service::ServiceHandle> host_;
};

TEST_F(ProgramClientTest, HeadlessClientAppliesTheChoicesAndLeavesTheSharedAutopilotEngaged) {
  fake_->set_engaged(true);  // another interface drives
  auto client = start("client", {"--game", " ETS2 ", "--vehicle", "Car", "headless"});
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_text(out_file("client"), kBanner, client.get())) << testing::read_file(err_file("client"));
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"select_game eut2", "select_vehicle_profile car"}));

  ASSERT_TRUE(client->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*client), 0) << testing::read_file(err_file("client"));
  EXPECT_FALSE(fake_saw("release"));
  EXPECT_FALSE(fake_saw("disconnect"));
  EXPECT_TRUE(fake_->engaged());
  EXPECT_TRUE(host_->server() != nullptr);
}

TEST_F(ProgramClientTest, ARefusedChoiceEndsTheProgramWithTheControllersText) {
  // (A vehicle choice refused only because no vehicle is loaded waits for one instead; the
  // headless game tests cover that.)
  const struct {
    const char* refused;
    const char* text;
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {"select_vehicle_profile", "Select ETS2 or ATS before selecting a vehicle profile",
       {"--vehicle", "car", "--headless"}, {"select_vehicle_profile car"}},
      // A refused game hides the vehicle choice.
      {"select_game", "Load a vehicle before selecting its profile", {"--game", "ats", "--vehicle", "truck", "--headless"},
       {"select_game ats"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    fake_->refuse(c.refused, c.text);
    fake_->clear_calls();
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string(c.text) + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(fake_->calls(), c.calls);
  }
}

// An X server of the test's own; Xvfb picks a free display number and writes it to the file.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& folder) {
    const auto xvfb = platform::find_program_on_path("Xvfb");
    if (!xvfb) return;
    platform::SpawnOptions options;
    options.stdout_file = folder / "xvfb.out";
    options.stderr_file = folder / "xvfb.err";
    platform::OsError error;
    server_ = platform::ChildProcess::spawn(*xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
                                            options, error);
    if (server_ && wait_for_text(folder / "xvfb.out", "\n", server_.get())) {
      std::string number = testing::read_file(folder / "xvfb.out");
      number.erase(number.find('\n'));
      display_ = ":" + number;
    }
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<platform::ChildProcess> server_;  // killed and reaped when the test ends
  std::string display_;
};

TEST_F(ProgramClientTest, WindowClientOpensAndShutsDownCleanlyOnAnInterrupt) {
  VirtualDisplay display(tmp_.path());
  if (display.display().empty()) GTEST_SKIP() << "no Xvfb to open a window on";
  env_.set("DISPLAY", display.display());
  // The window's GL driver is unloaded before the leak check, which then reports the driver's
  // own allocations without a way to suppress them.
  env_.set("ASAN_OPTIONS", "detect_leaks=0");
  fake_->set_engaged(true);

  auto gui = start("gui", {"--game", "ats", "gui"});
  ASSERT_TRUE(gui);
  ASSERT_TRUE(wait_for_text(tmp_ / "logs" / "drovara-app.log", "window open: ETS/ATS Drovara v2.0.0.0", gui.get()))
      << testing::read_file(err_file("gui"));
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"select_game ats"});

  ASSERT_TRUE(gui->request_termination(platform::TerminationSignal::interrupt));
  EXPECT_EQ(wait_for_exit(*gui), 0) << testing::read_file(err_file("gui"));
  EXPECT_NE(testing::read_file(tmp_ / "logs" / "drovara-app.log").find("window closed"), std::string::npos);
  EXPECT_FALSE(fake_saw("release"));
  EXPECT_TRUE(fake_->engaged());
}

}  // namespace
}  // namespace drovara::app
