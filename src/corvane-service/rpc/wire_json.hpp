#pragma once

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::service::rpc {

// A JSON value as the typed RPC writes it: no mark of its kind. null writes
// nothing; a boolean one byte; a non-negative integer a variable-length
// integer, a negative one zigzag-mapped, a float its 8 bytes; a string as
// text; an array its count and elements; an object its member count and
// each name and value, names in ascending byte order.
//
// Without kind marks the form cannot be read back on its own; a client
// takes the bytes of such an answer as they are (see RawJsonAnswer).
//
// A value dropped (destroyed, or replaced by another) is taken apart
// element by element (core::encoding::drop_json), so that a large answer
// given up costs nothing beyond what it held.
struct WireJson {
  nlohmann::json value;

  WireJson() = default;
  explicit WireJson(nlohmann::json v) noexcept : value(std::move(v)) {}
  WireJson(const WireJson&) = default;
  WireJson(WireJson&&) noexcept = default;
  WireJson& operator=(const WireJson& other);
  WireJson& operator=(WireJson&& other) noexcept;
  ~WireJson();
};

[[nodiscard]] std::size_t wire_json_size(const nlohmann::json& v);
void wire_json_encode(core::encoding::compact::Writer& w, const nlohmann::json& v);

}  // namespace corvane::service::rpc

template <>
struct corvane::core::encoding::Codec<corvane::service::rpc::WireJson> {
  using T = corvane::service::rpc::WireJson;
  static std::size_t size(const T& v) { return corvane::service::rpc::wire_json_size(v.value); }
  static void encode(compact::Writer& w, const T& v) { corvane::service::rpc::wire_json_encode(w, v.value); }
  static Decoded<T> decode(compact::Reader&) { return fail(std::string(compact::kSelfDescribing)); }
};
