#include "corvane-store-oskel/record_text.hpp"

#include <functional>

namespace corvane::store_oskel::record_text {

bool handed_by_length(const TextSource& src, std::string_view read, StringExtent& extent) {
  // A string a source decoded (into its scratch) lies outside the text; one
  // it handed out as it stands ends at its closing quote. One handed out by
  // its length covers bytes of the text that run on past where it starts.
  const std::string_view text = src.text();
  const char* const close = text.data() + src.offset() - 1;  // its closing quote
  const std::less_equal<const char*> le;
  const bool over_text = le(text.data(), read.data()) && le(read.data(), text.data() + text.size());
  if (!over_text || read.data() + read.size() == close) return false;
  extent.open = static_cast<std::size_t>(read.data() - text.data()) - 1;
  extent.length = src.offset() - extent.open;
  return true;
}

Decoded<bool> text_equals(TextSource& src, std::string_view want) {
  auto s = src.read_str("a string");
  if (!s) return tl::unexpected(std::move(s.error()));
  StringExtent extent;
  if (!handed_by_length(src, *s, extent)) return *s == want;
  if (s->size() != want.size()) return false;
  TextSource whole(src.text().substr(extent.open, extent.length));
  auto decoded = whole.read_str("a string");
  return decoded && *decoded == want;
}

Decoded<bool> optional_text_equals(TextSource& src, std::string_view want) {
  auto null = src.take_null();
  if (!null) return tl::unexpected(std::move(null.error()));
  if (*null) return false;
  return text_equals(src, want);
}

}  // namespace corvane::store_oskel::record_text
