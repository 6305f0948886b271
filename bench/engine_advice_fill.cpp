// Makes a persistent store of N braids for bench/engine_advice_old_new.sh,
// laid out as the service lays out what it stores (the six tables and their
// rows), without a durable commit per braid:
//
//   engine_advice_fill PATH BRAIDS
//
// Braid n has the content hash sha256("advice-" n), a 200-byte agent and
// three tags of 400 bytes spread over the tag index; PATH.ids lists the
// braids' identifiers, braid n's on line n + 1. The
// rows are made first, then each table is filled in its own key order in
// large non-durable transactions, a last commit makes them durable, and the
// file is compacted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "oskel/db/database.hpp"

namespace {

namespace so = corvane::store_oskel;
using Clock = std::chrono::steady_clock;

std::string padded(std::string head, std::size_t length) {
  head.resize(std::max(head.size(), length), 'x');
  return head;
}

corvane::core::braid::Braid advice_braid(std::uint64_t n) {
  corvane::core::types::BraidMetadata metadata;
  for (std::uint64_t k = 0; k < 3; ++k) {
    const std::uint64_t spread = (n * 7919 + k * 104729) % 1000003;
    metadata.tags.emplace_back(padded("tag" + std::to_string(spread) + "-" + std::to_string(n) + "-", 400));
  }
  return corvane::core::braid::Braid::builder()
      .data_hash(corvane::core::types::ContentHash(
          corvane::core::hash::sha256("advice-" + std::to_string(n)).str()))
      .mime_type("text/plain")
      .with_size(n % 100000)
      .attributed_to(corvane::core::agents::Did(padded("did:key:advice-" + std::to_string(n) + "-", 200)))
      .metadata(std::move(metadata))
      .build()
      .value();
}

struct Row {
  std::string id, hash, agent, time, record;
  std::vector<std::string> tags;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH BRAIDS\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  {
    auto opened = so::OskelStore::open({path});
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
      return 1;
    }
  }
  std::vector<Row> rows;
  rows.reserve(count);
  for (std::uint64_t n = 0; n < count; ++n) {
    const auto b = advice_braid(n);
    Row row{b.id.str(), b.data_hash.str(), so::agent_key(b), so::time_key(b),
            so::serialize_braid(b, corvane::core::memory::unlimited()).value(), {}};
    for (const auto& tag : b.metadata.tags) row.tags.push_back(so::tag_key(tag.view(), b));
    rows.push_back(std::move(row));
  }
  {
    std::ofstream ids(path + ".ids");
    for (const Row& r : rows) ids << r.id << '\n';
  }
  auto db = oskel::db::Database::create(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().to_string().c_str());
    return 1;
  }
  const auto started = Clock::now();
  // Fills one table with the (key, value) pairs `pairs` makes, in key order,
  // in transactions of 50,000 rows.
  const auto fill = [&](auto pairs, auto insert) {
    std::vector<std::pair<std::string_view, std::string_view>> order;
    for (const Row& r : rows) pairs(r, order);
    std::sort(order.begin(), order.end());
    constexpr std::size_t kBatch = 1'000'000;
    for (std::size_t at = 0; at < order.size(); at += kBatch) {
      auto txn = db->begin_write().value();
      (void)txn.set_durability(oskel::CommitDurability::NoSync);
      insert(txn, std::span(order).subspan(at, std::min(kBatch, order.size() - at)));
      if (!std::move(txn).commit()) {
        std::fprintf(stderr, "commit failed\n");
        std::exit(1);
      }
    }
  };
  const auto into = [](const auto& def) {
    return [&def](auto& txn, auto part) {
      auto t = txn.open_table(def).value();
      for (const auto& [k, v] : part) (void)t.insert(so::bytes_of(k), so::bytes_of(v)).value();
    };
  };
  fill([](const Row& r, auto& out) { out.emplace_back(r.id, r.record); }, into(so::kBraids));
  fill([](const Row& r, auto& out) { out.emplace_back(r.hash, r.id); }, [](auto& txn, auto part) {
    auto t = txn.open_multimap_table(so::kByHash).value();
    for (const auto& [k, v] : part) (void)t.insert(so::bytes_of(k), so::bytes_of(v)).value();
  });
  fill([](const Row& r, auto& out) { out.emplace_back(r.agent, r.id); }, into(so::kByAgent));
  fill([](const Row& r, auto& out) { out.emplace_back(r.time, r.id); }, into(so::kByTime));
  fill([](const Row& r, auto& out) {
    for (const auto& t : r.tags) out.emplace_back(t, r.id);
  }, into(so::kByTag));
  auto txn = db->begin_write().value();
  if (!std::move(txn).commit()) {
    std::fprintf(stderr, "commit failed\n");
    return 1;
  }
  // The pages the transactions above freed go back to the file's end.
  for (;;) {
    auto moved = db->compact();
    if (!moved) {
      std::fprintf(stderr, "compaction failed\n");
      return 1;
    }
    if (!*moved) break;
  }
  std::printf("%s: %llu braids in %.1f s\n", path.c_str(), static_cast<unsigned long long>(count),
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
}
