#include "corvane-core/braid/context.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/messages.hpp"
#include "corvane-core/text/utf8.hpp"

namespace corvane::core::braid {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv is safe against concurrent readers; nothing here sets variables.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// A set value that is not valid UTF-8 counts as unset.
std::optional<std::string> lookup_text(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && !text::is_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::string tsmk_base_uri(const EnvLookup& env) {
  auto v = lookup_text(env, kBaseUriVariable);
  return v ? std::move(*v) : std::string(kDefaultBaseUri);
}

std::string tsmk_vocab_uri(const EnvLookup& env) {
  auto v = lookup_text(env, kVocabUriVariable);
  return v ? std::move(*v) : std::string(kDefaultVocabUri);
}

BraidContext BraidContext::with_uris(std::string vocab_uri, std::string base_uri) {
  BraidContext c;
  c.base = std::move(base_uri);
  c.terms.reserve(4);
  c.terms.emplace_back("prov", kProvNamespace);
  c.terms.emplace_back("xsd", kXsdNamespace);
  c.terms.emplace_back("schema", kSchemaNamespace);
  c.terms.emplace_back("tsmk", std::move(vocab_uri));
  return c;
}

BraidContext BraidContext::from_environment(const EnvLookup& env) {
  return with_uris(tsmk_vocab_uri(env), tsmk_base_uri(env));
}

void BraidContext::set_term(std::string prefix, std::string iri) {
  for (auto& [name, value] : terms) {
    if (name == prefix) {
      value = std::move(iri);
      return;
    }
  }
  terms.emplace_back(std::move(prefix), std::move(iri));
}

std::string plain_decimal(double v) {
  if (!std::isfinite(v)) return encoding::messages::float_text(v);
  // Shortest round-trip digits in scientific form, then laid out plainly.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0";
  // The decimal point sits after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace corvane::core::braid

namespace corvane::core::encoding {

using braid::BraidContext;
using braid::JsonLdVersion;

namespace {

template <JsonSink S>
void write_context(S& s, const BraidContext& v) {
  s.begin_object();
  s.member("@base", true);
  s.string(v.base);
  s.member("@version", false);
  s.floating(JsonLdVersion::kValue);
  for (const auto& [name, iri] : v.terms) {
    s.member(name, false);
    s.string(iri);
  }
  s.end_object();
}

}  // namespace

void Codec<BraidContext>::write(JsonTextWriter& w, const T& v) { write_context(w, v); }
void Codec<BraidContext>::write(JsonValueBuilder& b, const T& v) { write_context(b, v); }

namespace {

constexpr std::string_view kFlatName = "struct BraidContextFlat";

// Adds the terms of a context as they are read, as set_term() does: a name
// read again keeps its first place and takes the later IRI. A few terms are
// searched in place; past that an index finds names, so reading n terms
// takes time linear in n.
class TermReader {
 public:
  // Terms searched in place before an index is made.
  static constexpr std::size_t kScanned = 16;

  explicit TermReader(BraidContext::Terms& terms) : terms_(terms) {}

  void set(std::string name, std::string iri) {
    if (terms_.size() < kScanned) {
      for (auto& [n, v] : terms_) {
        if (n == name) {
          v = std::move(iri);
          return;
        }
      }
    } else {
      if (index_.empty()) {
        for (std::size_t i = 0; i < terms_.size(); ++i) index_.try_emplace(terms_[i].first, i);
      }
      auto [it, added] = index_.try_emplace(name, terms_.size());
      if (!added) {
        terms_[it->second].second = std::move(iri);
        return;
      }
    }
    terms_.emplace_back(std::move(name), std::move(iri));
  }

 private:
  BraidContext::Terms& terms_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

Decoded<BraidContext> Codec<BraidContext>::read(JsonSource& src) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != JsonKind::Object) return tl::unexpected(src.invalid_type(kFlatName));
  if (auto ok = src.begin_object(); !ok) return tl::unexpected(ok.error());

  BraidContext out;
  TermReader terms(out.terms);
  bool have_base = false;
  bool have_version = false;
  // The first term value that is not a string, reported once the object is
  // known to have its base and version.
  std::optional<std::string> bad_term;
  while (true) {
    auto key = src.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "@base") {
      if (have_base) return src.fail(messages::duplicate_field("@base"));
      auto s = src.read_str("a string");
      if (!s) return tl::unexpected(s.error());
      out.base.assign(*s);
      have_base = true;
    } else if (k == "@version") {
      if (have_version) return src.fail(messages::duplicate_field("@version"));
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      if (*n != JsonKind::Number) return tl::unexpected(src.invalid_type("f64"));
      auto v = src.read_float();
      if (!v) return tl::unexpected(v.error());
      if (!(std::fabs(*v - JsonLdVersion::kValue) < 0.1)) {
        return src.fail(fmt::format("unsupported JSON-LD version: {} (expected 1.1)", braid::plain_decimal(*v)));
      }
      have_version = true;
    } else {
      std::string name(k);
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      if (*n == JsonKind::String) {
        auto s = src.read_str("a string");
        if (!s) return tl::unexpected(s.error());
        terms.set(std::move(name), std::string(*s));
      } else {
        auto c = src.capture();
        if (!c) return tl::unexpected(c.error());
        if (!bad_term) bad_term = messages::invalid_type(c->describe(), "a string");
      }
    }
  }
  if (!have_base) return src.fail(messages::missing_field("@base"));
  if (!have_version) return src.fail(messages::missing_field("@version"));
  if (bad_term) return src.fail(std::move(*bad_term));
  return out;
}

std::size_t Codec<BraidContext>::size(const T& v) {
  std::size_t n = compact::text_size(v.base) + 8 + compact::varint_size(v.terms.size());
  for (const auto& [name, iri] : v.terms) n += compact::text_size(name) + compact::text_size(iri);
  return n;
}

void Codec<BraidContext>::encode(compact::Writer& w, const T& v) {
  w.text(v.base);
  w.f64(JsonLdVersion::kValue);
  w.varint(v.terms.size());
  for (const auto& [name, iri] : v.terms) {
    w.text(name);
    w.text(iri);
  }
}

Decoded<BraidContext> Codec<BraidContext>::decode(compact::Reader& r) {
  BraidContext out;
  auto base = r.text();
  if (!base) return tl::unexpected(base.error());
  out.base = std::move(*base);
  if (auto version = r.f64(); !version) return tl::unexpected(version.error());
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  out.terms.reserve(compact::Reader::reserve_for(*count, sizeof(BraidContext::Terms::value_type)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = r.text();
    if (!name) return tl::unexpected(name.error());
    auto iri = r.text();
    if (!iri) return tl::unexpected(iri.error());
    out.terms.emplace_back(std::move(*name), std::move(*iri));
  }
  return out;
}

Decoded<void> Codec<BraidContext>::measure(compact::Reader& r, HeapTally& heap) {
  auto base = r.text_view();
  if (!base) return tl::unexpected(base.error());
  heap.add(memory::heap::assigned_text(base->size()));
  if (auto version = r.f64(); !version) return tl::unexpected(version.error());
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  constexpr std::size_t kTerm = sizeof(BraidContext::Terms::value_type);
  const std::size_t reserved = compact::Reader::reserve_for(*count, kTerm);
  heap.add(memory::heap::vector_storage(reserved, kTerm));
  GrowingList terms(kTerm, reserved);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = r.text_view();
    if (!name) return tl::unexpected(name.error());
    auto iri = r.text_view();
    if (!iri) return tl::unexpected(iri.error());
    heap.add(memory::heap::assigned_text(name->size()) + memory::heap::assigned_text(iri->size()));
    terms.push(heap);
  }
  return {};
}

// As read() goes: the base assigned; each term's name and IRI copied at
// their length and the term pushed; past TermReader::kScanned terms, an
// index of copies of the names, which goes once the context is read. A term
// given twice is counted as two (its reader keeps one).
Decoded<void> Codec<BraidContext>::measure_text(TextSource& src, HeapTally& heap) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != JsonKind::Object) return tl::unexpected(src.invalid_type(kFlatName));
  if (auto ok = src.begin_object(); !ok) return ok;
  bool have_base = false;
  bool have_version = false;
  GrowingList terms(sizeof(BraidContext::Terms::value_type));
  GrowingHashTable index(memory::heap::kHashNode<std::pair<const std::string, std::size_t>>);
  std::size_t scanned_names = 0;  // the names of the terms read before the index
  std::size_t index_names = 0;    // the index's copies of them
  bool indexed = false;
  while (true) {
    auto key = src.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "@base") {
      if (have_base) return src.fail(messages::duplicate_field("@base"));
      auto s = src.read_str("a string");
      if (!s) return tl::unexpected(s.error());
      heap.add(memory::heap::assigned_text(s->size()));
      have_base = true;
    } else if (k == "@version") {
      if (have_version) return src.fail(messages::duplicate_field("@version"));
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      if (*n != JsonKind::Number) return tl::unexpected(src.invalid_type("f64"));
      auto v = src.read_float();
      if (!v) return tl::unexpected(v.error());
      if (!(std::fabs(*v - JsonLdVersion::kValue) < 0.1)) return src.fail("unsupported JSON-LD version");
      have_version = true;
    } else {
      const std::size_t name = memory::heap::exact_text(k.size());
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      // A term that is not a string fails the read once the object ends.
      if (*n != JsonKind::String) return tl::unexpected(src.invalid_type("a string"));
      auto s = src.read_str("a string");
      if (!s) return tl::unexpected(s.error());
      heap.add(name + memory::heap::exact_text(s->size()));
      if (terms.size() < TermReader::kScanned) {
        scanned_names += name;
      } else {
        if (!indexed) {
          for (std::size_t i = 0; i < terms.size(); ++i) index.insert(heap);
          heap.add(scanned_names);
          index_names += scanned_names;
          indexed = true;
        }
        index.insert(heap);
        heap.add(name);
        index_names += name;
      }
      terms.push(heap);
    }
  }
  if (!have_base) return src.fail(messages::missing_field("@base"));
  if (!have_version) return src.fail(messages::missing_field("@version"));
  heap.drop(index.held() + index_names);
  return {};
}

}  // namespace corvane::core::encoding
