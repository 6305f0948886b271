#pragma once

// The tools an AI agent is offered: nine methods of the table, each with a
// description and a JSON Schema of the params the method reads.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/record.hpp"

namespace corvane::service::jsonrpc {

// One tool: a method name, what it does, and the schema of its params.
// Written only; as a JSON value its members come out key-sorted.
struct McpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// The nine descriptors, in list order.
[[nodiscard]] std::vector<McpTool> mcp_tools();

}  // namespace corvane::service::jsonrpc

template <>
struct corvane::core::encoding::Record<corvane::service::jsonrpc::McpTool> {
  using T = corvane::service::jsonrpc::McpTool;
  static constexpr std::string_view name = "McpTool";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("description", &T::description),
                                                 field("inputSchema", &T::input_schema));
};
