/*
 * Turns bytes into Base64 text and strict Base64 text back into bytes. Both public encoders run
 * through one shared routine and differ only in the alphabet and in whether padding is added. The
 * decoder looks characters up in a table built at compile time from the standard alphabet, so it
 * refuses '-' and '_', and it returns nothing as soon as the text departs from the canonical form.
 */
#include "corvane-core/hash/base64.hpp"

#include <array>

namespace corvane::core::hash {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  // Unpadded text may come out shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The single byte 0x4D gives n = 0x4D0000, whose top two six-bit groups are 19 and 16, hence
    // "TQ". The low four bits of the second group are zero, as the canonical decoder demands.
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Lies outside 0 to 63, the values of real characters, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kStandard.size(); ++i) t[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text that passed the length check has at least four characters, so the second last
  // exists. In "A===" only two '=' count as padding; the first one is then met as data and
  // refused.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::nullopt;  // also '=' before the end
    acc = (acc << 6) | v;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  if (padding == 2) {
    // Two characters hold 12 bits: one byte and four unused bits.
    if ((acc & 0x0f) != 0) return std::nullopt;
    // "TQ==" leaves acc = 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D. "TR==" leaves 1233, whose
    // low bits are not zero, and has been refused.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three characters hold 18 bits: two bytes and two unused bits.
    if ((acc & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  // Without padding the loop has already emitted every group. Empty text arrives here too and
  // gives an empty vector, not nullopt.
  return out;
}

}  // namespace corvane::core::hash
