// Speed of the record encodings on a typical record of thirteen fields:
// - reading it straight from JSON text into its struct, beside parsing the
//   same text into a JSON value with nlohmann alone (target: at least 1.5x
//   faster);
// - compact encode and decode, in bytes per second (target: 500 MB/s each);
// - counting what decoding would hold before a frame is decoded, on the same
//   record and on a frame of empty braid ids, the densest frame there is
//   (target: at least 500 MB/s, and several times faster than decoding).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-core/types/braid_id.hpp"

namespace bench {

// Part of a sample record that is encoded as JSON text and as compact bytes. The specialisations
// of Record and UnitEnum below tell the encoders how to walk these plain types, and sample() fills
// one Item. Each benchmark prepares its input before the loop and reports bytes per second from
// the encoded length, so rates over the same encoding compare directly.
struct Origin {
  std::string service;
  std::string host;
  std::uint16_t port = 0;
};

enum class Kind : std::uint8_t { Data, Code, Model, Dataset };

// Mixes strings, integers of two widths, a flag, optionals, a list, an enum and a nested record,
// so one pass goes through many kinds of field.
struct Item {
  std::string id;
  std::string content_hash;
  std::string mime_type;
  std::uint64_t size = 0;
  std::uint64_t generated_at = 0;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  Origin origin;
  Kind kind = Kind::Data;
  std::uint32_t version = 0;
  // The trailing underscore is needed because public is a keyword; the encoded key has none.
  bool public_ = false;
  std::optional<std::uint64_t> parent_size;
  std::string attributed_to;
};

}  // namespace bench

namespace corvane::core::encoding {

template <>
struct Record<bench::Origin> {
  static constexpr std::string_view name = "Origin";
  static constexpr auto fields = std::make_tuple(field("service", &bench::Origin::service),
                                                 field("host", &bench::Origin::host),
                                                 field("port", &bench::Origin::port));
};

template <>
struct UnitEnum<bench::Kind> {
  static constexpr std::string_view name = "Kind";
  // Names are tied to enumerators by position alone: Kind::Dataset has the value 3 and takes
  // names[3]. A new enumerator needs its name at the same index, and the array size raised.
  static constexpr std::array<std::string_view, 4> names = {"Data", "Code", "Model", "Dataset"};
};

template <>
struct Record<bench::Item> {
  static constexpr std::string_view name = "Item";
  // Keys are given apart from the members, so renaming a member leaves the text as it is, while
  // changing a key changes it. Three differ in more than punctuation: content_hash is "data_hash",
  // attributed_to is "was_attributed_to" and id is "@id".
  static constexpr auto fields = std::make_tuple(
      field("@id", &bench::Item::id), field("data_hash", &bench::Item::content_hash),
      field("mime_type", &bench::Item::mime_type), field("size", &bench::Item::size),
      field("generated_at", &bench::Item::generated_at), field("description", &bench::Item::description),
      field("tags", &bench::Item::tags).with_default(), field("origin", &bench::Item::origin),
      field("kind", &bench::Item::kind), field("version", &bench::Item::version),
      field("public", &bench::Item::public_), field("parent_size", &bench::Item::parent_size),
      field("was_attributed_to", &bench::Item::attributed_to));
};

}  // namespace corvane::core::encoding

namespace {

using namespace corvane::core::encoding;

bench::Item sample() {
  bench::Item item;
  const std::string hash = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  item.id = "urn:braid:" + hash;
  item.content_hash = hash;
  item.mime_type = "application/json";
  item.size = 48213;
  // Above 2^53 (about 9.007e15), so a double could not hold this value exactly; it has to go
  // through as a 64-bit integer.
  item.generated_at = 1765700000123456789ULL;
  item.description = "Quarterly summary of the attribution run, with notes on sources";
  item.tags = {"report", "quarterly", "attribution", "v2"};
  // Filled in declaration order: service, host, port. Reordering the two strings in Origin would
  // swap them here without a compile error.
  item.origin = {"corvane", "node-7.cluster.local", 9471};
  item.kind = bench::Kind::Dataset;
  item.version = 3;
  item.public_ = true;
  // Left empty while description is set, so the record covers both states of an optional.
  item.parent_size = std::nullopt;
  item.attributed_to = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  return item;
}

void BM_ReadRecordFromText(benchmark::State& state) {
  const std::string text = to_json_text(sample());
  for (auto _ : state) {
    auto item = from_json_text<bench::Item>(text);
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecordFromText);

// Parses the same text as BM_ReadRecordFromText but stops at a generic JSON value, with no struct
// filled. Both divide by the same length, so the ratio of their rates is the ratio of their times.
void BM_NlohmannParseOnly(benchmark::State& state) {
  const std::string text = to_json_text(sample());
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseOnly);

void BM_WriteRecordAsText(benchmark::State& state) {
  const bench::Item item = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_text(out, item);
    benchmark::DoNotOptimize(out.data());
  }
  // out was cleared at the start of each pass, so its size is that of one record.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteRecordAsText);

void BM_CompactEncode(benchmark::State& state) {
  const bench::Item item = sample();
  // Kept outside the loop because the encoded bytes are destroyed at the end of each pass, before
  // the rate is worked out. Unlike the text writer above, which reuses its string, each pass here
  // gets a new buffer.
  std::size_t n = 0;
  for (auto _ : state) {
    auto bytes = to_compact(item);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CompactEncode);

void BM_CompactDecode(benchmark::State& state) {
  const auto bytes = to_compact(sample());
  for (auto _ : state) {
    auto item = from_compact<bench::Item>(bytes);
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CompactDecode);

// Runs on the same frame as BM_CompactDecode, so the two rates show directly how much cheaper
// counting is than decoding.
void BM_CompactFootprint(benchmark::State& state) {
  const auto bytes = to_compact(sample());
  for (auto _ : state) {
    auto n = decoded_footprint<bench::Item>(bytes);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CompactFootprint);

// A frame of about a million empty braid ids (1 MiB).
compact::Bytes empty_ids() {
  // 1 << 20 is 1,048,576 ids. Each takes about one byte in the frame but a whole BraidId object in
  // the decoded vector, so a small input expands many times over.
  return to_compact(std::vector<corvane::core::types::BraidId>(1 << 20, corvane::core::types::BraidId(std::string())));
}

// With about one byte per id, the rate is really a cost per element: 500 MB/s leaves about 2 ns
// for each id.
void BM_EmptyIdsFootprint(benchmark::State& state) {
  const auto bytes = empty_ids();
  for (auto _ : state) {
    auto n = decoded_footprint<std::vector<corvane::core::types::BraidId>>(bytes);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EmptyIdsFootprint);

// The decoded vector lives inside the loop body, so the time covers building a million ids and
// also destroying them.
void BM_EmptyIdsDecode(benchmark::State& state) {
  const auto bytes = empty_ids();
  for (auto _ : state) {
    auto ids = from_compact<std::vector<corvane::core::types::BraidId>>(bytes);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EmptyIdsDecode);

}  // namespace

BENCHMARK_MAIN();
