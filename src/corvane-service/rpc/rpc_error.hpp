#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "corvane-core/encoding/codec.hpp"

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
// value, or index 1 and the error.
template <class T>
using Outcome = tl::expected<T, RpcError>;

}  // namespace corvane::service::rpc

template <>
struct corvane::core::encoding::Codec<corvane::service::rpc::RpcError> {
  using T = corvane::service::rpc::RpcError;
  static std::size_t size(const T& e) { return 1 + compact::text_size(e.message); }
  static void encode(compact::Writer& w, const T& e) {
    w.varint(static_cast<std::uint64_t>(e.kind));
    w.text(e.message);
  }
  static Decoded<T> decode(compact::Reader& r) {
    auto index = r.variant_index(T::kKinds);
    if (!index) return tl::unexpected(std::move(index.error()));
    auto text = r.text();
    if (!text) return tl::unexpected(std::move(text.error()));
    return T{static_cast<T::Kind>(*index), std::move(*text)};
  }
};

template <class V>
struct corvane::core::encoding::Codec<tl::expected<V, corvane::service::rpc::RpcError>> {
  using T = tl::expected<V, corvane::service::rpc::RpcError>;
  using E = corvane::service::rpc::RpcError;
  static std::size_t size(const T& v) { return 1 + (v ? Codec<V>::size(*v) : Codec<E>::size(v.error())); }
  static void encode(compact::Writer& w, const T& v) {
    w.u8(v ? 0 : 1);
    if (v) {
      Codec<V>::encode(w, *v);
    } else {
      Codec<E>::encode(w, v.error());
    }
  }
  static Decoded<T> decode(compact::Reader& r) {
    auto index = r.variant_index(2);
    if (!index) return tl::unexpected(std::move(index.error()));
    if (*index == 0) {
      auto v = Codec<V>::decode(r);
      if (!v) return tl::unexpected(std::move(v.error()));
      return T(std::move(*v));
    }
    auto e = Codec<E>::decode(r);
    if (!e) return tl::unexpected(std::move(e.error()));
    return T(tl::unexpect, std::move(*e));
  }
};
