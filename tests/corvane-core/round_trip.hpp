#pragma once

// Checks shared by the record tests: a value survives both shapes, and the
// compact size pass counts exactly the bytes written.

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"

namespace corvane::core::testing {

template <class T>
void expect_round_trip(const T& value, const std::string& label = {}) {
  SCOPED_TRACE(label);
  const std::string text = encoding::to_json_text(value);
  auto from_text = encoding::from_json_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string() << " in " << text;
  EXPECT_EQ(*from_text, value) << text;

  auto from_value = encoding::from_json_value<T>(encoding::to_json_value(value));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, value);

  const auto bytes = encoding::to_compact(value);
  EXPECT_EQ(encoding::compact_size(value), bytes.size());
  auto from_bytes = encoding::from_compact<T>(bytes);
  ASSERT_TRUE(from_bytes) << from_bytes.error().to_string();
  EXPECT_EQ(*from_bytes, value);
}

// The message of a failed read (without the text position).
template <class R>
std::string error_message(const R& result) {
  if (result) return "<no error>";
  return result.error().message();
}

}  // namespace corvane::core::testing
