#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

// "tools.call": the method (tool) to run and its params; absent arguments
// are null. An object by exact member names or an array of one or two.
struct ToolCallParams {
  std::string name;
  nlohmann::json arguments;
};

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::ToolCallParams> {
  using T = corvane::service::jsonrpc::ToolCallParams;
  static constexpr std::string_view name = "ToolCallParams";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("arguments", &T::arguments).with_default());
};
