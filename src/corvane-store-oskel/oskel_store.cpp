#include "corvane-store-oskel/oskel_store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-core/encoding/enum.hpp"
#include "corvane-core/memory/allocation.hpp"
#include "corvane-core/memory/sub_allowance.hpp"
#include "corvane-core/trace/span.hpp"
#include "corvane-core/trace/span_stack.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/record_probe.hpp"
#include "corvane-store-oskel/record_terms.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "corvane-store/bounded_selection.hpp"
#include "corvane-store/filter.hpp"
#include "oskel/db/database.hpp"
#include "oskel/db/database_file.hpp"

namespace corvane::store_oskel {

namespace {

using core::braid::Braid;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view kTarget = "corvane_store_oskel::store";
// The page a query answers when the filter sets no limit.
constexpr std::uint64_t kDefaultLimit = 100;

core::trace::Span span(std::string_view name, std::vector<core::trace::Field> fields = {}) {
  return core::trace::Span::open(core::trace::Level::info, kTarget, name, std::move(fields));
}

// Type("text"): how identifiers and hashes are recorded in spans. Every read
// opens a span, so the usual text (printable ASCII that needs no escape) is
// put together directly; anything else goes through the formatter.
std::string debug_of(std::string_view type, std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return fmt::format("{}({:?})", type, text);
  }
  std::string out;
  out.reserve(type.size() + text.size() + 4);
  out.append(type).append("(\"").append(text).append("\")");
  return out;
}

StoreError internal(std::string text) { return {StoreError::Kind::Internal, std::move(text)}; }

template <class E>
StoreError converted(const E& e) {
  return OskelError::from(e).to_store_error();
}

// Text as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t c = bytes[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = len == 0 ? 0 : 1;  // bytes of the sequence that are valid so far
    while (good > 0 && good < len && i + good < n) {
      const std::uint8_t b = bytes[i + good];
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len > 0 && good == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

void warn_undecodable(Bytes key, const OskelError& e) {
  spdlog::warn("Skipping braid record {} that cannot be decoded: {}", lossy_utf8(key), e.to_string());
}

std::string_view text_of(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

OskelError undecodable(const core::encoding::DecodeError& e) {
  return OskelError{OskelError::Kind::Serialization, e.to_string()};
}

// One index key at a time (tables.hpp's forms), built in one buffer reused
// for every row of a write, so that a write holds one key whatever the
// number of its rows. Each growth of the buffer is taken from the write's
// allowance before it is made; all of it is given back with the buffer.
class KeyBuffer {
 public:
  explicit KeyBuffer(core::memory::Allowance& allowance) : taken_(allowance) {}

  // `prefix` ":" `id`, valid until the next call; none when the growth it
  // needs is refused.
  [[nodiscard]] std::optional<Bytes> key(std::string_view prefix, std::string_view id) {
    const std::size_t length = prefix.size() + 1 + id.size();
    if (length > bytes_.capacity()) {
      const std::size_t old = core::memory::storage_bytes(bytes_);
      if (!taken_.take(core::memory::heap::vector_storage(length, 1))) return std::nullopt;
      std::vector<std::uint8_t>().swap(bytes_);
      bytes_.reserve(length);
      taken_.give_back(old);
    }
    bytes_.clear();
    bytes_.insert(bytes_.end(), prefix.begin(), prefix.end());
    bytes_.push_back(':');
    bytes_.insert(bytes_.end(), id.begin(), id.end());
    return Bytes(bytes_);
  }
 private:
  core::memory::Taken taken_;  // declared first: gives back after the buffer is gone
  std::vector<std::uint8_t> bytes_;
};

StoreError index_error(OskelError::Kind kind, const oskel::StorageError& e) {
  return OskelError{kind, e.to_string()}.to_store_error();
}

// Writes the index rows of a braid, in the order of the tables: its
// by-hash row, its agent row, its time row, one row per tag in list order.
// A table that cannot be opened is a Read error, a failed insert a Write
// error; a refused growth of the key buffer is budget_spent.
StoreResult<void> update_indexes(oskel::WriteTransaction& txn, const Braid& b, KeyBuffer& keys) {
  const Bytes id = bytes_of(b.id.view());
  {
    auto by_hash = txn.open_multimap_table(kByHash);
    if (!by_hash) return tl::unexpected(converted(by_hash.error()));
    if (auto r = by_hash->insert(bytes_of(b.data_hash.view()), id); !r) {
      return tl::unexpected(index_error(OskelError::Kind::Write, r.error()));
    }
  }
  // One table at a time, each row's key built as it is inserted.
  auto rows = [&](const oskel::TableDefinition<Bytes, Bytes>& def, auto&& for_each_prefix) -> StoreResult<void> {
    auto table = txn.open_table(def);
    if (!table) return tl::unexpected(converted(table.error()));
    std::optional<StoreError> failed;
    for_each_prefix([&](std::string_view prefix) {
      if (failed) return;
      auto key = keys.key(prefix, b.id.view());
      if (!key) {
        failed = StoreError::budget_spent();
      } else if (auto r = table->insert(*key, id); !r) {
        failed = index_error(OskelError::Kind::Write, r.error());
      }
    });
    if (failed) return tl::unexpected(std::move(*failed));
    return {};
  };
  if (auto r = rows(kByAgent, [&](auto&& row) { row(b.was_attributed_to.view()); }); !r) return r;
  if (auto r = rows(kByTime, [&](auto&& row) {
        char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
        const auto end = std::to_chars(digits, digits + sizeof digits, b.generated_at_time.nanos).ptr;
        row(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      });
      !r) {
    return r;
  }
  return rows(kByTag, [&](auto&& row) {
    for (const auto& tag : b.metadata.tags) row(tag.view());
  });
}

// Removes the index rows of the braid whose record is `record`, stored
// under `id`, from what the record says of them (record_terms.hpp): its
// by-hash row, its agent and time rows, a row per tag, each removed as its
// text is read. No key is built: each row is found by comparing its stored
// key with the text read in pieces from the record (index_key_order), so a
// removal holds nothing but a bounded scratch, however long a tag or an
// agent. The four tables are opened first, in their order (a Read error
// for one that cannot be); a failed removal is a Delete error, an absent
// row none. A record whose texts cannot be read answers the error get
// would.
StoreResult<void> remove_indexes(oskel::WriteTransaction& txn, std::string_view id, std::string_view record) {
  auto by_hash = txn.open_multimap_table(kByHash);
  if (!by_hash) return tl::unexpected(converted(by_hash.error()));
  auto by_agent = txn.open_table(kByAgent);
  if (!by_agent) return tl::unexpected(converted(by_agent.error()));
  auto by_time = txn.open_table(kByTime);
  if (!by_time) return tl::unexpected(converted(by_time.error()));
  auto by_tag = txn.open_table(kByTag);
  if (!by_tag) return tl::unexpected(converted(by_tag.error()));
  std::optional<StoreError> failed;
  const auto remove_row = [&](IndexText which, const record_text::TextPieces& text) -> bool {
    if (which == IndexText::DataHash) {
      const auto hash_key = [&](Bytes stored) { return text.order(text_of(stored)); };
      if (auto r = by_hash->remove_probed(hash_key, bytes_of(id)); !r) {
        failed = index_error(OskelError::Kind::Delete, r.error());
      }
      return !failed;
    }
    auto& table = which == IndexText::Agent ? *by_agent : which == IndexText::Time ? *by_time : *by_tag;
    const auto row_key = [&](Bytes stored) { return index_key_order(text, id, stored); };
    if (auto r = table.remove_probed(row_key); !r) failed = index_error(OskelError::Kind::Delete, r.error());
    return !failed;
  };
  auto walked = visit_index_texts(record, remove_row);
  if (!walked) return tl::unexpected(undecodable(walked.error()).to_store_error());
  if (!*walked) return tl::unexpected(std::move(*failed));
  return {};
}

// What a change finds of the record stored under the identifier it changes,
// without decoding the braid: whether its text counts as a braid's
// (core::braid::decoded_footprint, with a bounded scratch; otherwise the
// decoding error get would answer for it, and no condition may test it),
// and its access terms read for the condition's reader (none without a
// condition).
tl::expected<store::AccessTerms, OskelError> stored_terms(std::string_view record,
                                                          const store::BraidCondition* condition) {
  if (auto counted = core::braid::decoded_footprint(record); !counted) {
    return tl::unexpected(undecodable(counted.error()));
  }
  if (condition == nullptr) return store::AccessTerms{};
  auto terms = probe_access_terms(record, condition->reader_or_null());
  if (!terms) return tl::unexpected(undecodable(terms.error()));
  return *terms;
}

// What decoding a record holds at its peak, the braid it gives included
// (core::braid::decoded_footprint), found from its text with a bounded
// scratch. A record whose text does not count does not decode: its error.
tl::expected<std::size_t, OskelError> decoding_footprint(Bytes record) {
  auto counted = core::braid::decoded_footprint(text_of(record));
  if (!counted) return tl::unexpected(undecodable(counted.error()));
  return *counted;
}

// Decodes one record whose decoding holds `peak` at most: `peak` is taken
// first, and once the braid is made what is taken is settled to what the
// braid holds (core::braid::footprint), which stays taken with the braid. A
// refused take answers budget_spent; a record that does not decode gives
// back what it took and answers its error inside.
using Decoding = tl::expected<Braid, OskelError>;
StoreResult<Decoding> decode_counted(Bytes record, std::size_t peak, core::memory::Taken& taken) {
  if (!taken.take(peak)) return tl::unexpected(StoreError::budget_spent());
  Decoding braid = deserialize_braid(record);
  if (!braid) {
    taken.give_back(peak);
    return StoreResult<Decoding>(tl::in_place, std::move(braid));
  }
  const std::size_t holds = core::braid::footprint(*braid, core::braid::Texts::Owned);
  if (!taken.settle(peak, holds)) {
    taken.give_back(peak);
    return tl::unexpected(StoreError::budget_spent());
  }
  return StoreResult<Decoding>(tl::in_place, std::move(braid));
}

// The same, counting the record first.
StoreResult<Decoding> decode_record(Bytes record, core::memory::Taken& taken) {
  auto peak = decoding_footprint(record);
  if (!peak) return StoreResult<Decoding>(tl::in_place, tl::unexpected(std::move(peak.error())));
  return decode_counted(record, *peak, taken);
}

// Calls read(braids) with "braids" open in a snapshot of its own.
template <class Read>
auto with_braids(const oskel::db::Database& db, Read&& read)
    -> decltype(read(std::declval<oskel::ReadOnlyTable<Bytes, Bytes>&>())) {
  auto txn = db.begin_read();
  if (!txn) return tl::unexpected(internal(txn.error().to_string()));
  auto braids = txn->open_table(kBraids);
  if (!braids) return tl::unexpected(converted(braids.error()));
  return read(*braids);
}

// Calls visit(key, record) for every stored record, in identifier order;
// the bytes are valid during the call only. The first error visit answers
// ends the walk.
template <class Table, class Visit>
StoreResult<void> for_each_record(Table& braids, Visit&& visit) {
  auto range = braids.range_all();
  if (!range) return tl::unexpected(internal(range.error().to_string()));
  while (auto item = range->next()) {
    if (!*item) return tl::unexpected(internal(item->error().to_string()));
    if (auto r = visit((*item)->first.bytes(), (*item)->second.bytes()); !r) return r;
  }
  return {};
}

// A stored record the criteria keep: what the probe found, and what
// decoding it holds at its peak. A record is probed with a bounded scratch
// (record_probe.hpp), and only one that matches is counted whole, which
// leaves out a record that does not decode; neither decodes the braid, so a
// record left out costs the scan nothing it keeps. Records that cannot be
// read are left out with a warning.
struct Match {
  ProbedRecord probed;
  std::size_t decoding = 0;
};
std::optional<Match> match(Bytes key, Bytes record, const RecordCriteria& criteria) {
  auto probed = probe_record(text_of(record), criteria);
  if (!probed) {
    warn_undecodable(key, undecodable(probed.error()));
    return std::nullopt;
  }
  if (!probed->matches) return std::nullopt;
  auto decoding = decoding_footprint(record);
  if (!decoding) {
    warn_undecodable(key, decoding.error());
    return std::nullopt;
  }
  return Match{*probed, *decoding};
}

// The braid stored under `id` in a snapshot of its own, decoded under
// `taken` as decode_record() does; what it holds stays taken.
StoreResult<std::optional<Braid>> read_braid(const oskel::db::Database& db, const core::types::BraidId& id,
                                             core::memory::Taken& taken) {
  return with_braids(db, [&](auto& braids) -> StoreResult<std::optional<Braid>> {
    auto found = braids.get(bytes_of(id.view()));
    if (!found) return tl::unexpected(internal(found.error().to_string()));
    if (!*found) return std::optional<Braid>();
    auto braid = decode_record((*found)->bytes(), taken);
    if (!braid) return tl::unexpected(std::move(braid.error()));
    if (!*braid) return tl::unexpected(braid->error().to_store_error());
    return std::optional<Braid>(std::move(**braid));
  });
}

}  // namespace

tl::expected<std::shared_ptr<OskelStore>, OskelError> OskelStore::open(const OskelConfig& config) {
  const auto s = span("open", {{"path", config.path}});
  const core::trace::Entered entered(s);
  spdlog::debug("Opening oskel database at {}", config.path);
  const std::filesystem::path path(config.path);
  // Each directory made is synced into its parent, so a power cut cannot
  // lose it with the braids acknowledged in it.
  if (auto made = oskel::db::create_directories(path.parent_path()); !made) {
    return tl::unexpected(OskelError{OskelError::Kind::DatabaseOpen, "Failed to create database directory: " +
                                                                          path.parent_path().string() + ": " +
                                                                          made.error().to_string()});
  }
  oskel::db::Builder settings;
  if (config.read_cache_bytes) settings.read_cache_size_bytes = *config.read_cache_bytes;
  if (config.write_buffer_bytes) settings.write_cache_size_bytes = *config.write_buffer_bytes;
  settings.mapped_size_bytes = config.mapped_bytes;
  auto created = settings.create(path);
  if (!created) return tl::unexpected(OskelError::from(created.error()));
  auto db = std::make_shared<oskel::db::Database>(std::move(*created));
  {
    auto txn = db->begin_write();
    if (!txn) return tl::unexpected(OskelError::from(txn.error()));
    auto open_plain = [&](const oskel::TableDefinition<Bytes, Bytes>& def) -> tl::expected<void, OskelError> {
      auto t = txn->open_table(def);
      if (!t) return tl::unexpected(OskelError::from(t.error()));
      return {};
    };
    if (auto r = open_plain(kBraids); !r) return tl::unexpected(r.error());
    if (auto t = txn->open_multimap_table(kByHash); !t) return tl::unexpected(OskelError::from(t.error()));
    for (const auto* def : {&kByAgent, &kByTime, &kByTag, &kActivities}) {
      if (auto r = open_plain(*def); !r) return tl::unexpected(r.error());
    }
    if (auto committed = std::move(*txn).commit(); !committed) {
      return tl::unexpected(OskelError::from(committed.error()));
    }
  }
  spdlog::debug("oskel database opened successfully");
  return std::make_shared<OskelStore>(std::move(db));
}

StoreResult<void> OskelStore::put(const Braid& braid, core::memory::Allowance& allowance) {
  const auto s = span("put", {{"braid_id", braid.id.str()}});
  const core::trace::Entered entered(s);
  auto stored = put_where(braid, nullptr, allowance);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  return {};
}

StoreResult<std::optional<store::AccessTerms>> OskelStore::put_if_replaceable(
    const Braid& braid, const store::BraidCondition& may_replace, core::memory::Allowance& allowance) {
  const auto s = span("put", {{"braid_id", braid.id.str()}});
  const core::trace::Entered entered(s);
  return put_where(braid, &may_replace, allowance);
}

StoreResult<std::optional<store::AccessTerms>> OskelStore::put_where(const Braid& braid,
                                                                     const store::BraidCondition* may_replace,
                                                                     core::memory::Allowance& allowance) {
  // What the write holds while it runs (the record's text in `text`, one
  // index key at a time in `keys`) is given back when it returns. A stored
  // braid it replaces is neither copied nor decoded: the engine lends its
  // record while its terms are tested and its index rows removed.
  core::memory::SubAllowance text(allowance);
  KeyBuffer keys(allowance);
  const std::optional<std::string> record = serialize_braid(braid, text);
  if (!record) return tl::unexpected(StoreError::budget_spent());
  // The stored braid is read, tested and replaced in one write transaction:
  // no other write comes between the test and the change.
  auto txn = db_->begin_write();
  if (!txn) return tl::unexpected(converted(txn.error()));
  {
    auto braids = txn->open_table(kBraids);
    if (!braids) return tl::unexpected(converted(braids.error()));
    const Bytes key = bytes_of(braid.id.view());
    {
      auto old = braids->get(key);
      if (!old) return tl::unexpected(internal(old.error().to_string()));
      if (*old) {
        const std::string_view stored = text_of((*old)->bytes());
        auto terms = stored_terms(stored, may_replace);
        if (!terms) {
          // A record that does not read as a braid cannot be tested: a
          // conditional store keeps it and answers the error get answers;
          // put overwrites it, with a warning.
          if (may_replace) return tl::unexpected(terms.error().to_store_error());
          warn_undecodable(key, terms.error());
        } else if (may_replace && !may_replace->accepts(*terms)) {
          // Refused: the transaction is dropped unchanged.
          return std::optional<store::AccessTerms>(*terms);
        } else if (auto r = remove_indexes(*txn, braid.id.view(), stored); !r) {
          // The replaced braid's index rows go first, so none of them
          // outlives it.
          return tl::unexpected(std::move(r.error()));
        }
      }
    }
    if (auto r = braids->insert(key, bytes_of(*record)); !r) return tl::unexpected(internal(r.error().to_string()));
    if (auto r = update_indexes(*txn, braid, keys); !r) return tl::unexpected(std::move(r.error()));
  }
  if (auto committed = std::move(*txn).commit(); !committed) return tl::unexpected(converted(committed.error()));
  spdlog::debug("Stored braid {}", braid.id.str());
  return std::optional<store::AccessTerms>();
}

StoreResult<std::optional<Braid>> OskelStore::get(const core::types::BraidId& id, core::memory::Allowance& allowance) {
  const auto s = span("get", {{"id", debug_of("BraidId", id.view())}});
  const core::trace::Entered entered(s);
  core::memory::Taken taken(allowance);
  auto braid = read_braid(*db_, id, taken);
  if (braid) taken.keep();
  return braid;
}

StoreResult<std::optional<Braid>> OskelStore::get_by_hash(const core::types::ContentHash& hash,
                                                          core::memory::Allowance& allowance) {
  const auto s = span("get_by_hash", {{"hash", debug_of("ContentHash", hash.view())}});
  const core::trace::Entered entered(s);
  std::string first;
  {
    auto txn = db_->begin_read();
    if (!txn) return tl::unexpected(internal(txn.error().to_string()));
    auto by_hash = txn->open_multimap_table(kByHash);
    if (!by_hash) return tl::unexpected(converted(by_hash.error()));
    auto values = by_hash->get(bytes_of(hash.view()));
    if (!values) return tl::unexpected(internal(values.error().to_string()));
    auto value = values->next();
    if (!value) return std::optional<Braid>();
    if (!*value) return tl::unexpected(internal(value->error().to_string()));
    first = lossy_utf8((*value)->bytes());
  }
  // The identifier is held while its braid is read.
  const core::types::BraidId id(std::move(first));
  core::memory::Taken held(allowance);
  if (!held.take(core::braid::footprint(id, core::braid::Texts::Owned))) {
    return tl::unexpected(StoreError::budget_spent());
  }
  return get(id, allowance);
}

StoreResult<std::vector<Braid>> OskelStore::get_all_by_hash(const core::types::ContentHash& hash,
                                                            core::memory::Allowance& allowance) {
  const auto s = span("get_all_by_hash", {{"hash", debug_of("ContentHash", hash.view())}});
  const core::trace::Entered entered(s);
  core::memory::Taken taken(allowance);
  std::vector<std::string> ids;
  std::size_t ids_held = 0;  // the identifiers' texts, given back with them
  {
    auto txn = db_->begin_read();
    if (!txn) return tl::unexpected(internal(txn.error().to_string()));
    auto by_hash = txn->open_multimap_table(kByHash);
    if (!by_hash) return tl::unexpected(converted(by_hash.error()));
    auto values = by_hash->get(bytes_of(hash.view()));
    if (!values) return tl::unexpected(internal(values.error().to_string()));
    while (auto value = values->next()) {
      if (!*value) return tl::unexpected(internal(value->error().to_string()));
      std::string id = lossy_utf8((*value)->bytes());
      const std::size_t text = core::braid::footprint(id, core::braid::Texts::Owned);
      if (!core::memory::room_for_one(ids, taken) || !taken.take(text)) return tl::unexpected(StoreError::budget_spent());
      ids_held += text;
      ids.push_back(std::move(id));
    }
  }
  std::vector<Braid> out;
  for (auto& id : ids) {
    auto braid = read_braid(*db_, core::types::BraidId(std::move(id)), taken);
    if (!braid) return tl::unexpected(std::move(braid.error()));
    if (!*braid) continue;
    if (!core::memory::room_for_one(out, taken)) return tl::unexpected(StoreError::budget_spent());
    out.push_back(std::move(**braid));
  }
  // The identifiers go with this call; the braids stay taken.
  ids_held += core::memory::storage_bytes(ids);
  ids = {};
  taken.give_back(ids_held);
  taken.keep();
  return out;
}

std::size_t OskelStore::index_key_room(const Braid& braid) const {
  // The longest key the write builds: its agent's, its time's (at most 20
  // digits) or a tag's, with the identifier.
  std::size_t prefix = std::max<std::size_t>(braid.was_attributed_to.view().size(),
                                             std::numeric_limits<std::uint64_t>::digits10 + 1);
  for (const auto& tag : braid.metadata.tags) prefix = std::max(prefix, tag.view().size());
  return core::memory::heap::vector_storage(prefix + 1 + braid.id.view().size(), 1);
}

// A removal takes nothing from its allowance (see remove_where).
StoreResult<bool> OskelStore::remove(const core::types::BraidId& id, core::memory::Allowance&) {
  const auto s = span("delete", {{"id", debug_of("BraidId", id.view())}});
  const core::trace::Entered entered(s);
  return remove_where(id, nullptr);
}

StoreResult<bool> OskelStore::remove_if(const core::types::BraidId& id, const store::BraidCondition& may_remove,
                                        core::memory::Allowance&) {
  const auto s = span("delete", {{"id", debug_of("BraidId", id.view())}});
  const core::trace::Entered entered(s);
  return remove_where(id, &may_remove);
}

StoreResult<bool> OskelStore::remove_where(const core::types::BraidId& id, const store::BraidCondition* may_remove) {
  // The braid is never decoded: its record, lent by the engine, is counted,
  // its terms tested and its index rows removed from what it says of them,
  // each found with no copy of its key. Nothing is held but bounded
  // scratches, however large the braid or any one of its texts.
  const Bytes key = bytes_of(id.view());
  // A braid that is not there, or whose terms the condition refuses, costs
  // no write transaction.
  {
    // The read in a span of its own, as get's; the condition is asked once
    // it is done, and only of a record that reads as a braid (an
    // unconditional removal finds that out in its write transaction).
    auto found = [&] {
      const auto s = span("get", {{"id", debug_of("BraidId", id.view())}});
      const core::trace::Entered entered(s);
      return with_braids(*db_, [&](auto& braids) -> StoreResult<std::optional<store::AccessTerms>> {
        auto record = braids.get(key);
        if (!record) return tl::unexpected(internal(record.error().to_string()));
        if (!*record) return std::nullopt;
        if (may_remove == nullptr) return store::AccessTerms{};
        auto terms = stored_terms(text_of((*record)->bytes()), may_remove);
        if (!terms) return tl::unexpected(terms.error().to_store_error());
        return *terms;
      });
    }();
    if (!found) return tl::unexpected(std::move(found.error()));
    if (!*found || (may_remove && !may_remove->accepts(**found))) return false;
  }
  // The test, the index removal and the record removal happen again in one
  // write transaction, so a write committed since the read above decides.
  auto txn = db_->begin_write();
  if (!txn) return tl::unexpected(internal(txn.error().to_string()));
  {
    auto braids = txn->open_table(kBraids);
    if (!braids) return tl::unexpected(converted(braids.error()));
    {
      auto found = braids->get(key);
      if (!found) return tl::unexpected(internal(found.error().to_string()));
      if (!*found) return false;  // removed meanwhile: the transaction is dropped unchanged
      const std::string_view record = text_of((*found)->bytes());
      auto terms = stored_terms(record, may_remove);
      if (!terms) return tl::unexpected(terms.error().to_store_error());
      if (may_remove && !may_remove->accepts(*terms)) return false;  // replaced meanwhile by a braid it refuses
      if (auto r = remove_indexes(*txn, id.view(), record); !r) return tl::unexpected(std::move(r.error()));
    }
    if (auto r = braids->remove(key); !r) return tl::unexpected(internal(r.error().to_string()));
  }
  if (auto committed = std::move(*txn).commit(); !committed) return tl::unexpected(internal(committed.error().to_string()));
  return true;
}

StoreResult<bool> OskelStore::exists(const core::types::BraidId& id) {
  const auto s = span("exists", {{"id", debug_of("BraidId", id.view())}});
  const core::trace::Entered entered(s);
  return with_braids(*db_, [&](auto& braids) -> StoreResult<bool> {
    auto found = braids.get(bytes_of(id.view()));
    if (!found) return tl::unexpected(internal(found.error().to_string()));
    return found->has_value();
  });
}

StoreResult<store::QueryResult> OskelStore::query(const store::QueryFilter& filter, store::QueryOrder order,
                                                 core::memory::Allowance& allowance) {
  const auto s = span("query", {{"order", std::string(core::encoding::UnitEnum<store::QueryOrder>::names[static_cast<std::size_t>(order)])}});
  const core::trace::Entered entered(s);
  // The scan comes in identifier order and the selection keeps ties in the
  // order offered, so equal keys stay in identifier order. While it goes
  // on, only the identifiers of the matches up to the end of the page are
  // held (each taken for before it is kept, one pushed out giving back
  // what it held); the braids of the page alone are then decoded, in the
  // same snapshot, each taken for before it is decoded.
  core::memory::Taken taken(allowance);
  struct Candidate {
    std::uint64_t key;
    std::string id;
    std::size_t decoding;  // what decoding its record holds at its peak
  };
  auto before = [order](const Candidate& a, const Candidate& b) { return store::key_before(a.key, b.key, order); };
  store::BoundedSelection<Candidate, decltype(before)> selection(store::page_reach(filter, kDefaultLimit), before,
                                                                 taken);
  const RecordCriteria criteria{.filter = &filter};
  return with_braids(*db_, [&](auto& braids) -> StoreResult<store::QueryResult> {
    auto scanned = for_each_record(braids, [&](Bytes key, Bytes record) -> StoreResult<void> {
      const auto found = match(key, record, criteria);
      if (!found) return {};
      std::string id(text_of(key));
      const std::size_t held = core::braid::footprint(id, core::braid::Texts::Owned);
      if (!taken.take(held) ||
          !selection.offer(Candidate{sort_key(found->probed, order), std::move(id), found->decoding}, held)) {
        return tl::unexpected(StoreError::budget_spent());
      }
      return {};
    });
    if (!scanned) return tl::unexpected(std::move(scanned.error()));
    const std::uint64_t total = selection.offered();
    const store::Page page = store::page_of(total, filter, kDefaultLimit);
    auto leading = std::move(selection).take(page.begin, page.end);
    if (!leading) return tl::unexpected(StoreError::budget_spent());
    store::QueryResult result;
    result.total_count = total;
    result.has_more = page.has_more;
    if (!taken.take(core::memory::heap::vector_storage(leading->size(), sizeof(Braid)))) {
      return tl::unexpected(StoreError::budget_spent());
    }
    result.braids.reserve(leading->size());
    for (const Candidate& c : *leading) {
      auto found = braids.get(bytes_of(c.id));
      if (!found) return tl::unexpected(internal(found.error().to_string()));
      if (!*found) continue;  // not in a snapshot that listed it
      auto braid = decode_counted((*found)->bytes(), c.decoding, taken);
      if (!braid) return tl::unexpected(std::move(braid.error()));
      if (!*braid) {
        warn_undecodable(bytes_of(c.id), braid->error());
        continue;
      }
      result.braids.push_back(std::move(**braid));
    }
    // The candidates go with this call; the braids stay taken.
    std::size_t candidates = core::memory::storage_bytes(*leading);
    for (const Candidate& c : *leading) candidates += core::braid::footprint(c.id, core::braid::Texts::Owned);
    leading.reset();
    taken.give_back(candidates);
    taken.keep();
    return result;
  });
}

StoreResult<std::uint64_t> OskelStore::count(const store::QueryFilter& filter) {
  const auto s = span("count", {{"filter", store::debug_text(filter)}});
  const core::trace::Entered entered(s);
  // The total of the newest-first query, in its span, with no page built:
  // records are probed and counted, none decoded.
  const auto q = span("query", {{"order", "NewestFirst"}});
  const core::trace::Entered querying(q);
  const RecordCriteria criteria{.filter = &filter};
  std::uint64_t n = 0;
  auto scanned = with_braids(*db_, [&](auto& braids) {
    return for_each_record(braids, [&](Bytes key, Bytes record) -> StoreResult<void> {
      if (match(key, record, criteria)) ++n;
      return {};
    });
  });
  if (!scanned) return tl::unexpected(std::move(scanned.error()));
  return n;
}

StoreResult<std::uint64_t> OskelStore::stored_count() {
  const auto s = span("stored_count");
  const core::trace::Entered entered(s);
  return with_braids(*db_, [](auto& braids) -> StoreResult<std::uint64_t> { return braids.len(); });
}

StoreResult<std::vector<Braid>> OskelStore::by_agent(const core::agents::Did& agent,
                                                     core::memory::Allowance& allowance) {
  const auto s = span("by_agent", {{"agent", agent.debug()}});
  const core::trace::Entered entered(s);
  auto r = query(store::QueryFilter{}.with_agent(agent), store::QueryOrder::NewestFirst, allowance);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::move(r->braids);
}

StoreResult<std::vector<Braid>> OskelStore::derived_from(const core::types::ContentHash& hash,
                                                         core::memory::Allowance& allowance) {
  const auto s = span("derived_from", {{"hash", debug_of("ContentHash", hash.view())}});
  const core::trace::Entered entered(s);
  // Every match is kept, in identifier order: each is decoded as it is
  // found, taken for before it is decoded.
  core::memory::Taken taken(allowance);
  std::vector<Braid> kept;
  const RecordCriteria criteria{.derived_from = &hash};
  auto scanned = with_braids(*db_, [&](auto& braids) {
    return for_each_record(braids, [&](Bytes key, Bytes record) -> StoreResult<void> {
      const auto found = match(key, record, criteria);
      if (!found) return {};
      if (!core::memory::room_for_one(kept, taken)) return tl::unexpected(StoreError::budget_spent());
      auto braid = decode_counted(record, found->decoding, taken);
      if (!braid) return tl::unexpected(std::move(braid.error()));
      if (!*braid) {
        warn_undecodable(key, braid->error());
        return {};
      }
      kept.push_back(std::move(**braid));
      return {};
    });
  });
  if (!scanned) return tl::unexpected(std::move(scanned.error()));
  taken.keep();
  return kept;
}

StoreResult<void> OskelStore::put_activity(const core::activities::Activity&) {
  const auto s = span("put_activity");
  const core::trace::Entered entered(s);
  return tl::unexpected(internal("activities are not kept by the persistent store"));
}

StoreResult<std::optional<core::activities::Activity>> OskelStore::get_activity(std::string_view id,
                                                                               core::memory::Allowance&) {
  const auto s = span("get_activity", {{"id", fmt::format("{:?}", id)}});
  const core::trace::Entered entered(s);
  return std::optional<core::activities::Activity>();
}

StoreResult<std::vector<core::activities::Activity>> OskelStore::activities_for_braid(
    const core::types::BraidId& braid_id, core::memory::Allowance&) {
  const auto s = span("activities_for_braid", {{"braid_id", debug_of("BraidId", braid_id.view())}});
  const core::trace::Entered entered(s);
  return std::vector<core::activities::Activity>();
}

StoreResult<std::shared_ptr<store::BraidStore>> open_braid_store(const std::string& path, OskelConfig config) {
  config.path = path;
  auto opened = OskelStore::open(config);
  if (!opened) return tl::unexpected(opened.error().to_store_error());
  return std::shared_ptr<store::BraidStore>(std::move(*opened));
}

}  // namespace corvane::store_oskel
