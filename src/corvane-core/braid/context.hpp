#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-core/encoding/codec.hpp"

namespace corvane::core::braid {

// The JSON-LD version of a context. It holds nothing: a context is always
// JSON-LD 1.1, written as the number 1.1; the reader accepts numbers close
// to it (see Codec<BraidContext>).
struct JsonLdVersion {
  static constexpr double kValue = 1.1;
  friend bool operator==(const JsonLdVersion&, const JsonLdVersion&) = default;
};

// The base and vocabulary IRIs used when a deployment sets none.
inline constexpr std::string_view kDefaultBaseUri = "https://tessmark.example/";
inline constexpr std::string_view kDefaultVocabUri = "https://tessmark.example/vocab#";

// Maps an environment variable's name to its value, or to nothing when it is
// unset. Tests hand in a table instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read at each call.
[[nodiscard]] EnvLookup process_environment();

inline constexpr std::string_view kBaseUriVariable = "TSMK_BASE_URI";
inline constexpr std::string_view kVocabUriVariable = "TSMK_VOCAB_URI";

// The IRIs from the environment: a set variable is used unchanged, even when
// empty; an unset one (or one that is not valid UTF-8) gives the default.
[[nodiscard]] std::string tsmk_base_uri(const EnvLookup& env = process_environment());
[[nodiscard]] std::string tsmk_vocab_uri(const EnvLookup& env = process_environment());

// The JSON-LD context every braid carries ("@context"): a base IRI, the
// version, and prefix -> IRI terms kept in the order they were added or read.
struct BraidContext {
  using Terms = std::vector<std::pair<std::string, std::string>>;

  std::string base;
  JsonLdVersion version;
  Terms terms;

  // The standard context: `base`, and the terms prov, xsd, schema and tsmk,
  // the last mapped to `vocab_uri`.
  [[nodiscard]] static BraidContext with_uris(std::string vocab_uri, std::string base_uri);

  // The standard context over the IRIs the environment holds now; read anew
  // at every call.
  [[nodiscard]] static BraidContext from_environment(const EnvLookup& env = process_environment());

  // Adds a term, or replaces the IRI of a term already present in place.
  void set_term(std::string prefix, std::string iri);

  friend bool operator==(const BraidContext&, const BraidContext&) = default;
};

inline constexpr std::string_view kProvNamespace = "http://www.w3.org/ns/prov#";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kSchemaNamespace = "http://schema.org/";

// The version's text in a refusal: the shortest plain decimal that reads
// back to `v` (no exponent, no fraction when whole: 1.0 -> "1").
[[nodiscard]] std::string plain_decimal(double v);

}  // namespace corvane::core::braid

// JSON: one flat object, "@base", "@version" and then one member per term.
// Compact: the base text, the 8 bytes of 1.1, then the terms as a map in term
// order. The compact reader takes any version bytes.
template <>
struct corvane::core::encoding::Codec<corvane::core::braid::BraidContext>
    : WritesJson<Codec<corvane::core::braid::BraidContext>, corvane::core::braid::BraidContext> {
  using T = corvane::core::braid::BraidContext;
  static void write(JsonTextWriter& w, const T& v);
  static void write(JsonValueBuilder& b, const T& v);
  static Decoded<T> read(JsonSource& src);
  static std::size_t size(const T& v);
  static void encode(compact::Writer& w, const T& v);
  static Decoded<T> decode(compact::Reader& r);
  // What decode() and read() hold (codec.hpp's measure and measure_text).
  static Decoded<void> measure(compact::Reader& r, HeapTally& heap);
  static Decoded<void> measure_text(TextSource& src, HeapTally& heap);
};
