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

// The members of a context's JSON object as they come, with every check a
// reader makes: an object; "@base" once, a string; "@version" once, a
// number within 0.1 of 1.1; every other member a term; then both "@base"
// and "@version" present. read() and measure_text() both walk it, so what
// one accepts the other counts. `members` does what is done with each
// member met:
//   base(text)             the base's text (a view valid until the next read)
//   version_refused(v)     the message refusing version `v`
//   term_name(key)         what a term keeps of its name, taken before its
//                          value is read (the key's view ends there)
//   term(name, iri)        a term whose value is a string
//   other_term(src)        a term whose value is not a string: reads it, or
//                          fails the walk
template <class Source, class Members>
Decoded<void> walk_context(Source& src, Members& members) {
  auto kind = src.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind != JsonKind::Object) return tl::unexpected(src.invalid_type(kFlatName));
  if (auto ok = src.begin_object(); !ok) return ok;
  bool have_base = false;
  bool have_version = false;
  while (true) {
    auto key = src.next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    const std::string_view k = **key;
    if (k == "@base") {
      if (have_base) return src.fail(messages::duplicate_field("@base"));
      auto s = src.read_str("a string");
      if (!s) return tl::unexpected(s.error());
      members.base(*s);
      have_base = true;
    } else if (k == "@version") {
      if (have_version) return src.fail(messages::duplicate_field("@version"));
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      if (*n != JsonKind::Number) return tl::unexpected(src.invalid_type("f64"));
      auto v = src.read_float();
      if (!v) return tl::unexpected(v.error());
      if (!(std::fabs(*v - JsonLdVersion::kValue) < 0.1)) return src.fail(members.version_refused(*v));
      have_version = true;
    } else {
      auto name = members.term_name(k);
      auto n = src.peek();
      if (!n) return tl::unexpected(n.error());
      if (*n == JsonKind::String) {
        auto s = src.read_str("a string");
        if (!s) return tl::unexpected(s.error());
        members.term(std::move(name), *s);
      } else if (auto ok = members.other_term(src); !ok) {
        return ok;
      }
    }
  }
  if (!have_base) return src.fail(messages::missing_field("@base"));
  if (!have_version) return src.fail(messages::missing_field("@version"));
  return {};
}

// What read() does with the members: keeps them in `out`.
class ContextKeeper {
 public:
  explicit ContextKeeper(BraidContext& out) : out_(out), terms_(out.terms) {}

  void base(std::string_view text) { out_.base.assign(text); }
  static std::string version_refused(double v) {
    return fmt::format("unsupported JSON-LD version: {} (expected 1.1)", braid::plain_decimal(v));
  }
  static std::string term_name(std::string_view key) { return std::string(key); }
  void term(std::string name, std::string_view iri) { terms_.set(std::move(name), std::string(iri)); }
  // The value is read past; the first such term is reported once the
  // object is known to have its base and version (finish()).
  Decoded<void> other_term(JsonSource& src) {
    auto c = src.capture();
    if (!c) return tl::unexpected(c.error());
    if (!bad_term_) bad_term_ = messages::invalid_type(c->describe(), "a string");
    return {};
  }

  // After a walk that went through: the first term that was not a string.
  Decoded<void> finish(JsonSource& src) {
    if (bad_term_) return src.fail(std::move(*bad_term_));
    return {};
  }

 private:
  BraidContext& out_;
  TermReader terms_;
  std::optional<std::string> bad_term_;
};

// What measure_text() counts as read() goes: the base assigned; each term's
// name and IRI copied at their length and the term pushed; past
// TermReader::kScanned terms, an index of copies of the names, which goes
// once the context is read (finish()). A term given twice is counted as two
// (its reader keeps one).
class ContextTally {
 public:
  explicit ContextTally(HeapTally& heap) : heap_(heap) {}

  void base(std::string_view text) { heap_.add(memory::heap::assigned_text(text.size())); }
  static std::string version_refused(double) { return "unsupported JSON-LD version"; }
  static std::size_t term_name(std::string_view key) { return memory::heap::exact_text(key.size()); }
  void term(std::size_t name, std::string_view iri) {
    heap_.add(name + memory::heap::exact_text(iri.size()));
    if (terms_.size() < TermReader::kScanned) {
      scanned_names_ += name;
    } else {
      if (!indexed_) {
        for (std::size_t i = 0; i < terms_.size(); ++i) index_.insert(heap_);
        heap_.add(scanned_names_);
        index_names_ += scanned_names_;
        indexed_ = true;
      }
      index_.insert(heap_);
      heap_.add(name);
      index_names_ += name;
    }
    terms_.push(heap_);
  }
  // A term that is not a string fails the read once the object ends.
  static Decoded<void> other_term(TextSource& src) { return tl::unexpected(src.invalid_type("a string")); }

