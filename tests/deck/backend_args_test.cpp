// The command line of the Stream Deck application, parsed.

#include <gtest/gtest.h>

#include "deck/backend_args.hpp"

namespace drovara::deck {
namespace {

TEST(BackendArgs, TheApplicationsFormsParse) {
  const struct {
    std::vector<std::string> args;
    std::uint16_t port;
    std::string uuid, event, info;
  } cases[] = {
      {{"-port", "28196", "-pluginUUID", "ABC", "-registerEvent", "registerPlugin", "-info", R"({"a":1})"},
       28196, "ABC", "registerPlugin", R"({"a":1})"},
      {{"--port", "28196", "--pluginUUID", "ABC", "--registerEvent", "registerPlugin", "--info", "{}"},
       28196, "ABC", "registerPlugin", "{}"},
      {{"-port=28196", "-pluginUUID", "ABC", "-registerEvent", "registerPlugin"}, 28196, "ABC", "registerPlugin", "{}"},
      {{"-port", "+80", "-pluginUUID", "u", "-registerEvent", "r"}, 80, "u", "r", "{}"},
      // Unknown option with its word, unknown option alone, plain words between options.
      {{"-verbose", "yes", "-port", "5", "-debug", "-pluginUUID", "u", "word", "-registerEvent", "r"}, 5, "u", "r", "{}"},
      {{"-x=1", "-port", "1", "-port", "2", "-pluginUUID=", "-registerEvent", ""}, 2, "", "", "{}"},
      // A known name takes the next argument whatever it is.
      {{"-port", "7", "-pluginUUID", "-registerEvent", "-registerEvent", "-x"}, 7, "-registerEvent", "-x", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_backend_args(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->plugin_uuid, c.uuid);
    EXPECT_EQ(parsed->register_event, c.event);
    EXPECT_EQ(parsed->info, c.info);
  }
}

}  // namespace
}  // namespace drovara::deck
