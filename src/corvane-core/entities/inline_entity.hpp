#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/encoding/record.hpp"
#include "corvane-core/entities/decode_error.hpp"
#include "corvane-core/entities/encoding.hpp"
#include "corvane-core/types/content_hash.hpp"

namespace corvane::core::entities {

// Decoded bytes that either point into the inline entity's own text (UTF-8
// data, no copy) or own a new buffer. A borrowed view lives as long as the
// entity it came from and must not outlive it.
class InlineBytes {
 public:
  explicit InlineBytes(std::span<const std::uint8_t> borrowed) : bytes_(borrowed) {}
  explicit InlineBytes(std::vector<std::uint8_t> owned) : bytes_(std::move(owned)) {}

  [[nodiscard]] bool is_borrowed() const noexcept { return bytes_.index() == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    if (const auto* view = std::get_if<0>(&bytes_)) return *view;
    return std::get<1>(bytes_);
  }

 private:
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> bytes_;
};

// Small content carried inside a record: the bytes' MIME type, how `data`
// encodes them, the encoded text and the content hash of the bytes. Reading
// one neither decodes `data` nor checks `hash`; decode() and verify() do.
struct InlineEntity {
  std::string content_type;
  Encoding encoding = Encoding::Base64;
  std::string data;
  types::ContentHash hash;

  // The decoded bytes as a new buffer.
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, DecodeError> decode() const;
  // As decode(), but UTF-8 data is handed out as a view of `data` itself.
  [[nodiscard]] tl::expected<InlineBytes, DecodeError> decode_cow() const;
  // Whether the SHA-256 content hash of the decoded bytes equals `hash`
  // byte for byte; a decoding fault is returned as it is.
  [[nodiscard]] tl::expected<bool, DecodeError> verify() const;

  friend bool operator==(const InlineEntity&, const InlineEntity&) = default;
};

// InlineEntity { content_type: "…", encoding: Base64, data: "…", hash: "…" }
std::ostream& operator<<(std::ostream& os, const InlineEntity& e);

}  // namespace corvane::core::entities

template <>
struct corvane::core::encoding::Record<corvane::core::entities::InlineEntity> {
  using T = corvane::core::entities::InlineEntity;
  static constexpr std::string_view name = "InlineEntity";
  static constexpr auto fields = std::make_tuple(field("content_type", &T::content_type),
                                                 field("encoding", &T::encoding), field("data", &T::data),
                                                 field("hash", &T::hash));
};
