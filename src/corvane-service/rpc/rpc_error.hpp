#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/encoding/expected.hpp"
#include "corvane-core/encoding/record.hpp"

namespace corvane::service::rpc {

// The typed RPC's error: six kinds, each carrying a message. On the wire the
// kind's index, then the message.
struct RpcError {
  enum class Kind : std::uint8_t {
    NotFound,      // "not found: {}"
    InvalidInput,  // "invalid input: {}"
    Store,         // "store error: {}"
    Query,         // "query error: {}"
    Compression,   // "compression error: {}"
    Internal,      // "internal error: {}"
  };
  static constexpr std::uint32_t kKinds = 6;

  Kind kind = Kind::Internal;
  std::string message;

  [[nodiscard]] static RpcError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  [[nodiscard]] static RpcError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  [[nodiscard]] static RpcError store(std::string m) { return {Kind::Store, std::move(m)}; }
  [[nodiscard]] static RpcError query(std::string m) { return {Kind::Query, std::move(m)}; }
  [[nodiscard]] static RpcError compression(std::string m) { return {Kind::Compression, std::move(m)}; }
  [[nodiscard]] static RpcError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

std::ostream& operator<<(std::ostream& os, const RpcError& e);

// An operation's result: its value or its error. On the wire index 0 and the
// value, or index 1 and the error (encoding/expected.hpp).
template <class T>
using Outcome = tl::expected<T, RpcError>;

}  // namespace corvane::service::rpc

// Compact only: the kind's index, then the message.
template <>
struct corvane::core::encoding::UnitEnum<corvane::service::rpc::RpcError::Kind> {
  static constexpr std::string_view name = "RpcError";
  static constexpr std::array<std::string_view, 6> names = {"NotFound", "InvalidInput", "Store",
                                                            "Query",    "Compression",  "Internal"};
};
static_assert(corvane::core::encoding::UnitEnum<corvane::service::rpc::RpcError::Kind>::names.size() ==
              corvane::service::rpc::RpcError::kKinds);

template <>
struct corvane::core::encoding::Record<corvane::service::rpc::RpcError> {
  using T = corvane::service::rpc::RpcError;
  static constexpr std::string_view name = "RpcError";
  static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("message", &T::message));
};
