// The messages every thread sends, and the action kinds of the identifiers.

#include <gtest/gtest.h>

#include "deck_fixture.hpp"

namespace drovara::deck {
namespace {

using util::Json;

class SendEventTest : public DeckTest {};

// An empty object counts as no payload and the member is left out, while an explicit null is sent
// as "payload":null. Sorting reaches nested objects too: {"z":{"b":1,"a":2}} goes out as
// {"z":{"a":2,"b":1}}.
TEST_F(SendEventTest, MessagesAreCompactWithSortedMembersAndNoEmptyPayload) {
  const struct {
    const char* event;
    std::optional<Json> payload;
    const char* text;
  } cases[] = {
      {"showOk", std::nullopt, R"({"context":"abc","event":"showOk"})"},
      {"showAlert", std::nullopt, R"({"context":"abc","event":"showAlert"})"},
      {"setState", Json::object(), R"({"context":"abc","event":"setState"})"},
      {"setState", Json(nullptr), R"({"context":"abc","event":"setState","payload":null})"},
      {"setTitle", Json{{"title", "ON"}, {"target", 0}}, R"({"context":"abc","event":"setTitle","payload":{"target":0,"title":"ON"}})"},
      {"setFeedback", Json{{"z", Json{{"b", 1}, {"a", 2}}}}, R"({"context":"abc","event":"setFeedback","payload":{"z":{"a":2,"b":1}}})"},
  };
  for (const auto& c : cases) {
    actions::send_event(*state_, c.event, "abc", c.payload);
    // take() also empties the record, so each case sees just its own message.
    EXPECT_EQ(sent_->take(), std::vector<std::string>{c.text});
  }
}

// The prefix includes its final dot and is matched by case. With the dot and nothing after it the
// kind is empty; without the dot, or in capitals, the identifier comes back whole.
TEST(ActionKind, ThePrefixIsRemovedOnlyWhenPresent) {
  const struct {
    const char* id;
    const char* kind;
  } cases[] = {
      {"com.fenwardesoftware.drovara.speed", "speed"},
      {"com.fenwardesoftware.drovara.", ""},
      {"com.other.vendor.speed", "com.other.vendor.speed"},
      {"com.fenwardesoftware.drovara", "com.fenwardesoftware.drovara"},
      {"COM.FENWARDESOFTWARE.DROVARA.speed", "COM.FENWARDESOFTWARE.DROVARA.speed"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::action_kind(c.id), c.kind) << c.id;
}

}  // namespace
}  // namespace drovara::deck
