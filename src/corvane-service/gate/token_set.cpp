/*
 * Turns the text of a token file into digest entries and looks presented tokens up among them. The
 * file's whole text is read first and then parsed line by line; the first bad line ends the parse,
 * so a caller gets either every entry or an error. A lookup hashes the presented token and
 * compares that hash with the stored digests.
 */
#include "corvane-service/gate/token_set.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "corvane-core/hash/hex.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::service::gate {

namespace {

constexpr std::string_view kPrefix = "sha256:";

// Newline is missing because parse splits on it first; '\r' is here so that lines ending in CRLF
// read the same.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

tl::expected<TokenSet, std::string> TokenSet::parse(std::string_view text) {
  TokenSet out;
  std::size_t line_no = 0;
  // With <=, text "a\n" gets a second pass at pos 2, which sees an empty line and skips it; pos
  // then becomes 3 and the loop ends.
  for (std::size_t pos = 0; pos <= text.size();) {
    ++line_no;
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    std::size_t end = 0;
    while (end < line.size() && !is_blank(line[end])) ++end;
    const std::string_view hash_text = line.substr(0, end);
    const std::string_view rest = trim(line.substr(end));
    if (!hash_text.starts_with(kPrefix)) {
      return tl::unexpected(fmt::format("line {}: expected \"sha256:\" followed by 64 hex digits", line_no));
    }
    const std::string_view hex = hash_text.substr(kPrefix.size());
    auto bytes = core::hash::hex_decode(hex);
    // Both lengths must hold, because the copy below writes into a fixed array of 32 bytes.
    if (hex.size() != 64 || !bytes || bytes->size() != 32) {
      return tl::unexpected(fmt::format("line {}: the digest must be 64 hex digits", line_no));
    }
    Entry e;
    std::copy(bytes->begin(), bytes->end(), e.digest.begin());
    if (!rest.empty()) e.did = std::string(rest);
    out.entries_.push_back(std::move(e));
  }
  return out;
}

tl::expected<TokenSet, std::string> TokenSet::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("cannot read token file {}", path.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(fmt::format("cannot read token file {}", path.string()));
  auto parsed = parse(buf.str());
  if (!parsed) return tl::unexpected(fmt::format("token file {}: {}", path.string(), parsed.error()));
  return parsed;
}

// The pointer refers into entries_, so it must not outlive this set. When a digest is listed
// twice, the earlier line wins.
const TokenSet::Entry* TokenSet::match(std::string_view token) const {
  const Digest presented = core::hash::sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    // Every entry is compared in full; only the pointer kept depends on it.
    const bool equal = CRYPTO_memcmp(e.digest.data(), presented.data(), presented.size()) == 0;
    if (equal && found == nullptr) found = &e;
  }
  return found;
}

}  // namespace corvane::service::gate
