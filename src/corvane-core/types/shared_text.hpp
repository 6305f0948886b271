#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::types {

// An immutable text behind a shared count: copies share one allocation and
// the text never changes after creation. Identifiers, content hashes and
// agent identifiers are made of it.
class SharedText {
 public:
  SharedText() : text_(empty_text()) {}
  explicit SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}
  explicit SharedText(const char* text) : SharedText(std::string(text)) {}

  [[nodiscard]] const std::string& str() const noexcept { return *text_; }
  [[nodiscard]] std::string_view view() const noexcept { return *text_; }
  [[nodiscard]] bool empty() const noexcept { return text_->empty(); }
  // How many copies share the text now (a figure that other threads may
  // change as soon as it is read).
  [[nodiscard]] long holders() const noexcept { return text_.use_count(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.str() == b.str(); }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.str() <=> b.str();
  }

 private:
  static const std::shared_ptr<const std::string>& empty_text() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

// Codec of a type that wraps one SharedText: a JSON string, a compact text.
// T must be constructible from std::string and expose str().
template <class T>
struct SharedTextCodec : encoding::WritesJson<SharedTextCodec<T>, T> {
  template <encoding::JsonSink S>
  static void write(S& s, const T& v) {
    s.string(v.str());
  }
  static encoding::Decoded<T> read(encoding::JsonSource& src) {
    auto s = src.read_str("a string");
    if (!s) return tl::unexpected(s.error());
    return T(std::string(*s));
  }
  static std::size_t size(const T& v) { return encoding::compact::text_size(v.str()); }
  static void encode(encoding::compact::Writer& w, const T& v) { w.text(v.str()); }
  static encoding::Decoded<T> decode(encoding::compact::Reader& r) {
    auto s = r.text();
    if (!s) return tl::unexpected(s.error());
    return T(std::move(*s));
  }
  // The shared block made for the text (its counts beside the string) and
  // the text it took over: assigned from the compact bytes, copied at its
  // length from JSON text.
  static encoding::Decoded<void> measure(encoding::compact::Reader& r, encoding::HeapTally& heap) {
    auto s = r.text_view();
    if (!s) return tl::unexpected(std::move(s.error()));
    heap.add(memory::heap::kSharedBlock<std::string> + memory::heap::assigned_text(s->size()));
    return {};
  }
  static encoding::Decoded<void> measure_text(encoding::TextSource& src, encoding::HeapTally& heap) {
    auto s = src.read_str("a string");
    if (!s) return tl::unexpected(std::move(s.error()));
    heap.add(memory::heap::kSharedBlock<std::string> + memory::heap::exact_text(s->size()));
    return {};
  }
};

}  // namespace corvane::core::types