  // After a walk that went through: the index goes.
  void finish() { heap_.drop(index_.held() + index_names_); }

 private:
  HeapTally& heap_;
  GrowingList terms_{sizeof(BraidContext::Terms::value_type)};
  GrowingHashTable index_{memory::heap::kHashNode<std::pair<const std::string, std::size_t>>};
  std::size_t scanned_names_ = 0;  // the names of the terms read before the index
  std::size_t index_names_ = 0;    // the index's copies of them
  bool indexed_ = false;
};

}  // namespace

Decoded<BraidContext> Codec<BraidContext>::read(JsonSource& src) {
  BraidContext out;
  ContextKeeper members(out);
  if (auto ok = walk_context(src, members); !ok) return tl::unexpected(std::move(ok.error()));
  if (auto ok = members.finish(src); !ok) return tl::unexpected(std::move(ok.error()));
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

namespace {

// The compact form of a context as it comes: the base, the version's 8
// bytes (any value), the count of terms, and each term's name and IRI.
// decode() and measure() both walk it, so what one reads the other counts.
// `members` does what is done with what is met:
//   text(r)                reads one text (copied out, or a view)
//   base(text)             the base's text
//   reserve(capacity)      the terms' storage reserved ahead of them
//   term(name, iri)        one term
template <class Members>
Decoded<void> walk_compact_context(compact::Reader& r, Members& members) {
  auto base = members.text(r);
  if (!base) return tl::unexpected(base.error());
  members.base(std::move(*base));
  if (auto version = r.f64(); !version) return tl::unexpected(version.error());
  auto count = r.count();
  if (!count) return tl::unexpected(count.error());
  members.reserve(compact::Reader::reserve_for(*count, sizeof(BraidContext::Terms::value_type)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto name = members.text(r);
    if (!name) return tl::unexpected(name.error());
    auto iri = members.text(r);
    if (!iri) return tl::unexpected(iri.error());
    members.term(std::move(*name), std::move(*iri));
  }
  return {};
}

// What decode() does with what it meets: keeps it in `out`.
class CompactKeeper {
 public:
  explicit CompactKeeper(BraidContext& out) : out_(out) {}

  static Decoded<std::string> text(compact::Reader& r) { return r.text(); }
  void base(std::string text) { out_.base = std::move(text); }
  void reserve(std::size_t capacity) { out_.terms.reserve(capacity); }
  void term(std::string name, std::string iri) { out_.terms.emplace_back(std::move(name), std::move(iri)); }

 private:
  BraidContext& out_;
};

// What measure() counts as decode() goes: the base assigned, the terms'
// storage reserved and grown as they are pushed, each term's name and IRI
// assigned.
class CompactTally {
 public:
  explicit CompactTally(HeapTally& heap) : heap_(heap) {}

  static Decoded<std::string_view> text(compact::Reader& r) { return r.text_view(); }
  void base(std::string_view text) { heap_.add(memory::heap::assigned_text(text.size())); }
  void reserve(std::size_t capacity) {
    heap_.add(memory::heap::vector_storage(capacity, kTerm));
    terms_ = GrowingList(kTerm, capacity);
  }
  void term(std::string_view name, std::string_view iri) {
    heap_.add(memory::heap::assigned_text(name.size()) + memory::heap::assigned_text(iri.size()));
    terms_.push(heap_);
  }

 private:
  static constexpr std::size_t kTerm = sizeof(BraidContext::Terms::value_type);
  HeapTally& heap_;
  GrowingList terms_{kTerm};
};

}  // namespace

Decoded<BraidContext> Codec<BraidContext>::decode(compact::Reader& r) {
  BraidContext out;
  CompactKeeper members(out);
  if (auto ok = walk_compact_context(r, members); !ok) return tl::unexpected(std::move(ok.error()));
  return out;
}

Decoded<void> Codec<BraidContext>::measure(compact::Reader& r, HeapTally& heap) {
  CompactTally members(heap);
  return walk_compact_context(r, members);
}

Decoded<void> Codec<BraidContext>::measure_text(TextSource& src, HeapTally& heap) {
  ContextTally members(heap);
  if (auto ok = walk_context(src, members); !ok) return ok;
  members.finish();
  return {};
}

}  // namespace corvane::core::encoding
