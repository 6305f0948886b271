/*
 * Turns an inline entity's text into bytes and checks them against its stored hash. verify() goes
 * through decode_cow(), which borrows UTF-8 text and leaves the other encodings to decode(), so
 * UTF-8 content is hashed without a copy.
 */
#include "corvane-core/entities/inline_entity.hpp"

#include "corvane-core/encoding/debug_record.hpp"

#include "corvane-core/entities/base64_fault.hpp"
#include "corvane-core/hash/base64.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::core::entities {
namespace {

std::span<const std::uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, DecodeError> InlineEntity::decode() const {
  switch (encoding) {
    case Encoding::Base64: {
      auto bytes = hash::base64_decode_canonical(data);
      // The description is worked out from the same text in a separate call, made only after the
      // decoder has refused it.
      if (!bytes) return tl::unexpected(DecodeError::base64(describe_base64_fault(data)));
      return std::move(*bytes);
    }
    case Encoding::Utf8: {
      const auto view = text_bytes(data);
      return std::vector<std::uint8_t>(view.begin(), view.end());
    }
    case Encoding::Hex: {
      auto bytes = hash::hex_decode_strict(data);
      if (!bytes) return tl::unexpected(DecodeError::hex(bytes.error()));
      return std::move(*bytes);
    }
  }
  return std::vector<std::uint8_t>{};
}

tl::expected<InlineBytes, DecodeError> InlineEntity::decode_cow() const {
  // This path cannot return a fault, and its view holds only while `data` is neither changed nor
  // destroyed.
  if (encoding == Encoding::Utf8) return InlineBytes(text_bytes(data));
  auto bytes = decode();
  if (!bytes) return tl::unexpected(bytes.error());
  return InlineBytes(std::move(*bytes));
}

tl::expected<bool, DecodeError> InlineEntity::verify() const {
  auto bytes = decode_cow();
  if (!bytes) return tl::unexpected(bytes.error());
  // The texts are compared exactly, so a stored hash differing only in letter case gives false,
  // not an error.
  return hash::sha256(bytes->bytes()).str() == hash.str();
}

std::ostream& operator<<(std::ostream& os, const InlineEntity& e) { return encoding::debug_record(os, e); }

}  // namespace corvane::core::entities
