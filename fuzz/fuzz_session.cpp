// Feeds arbitrary bytes to the session readers, as JSON text and as the
// compact shape. Whatever reads must write and read back to the same
// session, and must analyse and compress without fault (cycles, repeated
// identifiers and dangling parents included); whatever fails must fail with
// an error value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <cstdlib>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

#include "corvane-compression/compression_engine.hpp"
#include "corvane-core/encoding/api.hpp"

namespace {

using corvane::compression::CompressionEngine;
using corvane::compression::Session;
using namespace corvane::core::encoding;

void require(bool ok) {
  if (!ok) std::abort();
}

const CompressionEngine& engine() {
  static const CompressionEngine e =
      CompressionEngine(std::make_shared<const corvane::factory::BraidFactory>(corvane::core::agents::Did("did:fuzz")))
          .with_source("fuzz");
  return e;
}

bool metadata_empty(const Session& s) {
  if (!s.metadata.empty()) return false;
  for (const auto& v : s.vertices) {
    if (!v.metadata.empty()) return false;
  }
  return true;
}

void exercise(const Session& s) {
  // The measures finish on any graph.
  (void)s.max_depth();
  (void)s.branch_count();
  auto result = engine().compress(s, corvane::core::memory::unlimited());
  if (!result) return;
  // A result is always writable, and its JSON text reads back.
  const std::string text = to_json_text(*result);
  auto again = from_json_text<corvane::compression::CompressionResult>(text);
  require(again.has_value());
  const auto bytes = to_compact(*result);
  require(bytes.size() == compact_size(*result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto s = from_json_text<Session>(text)) {
    // JSON holds no NaN, so equality is exact.
    const std::string written = to_json_text(*s);
    auto from_text = from_json_text<Session>(written);
    require(from_text && *from_text == *s);
    auto from_value = from_json_value<Session>(to_json_value(*s));
    require(from_value && *from_value == *s);
    if (metadata_empty(*s)) {
      auto from_bytes = from_compact<Session>(to_compact(*s));
      require(from_bytes && *from_bytes == *s);
    }
    exercise(*s);
  } else {
    require(s.error().position().has_value() && !s.error().message().empty());
  }

  if (auto s = from_compact<Session>(std::span(data, size))) {
    // A float read from bytes may be NaN, and integers may come in longer
    // forms than the writer's, so compare what is written on a second pass.
    const auto bytes = to_compact(*s);
    require(bytes.size() == compact_size(*s));
    auto again = from_compact<Session>(bytes);
    require(again && to_compact(*again) == bytes);
    exercise(*s);
  } else {
    require(!s.error().message().empty());
  }
  return 0;
}
