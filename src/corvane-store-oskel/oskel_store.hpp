#pragma once

// The persistent braid store: every braid in one database file of the
// storage engine, with its index rows (tables.hpp), so braids survive a
// restart.
//
// Threads: the store holds nothing but a shared handle to the database; each
// operation runs its own engine transaction on the calling thread and blocks
// on file I/O and fsync, so the service calls it from its blocking pool.
// Every write is one write transaction committed durably before the call
// answers; the engine admits one writer at a time and any number of snapshot
// readers beside it.
//
// Rules of this store (they differ from the in-memory store's):
//   - put replaces a braid stored under the same identifier (retries are
//     idempotent); the replaced braid's index rows go in the same write
//     transaction, so no index row is ever stale. A stored record that does
//     not decode is overwritten by put, never by put_if_replaceable.
//   - a query scans "braids" in identifier byte order and sorts stably, so
//     equal keys come in identifier order in all four orders; the MIME type
//     must match exactly; without a limit a page holds at most 100 braids.
//   - records that cannot be decoded are left out of queries, counts and
//     listings, with a warning in the log; get of one answers an error.
//   - activities are not kept.
//
// Memory (see BraidStore). A record is decoded only to be answered: what
// decoding it holds at its peak is taken first (core::braid::
// decoded_footprint, counted from the record's text with a bounded
// scratch), and settled to what the braid holds once decoded. A scan (query, count, by_agent, derived_from) probes
// each record for its criteria and sort key without decoding it
// (record_probe.hpp): a record it leaves out costs a bounded scratch and
// nothing taken, however large its braid. A query holds the identifiers of
// the matches up to the end of its page while it scans, and decodes the
// page's braids alone; a count keeps nothing. A write takes its record's
// text as it is written. A write or removal that finds a stored record
// never decodes it (record_terms.hpp): the engine lends the record while
// it is counted, its access terms tested and its index rows removed as
// their texts are read, each row found by comparing its stored key with
// the text read in pieces from the record, never copied, so a braid too
// large for the budget to read back, or with one tag or agent as large as
// the budget, is still removed or replaced, and a removal takes nothing
// from its allowance. A write's own index keys are built one at a time in
// one buffer, taken as it grows; all of that is given back when the write
// returns.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "corvane-store-oskel/oskel_error.hpp"
#include "corvane-store/braid_store.hpp"

namespace oskel::db {
class Database;
}

namespace corvane::store_oskel {

// The store's settings.
struct OskelConfig {
  OskelConfig() = default;
  OskelConfig(std::string file) : path(std::move(file)) {}  // NOLINT(google-explicit-constructor)

  std::string path = "./data/corvane.oskel";  // the database file, relative to the working directory
  // The most the engine keeps of the file's pages in memory: its read cache
  // and its buffer of pages written since the last flush. None: the
  // engine's defaults (a GiB between them).
  std::optional<std::size_t> read_cache_bytes;
  std::optional<std::size_t> write_buffer_bytes;
  // About the most of the file that reads keep mapped into the process
  // (pages read in place from the file, beside the read cache). None: the
  // read cache's size.
  std::optional<std::size_t> mapped_bytes;

  [[nodiscard]] static OskelConfig default_config() { return {}; }
};

class OskelStore final : public store::BraidStore {
 public:
  // Creates the file's missing directories (0700) and the file (0600), or
  // opens the file, and makes sure the store's six tables exist, in one
  // committed write transaction. A file another store holds open fails.
  [[nodiscard]] static tl::expected<std::shared_ptr<OskelStore>, OskelError> open(const OskelConfig& config);

  store::StoreResult<void> put(const core::braid::Braid& braid, core::memory::Allowance& allowance) override;
  [[nodiscard]] std::size_t index_key_room(const core::braid::Braid& braid) const override;
  store::StoreResult<std::optional<core::braid::Braid>> get(const core::types::BraidId& id,
                                                            core::memory::Allowance& allowance) override;
  store::StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                                    core::memory::Allowance& allowance) override;
  store::StoreResult<std::vector<core::braid::Braid>> get_all_by_hash(const core::types::ContentHash& hash,
                                                                       core::memory::Allowance& allowance) override;
  store::StoreResult<bool> remove(const core::types::BraidId& id, core::memory::Allowance& allowance) override;
  store::StoreResult<bool> exists(const core::types::BraidId& id) override;
  // The stored record is read, tested and changed in one write transaction.
  // One that does not read as a braid (its text does not count as one) is
  // neither removed nor replaced: the answer is its decoding error, as get
  // answers. remove_if may ask the condition twice (once on a snapshot, to
  // spare a write transaction when it refuses).
  // They are a put and a delete to whoever reads the trace: they run in the
  // "put" and "delete" spans, with the same fields.
  store::StoreResult<bool> remove_if(const core::types::BraidId& id, const store::BraidCondition& may_remove,
                                     core::memory::Allowance& allowance) override;
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(
      const core::braid::Braid& braid, const store::BraidCondition& may_replace,
      core::memory::Allowance& allowance) override;
  store::StoreResult<store::QueryResult> query(const store::QueryFilter& filter, store::QueryOrder order,
                                               core::memory::Allowance& allowance) override;
  store::StoreResult<std::uint64_t> count(const store::QueryFilter& filter) override;
  // The length of "braids": records that do not decode are counted too.
  store::StoreResult<std::uint64_t> stored_count() override;
  store::StoreResult<std::vector<core::braid::Braid>> by_agent(const core::agents::Did& agent,
                                                                core::memory::Allowance& allowance) override;
  store::StoreResult<std::vector<core::braid::Braid>> derived_from(const core::types::ContentHash& hash,
                                                                    core::memory::Allowance& allowance) override;
  store::StoreResult<void> put_activity(const core::activities::Activity& activity) override;
  // Activities are not kept: these answer none and take nothing.
  store::StoreResult<std::optional<core::activities::Activity>> get_activity(
      std::string_view id, core::memory::Allowance& allowance) override;
  store::StoreResult<std::vector<core::activities::Activity>> activities_for_braid(
      const core::types::BraidId& braid_id, core::memory::Allowance& allowance) override;

  [[nodiscard]] const std::shared_ptr<oskel::db::Database>& database() const noexcept { return db_; }

  explicit OskelStore(std::shared_ptr<oskel::db::Database> db) : db_(std::move(db)) {}

 private:
  // Stores the braid, replacing the one stored under its identifier when
  // there is one and `may_replace` (none: always) accepts its terms;
  // otherwise answers those terms.
  store::StoreResult<std::optional<store::AccessTerms>> put_where(const core::braid::Braid& braid,
                                                                  const store::BraidCondition* may_replace,
                                                                  core::memory::Allowance& allowance);
  // Removes the braid under `id` when there is one and `may_remove` (none:
  // always) accepts its terms.
  store::StoreResult<bool> remove_where(const core::types::BraidId& id, const store::BraidCondition* may_remove);

  // Constant after construction.
  std::shared_ptr<oskel::db::Database> db_;
};

// The service's opener: the store at `path` (with `config`'s caches; its
// own path is not used), or the open failure as a store error ("Internal
// error: " around the store's own text).
[[nodiscard]] store::StoreResult<std::shared_ptr<store::BraidStore>> open_braid_store(const std::string& path,
                                                                                    OskelConfig config = {});

}  // namespace corvane::store_oskel
