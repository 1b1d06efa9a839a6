#pragma once
// The same JSON value with the same kinds all the way down: Json's == takes 1 and 1u for equal,
// and a reader of the protocol must give the unsigned integers (the camera, the vehicle revision)
// their kind.

#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace drovara::service {

inline void expect_same(const util::Json& got, const util::Json& want, const std::string& where = "$") {
  ASSERT_EQ(got.type(), want.type()) << where;
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (auto it = want.begin(); it != want.end(); ++it) {
      ASSERT_TRUE(got.contains(it.key())) << where << "." << it.key();
      expect_same(got.at(it.key()), *it, where + "." + it.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i) expect_same(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(util::dump_compact(got), util::dump_compact(want)) << where;
  }
}

}  // namespace drovara::service
