// The embedded database side by side with its peers, in one run on one disk:
//
//   W1  durable commits of 1,000 puts each (1,000 commits: one million pairs)
//   W2  durable commits of a single put (5,000)
//   W3  random point gets in read transactions of 1,000 gets (one million),
//       on 1 and on 8 threads
//   W4  scans of 100 pairs from a random existing key, one read transaction
//       per scan (10,000)
//
// Keys are "urn:braid:sha256:" and 64 hex digits, inserted in random order;
// values are 700 bytes. The peers are LMDB with its default (synchronous)
// commits and SQLite in WAL mode with synchronous=FULL, and the raw rate of
// a 4 KiB pwrite + fdatasync on the same disk is the floor every durable
// commit stands on. Each workload runs on every engine before the next
// workload starts, so a change of machine load touches all of them alike.
//
//   oskel_db_bench [--scale=F] [--quick] [--dir=PATH] [--threads=N] [--engines=a,b]
//                  [--oskel-read-cache-mib=N] [--read-rounds=N]
//
// --scale multiplies the counts of W1 to W4 (batch and scan sizes stay),
// --quick is --scale=0.01; --dir (or OSKEL_BENCH_DIR) picks the directory
// for the files, which are removed at the end; --engines names the engines
// to run (oskel, LMDB, SQLite; all by default), for profiling one alone;
// --oskel-read-cache-mib opens the engine with another read-cache budget
// than the default, to see how much of a read workload the cache decides;
// --read-rounds (3 by default) is how many times W3 and W4 run, the engines
// taking turns, each engine's median round being reported.

#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "oskel/db/database.hpp"

namespace bench {
namespace {

// Runs the same write and read workloads on three storage engines behind one small interface and
// prints their rates side by side. An Engine holds a database and commits batches of puts; it
// hands out Readers, each used by one thread as begin, then gets or scans, then end. main loads
// the engines in W1 and W2 and reads those keys back in W3 and W4, so the writes must come first.
// The table is printed at the very end, and a detected failure exits with status 1 before reaching
// it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oskel_db_bench: %s\n", what.c_str());
  std::exit(1);
}

//! One thread's reads: a read transaction from `begin` to `end`.
class Reader {
 public:
  virtual ~Reader() = default;
  // One reader goes through many begin/end pairs, so end has to leave it ready for another begin.
  // Calls to get and scan are valid between the two.
  virtual void begin() = 0;
  //! The length of the key's value, 0 when it is absent.
  virtual std::size_t get(std::string_view key) = 0;
  //! How many pairs, up to `count`, follow `from` (included) in key order.
  virtual std::size_t scan(std::string_view from, std::size_t count) = 0;
  virtual void end() = 0;
};

// A reader may use handles that belong to its engine, such as LMDB's environment, so readers must
// be destroyed before the engine. run_gets and run_scans keep theirs local for that reason.
class Engine {
 public:
  virtual ~Engine() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  //! Puts every key with `value` in one durable commit.
  virtual void commit_puts(std::span<const std::string> keys, std::string_view value) = 0;
  //! A reader for one thread.
  virtual std::unique_ptr<Reader> reader() = 0;
};

// ---------------------------------------------------------------- LMDB ----

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

// MDB_val has a non-const pointer even for input, hence the cast; LMDB does not write through it
// for the keys and values passed here. Nothing is copied, so the viewed characters must outlive
// the call.
MDB_val lmdb_val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

class LmdbReader final : public Reader {
 public:
  // Storing the handles does no LMDB work, so a reader can be built on the main thread and used on
  // another. The read transaction, which LMDB ties to a thread by default, starts in begin.
  LmdbReader(MDB_env* env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  ~LmdbReader() override {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  void begin() override { lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_), "begin read"); }
  std::size_t get(std::string_view key) override {
    MDB_val k = lmdb_val(key);
    MDB_val v;
    const int rc = mdb_get(txn_, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return 0;
    lmdb_check(rc, "get");
    // mdb_get returns a pointer into the memory map without touching the value, so one bit of its
    // first byte is added to force a real read. The result can be one above the length: 700 bytes
    // starting with 'a' (97, odd) give 701. Callers compare it with 0 only. The stored value must
    // not be empty, since byte 0 is read.
    return v.mv_size + static_cast<unsigned char>(static_cast<const char*>(v.mv_data)[0] & 1);
  }
  std::size_t scan(std::string_view from, std::size_t count) override {
    MDB_cursor* cursor = nullptr;
    lmdb_check(mdb_cursor_open(txn_, dbi_, &cursor), "cursor");
    MDB_val k = lmdb_val(from);
    MDB_val v;
    std::size_t seen = 0;
    // MDB_SET_RANGE moves to the first key that is equal to or greater than `from`, and replaces k
    // with the key it found.
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && seen < count) {
      seen += v.mv_size > 0 ? 1 : 0;
      // The cursor does not step past the last pair wanted: for 100 non-empty pairs it makes one
      // positioning call and 99 steps.
      if (seen < count) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    // MDB_NOTFOUND means the keys ran out, which is a normal end for a short scan; other codes are
    // failures.
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) lmdb_check(rc, "scan");
    // Ending a read-only transaction does not free its cursors, so the cursor is closed here.
    mdb_cursor_close(cursor);
    return seen;
  }
  void end() override {
    // A read transaction has nothing to write, so aborting it simply releases its snapshot. The
    // null pointer tells the destructor that no transaction is open.
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

 private:
  MDB_env* env_;
  MDB_dbi dbi_;
  MDB_txn* txn_ = nullptr;
};

class Lmdb final : public Engine {
 public:
  explicit Lmdb(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    lmdb_check(mdb_env_create(&env_), "create");
    // The map size is the limit the database may grow to, 64 GiB here. It reserves address space,
    // not disk blocks, and is set before the environment is opened.
    lmdb_check(mdb_env_set_mapsize(env_, std::size_t{64} << 30), "map size");
    // There is one reader slot for each thread that --threads allows, up to 256. This must be set
    // before mdb_env_open.
    lmdb_check(mdb_env_set_maxreaders(env_, 256), "max readers");
    lmdb_check(mdb_env_open(env_, dir.c_str(), 0, 0600), "open");
    MDB_txn* txn = nullptr;
    // The database handle is opened inside a transaction and becomes usable by later ones once
    // that transaction commits, so this short commit has to come before any put or reader.
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    lmdb_check(mdb_txn_commit(txn), "commit");
  }
  ~Lmdb() override { mdb_env_close(env_); }
  [[nodiscard]] std::string name() const override { return "LMDB"; }
  void commit_puts(std::span<const std::string> keys, std::string_view value) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin write");
    MDB_val v = lmdb_val(value);
    for (const auto& key : keys) {
      MDB_val k = lmdb_val(key);
      lmdb_check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<LmdbReader>(env_, dbi_); }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// -------------------------------------------------------------- SQLite ----

void sqlite_check(sqlite3* db, int rc, const char* what) {
  // One check serves sqlite3_exec, which returns SQLITE_OK, and sqlite3_step, which returns
  // SQLITE_ROW or SQLITE_DONE on success.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

sqlite3* sqlite_open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX drops the connection's own lock, so two threads must not use one
  // connection at the same time. Each reader opens its own.
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  sqlite_check(db, rc, "open");
  sqlite_check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr),
               "pragmas");
  return db;
}

sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite_check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), sql);
  return stmt;
}

class SqliteReader final : public Reader {
 public:
  explicit SqliteReader(const std::filesystem::path& file)
      : db_(sqlite_open(file)),
        get_(sqlite_prepare(db_, "SELECT v FROM kv WHERE k = ?1")),
        scan_(sqlite_prepare(db_, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k LIMIT ?2")) {}
  ~SqliteReader() override {
    // The statements are finalized first because sqlite3_close refuses to close a connection that
    // still has any.
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  // A plain BEGIN is deferred: the snapshot is taken by the first SELECT after it. The gets that
  // follow then share one read transaction instead of starting one apiece.
  void begin() override { sqlite_check(db_, sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin"); }
  std::size_t get(std::string_view key) override {
    // Parameters count from 1. SQLITE_STATIC makes SQLite keep the pointer without copying, so the
    // key's characters must stay in place until the statement is reset.
    sqlite3_bind_text(get_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::size_t found = 0;
    const int rc = sqlite3_step(get_);
    sqlite_check(db_, rc, "get");
    // The column has to be read before sqlite3_reset, which discards the current row. With no row,
    // found stays 0 and reports the key as absent.
    if (rc == SQLITE_ROW) found = static_cast<std::size_t>(sqlite3_column_bytes(get_, 0));
    // A statement that has been stepped must be reset before its parameters can be bound again, so
    // the next get depends on this call.
    sqlite3_reset(get_);
    return found;
  }
  std::size_t scan(std::string_view from, std::size_t count) override {
    sqlite3_bind_text(scan_, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    sqlite3_bind_int64(scan_, 2, static_cast<sqlite3_int64>(count));
    std::size_t seen = 0;
    int rc = 0;
    // The LIMIT parameter bounds the rows, so the loop runs until the statement is done and needs
    // no test of count.
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      seen += sqlite3_column_bytes(scan_, 1) > 0 ? 1 : 0;
    }
    sqlite_check(db_, rc, "scan");
    sqlite3_reset(scan_);
    return seen;
  }
  void end() override { sqlite_check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "end"); }

 private:
  // db_ is declared before the statements because members are initialized in declaration order and
  // both statements are prepared on it.
  sqlite3* db_;
  sqlite3_stmt* get_;
  sqlite3_stmt* scan_;
};

class Sqlite final : public Engine {
 public:
  explicit Sqlite(const std::filesystem::path& dir) : file_(dir / "bench.sqlite") {
    std::filesystem::create_directories(dir);
    db_ = sqlite_open(file_);
    // WITHOUT ROWID keeps the rows in the primary key's own tree, so a get descends one tree
    // instead of an index and then a table. The table must exist before the INSERT below can be
    // prepared.
    sqlite_check(db_,
                 sqlite3_exec(db_, "CREATE TABLE kv(k TEXT PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID",
                              nullptr, nullptr, nullptr),
                 "create");
    put_ = sqlite_prepare(db_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)");
  }
  ~Sqlite() override {
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  [[nodiscard]] std::string name() const override { return "SQLite"; }
  void commit_puts(std::span<const std::string> keys, std::string_view value) override {
    // The explicit transaction makes the whole batch one commit. Without it each INSERT would
    // commit by itself, and W1 would measure a thousand commits per batch.
    sqlite_check(db_, sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin");
    for (const auto& key : keys) {
      sqlite3_bind_text(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      sqlite_check(db_, sqlite3_step(put_), "put");
      sqlite3_reset(put_);
    }
    sqlite_check(db_, sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<SqliteReader>(file_); }

 private:
  // Kept because each reader opens its own connection to this file.
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
};

// --------------------------------------------------------------- oskel ----

constexpr oskel::TableDefinition<oskel::Bytes, oskel::Bytes> KV{"kv"};

oskel::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Unwraps an oskel result: an error ends the process with `what` in the message, a value is moved
// out to the caller. For a result without a value the return statement is compiled out and the
// function returns void, which is how insert and commit are checked.
template <class Result>
auto checked(Result result, const char* what) {
  if (!result) die(std::string("oskel ") + what + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<typename Result::value_type>) return std::move(*result);
}

class OskelReader final : public Reader {
 public:
  explicit OskelReader(const oskel::db::Database& db) : db_(db) {}
  void begin() override {
    // The optionals are filled anew at each begin, so one reader serves many transactions.
    txn_.emplace(checked(db_.begin_read(), "begin read"));
    table_.emplace(checked(txn_->open_table(KV), "open table"));
  }
  std::size_t get(std::string_view key) override {
    auto found = checked(table_->get(bytes_of(key)), "get");
    if (!found) return 0;
    const auto bytes = found->bytes();
    // Reads one bit of the first byte, as LmdbReader::get does, so that both engines touch the
    // value they found. It needs a non-empty value too.
    return bytes.size() + (bytes[0] & 1);
  }
  std::size_t scan(std::string_view from, std::size_t count) override {
    auto range = checked(table_->range(oskel::KeyRange::from(bytes_of(from))), "range");
    std::size_t seen = 0;
    while (seen < count) {
      auto item = range.next();
      if (!item) break;
      // An empty item above means the range has ended; an item holding an error is a failed read
      // and must not pass for a short scan.
      if (!*item) die("oskel scan: " + item->error().to_string());
      seen += (*item)->second.bytes().empty() ? 0 : 1;
    }
    return seen;
  }
  void end() override {
    // The table was opened from the transaction, so it is dropped first. Destroying the reader
    // gives the same order, as table_ is declared after txn_.
    table_.reset();
    txn_.reset();
  }

 private:
  const oskel::db::Database& db_;
  std::optional<oskel::ReadTransaction> txn_;
  std::optional<oskel::ReadOnlyTable<oskel::Bytes, oskel::Bytes>> table_;
};

//! The database with the builder's defaults, or with a read cache of
//! `read_cache_bytes` when that is given.
oskel::db::Database open_oskel(const std::filesystem::path& dir, std::size_t read_cache_bytes) {
  std::filesystem::create_directories(dir);
  const auto file = dir / "bench.oskel";
  // Zero stands for "not given" and leaves the cache size to the library. A given size goes
  // through the Builder, which takes an open file descriptor here.
  if (read_cache_bytes == 0) return checked(oskel::db::Database::create(file), "open");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("oskel: open " + file.string());
  oskel::db::Builder builder;
  builder.read_cache_size_bytes = read_cache_bytes;
  return checked(builder.create_file(fd), "open");
}

class Oskel final : public Engine {
 public:
  Oskel(const std::filesystem::path& dir, std::size_t read_cache_bytes) : db_(open_oskel(dir, read_cache_bytes)) {}
  [[nodiscard]] std::string name() const override { return "oskel"; }
  void commit_puts(std::span<const std::string> keys, std::string_view value) override {
    auto txn = checked(db_.begin_write(), "begin write");
    {
      // The inner block destroys the table before the transaction is moved into its commit.
      auto table = checked(txn.open_table(KV), "open table");
      for (const auto& key : keys) checked(table.insert(bytes_of(key), bytes_of(value)), "insert");
    }
    checked(std::move(txn).commit(), "commit");
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<OskelReader>(db_); }

 private:
  oskel::db::Database db_;
};

// ----------------------------------------------------------- the runs ----

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

//! Rate of `count` 4 KiB pwrite + fdatasync pairs on one block of a file.
double raw_fdatasync_rate(const std::filesystem::path& file, std::size_t count) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("raw: open " + file.string());
  std::vector<char> block(4096, 'x');
  // The first write gives the file its full size and fsync puts that on disk. The timed writes
  // then overwrite an existing block, so fdatasync has no change of file size to record.
  if (::pwrite(fd, block.data(), block.size(), 0) != 4096 || ::fsync(fd) != 0) die("raw: first write");
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    // Changes one byte per round so that the same block is not written over and over; round 5000
    // sets byte 5000 % 4096 = 904.
    block[i % block.size()] = static_cast<char>(i);
    if (::pwrite(fd, block.data(), block.size(), 0) != 4096) die("raw: pwrite");
    if (::fdatasync(fd) != 0) die("raw: fdatasync");
  }
  const double rate = static_cast<double>(count) / seconds_since(start);
  ::close(fd);
  std::filesystem::remove(file);
  return rate;
}

std::string random_key(std::mt19937_64& rng) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key = "urn:braid:sha256:";
  // Four 64-bit draws give 16 digits each, 64 in all, lowest four bits first: a word ending in
  // 0x2f contributes 'f' and then '2'.
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word = rng();
    for (int j = 0; j < 16; ++j, word >>= 4) key.push_back(HEX[word & 15]);
  }
  return key;
}

struct Counts {
  std::size_t w1_commits = 1000;
  std::size_t w1_batch = 1000;
  std::size_t w2_commits = 5000;
  std::size_t w3_gets = 1'000'000;
  std::size_t w3_batch = 1000;
  std::size_t w4_scans = 10'000;
  std::size_t w4_length = 100;
  std::size_t raw_syncs = 5000;

  void scale(double f) {
    // The product is cut to a whole number and raised to at least 1, so no workload becomes empty:
    // 1000 x 0.01 gives 10, while 1000 x 0.0001 gives 0.1, cut to 0 and raised to 1.
    const auto by = [f](std::size_t& n) { n = std::max<std::size_t>(1, static_cast<std::size_t>(n * f)); };
    by(w1_commits);
    by(w2_commits);
    by(w3_gets);
    by(w4_scans);
    by(raw_syncs);
  }
};

//! `total` gets spread over `threads` threads, each with its own reader, in
//! read transactions of `batch` gets; gets per second.
double run_gets(Engine& engine, std::span<const std::string> keys, std::size_t total, std::size_t batch,
                unsigned threads) {
  std::vector<std::unique_ptr<Reader>> readers;
  // Readers are made before the clock starts, because opening one can be costly; for SQLite it is
  // a new connection with two prepared statements.
  for (unsigned t = 0; t < threads; ++t) readers.push_back(engine.reader());
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::size_t> missing{0};
  std::vector<std::thread> pool;
  // The division drops a remainder: 1,000,000 gets on 3 threads are 333,333 each. The rate is
  // computed from the 999,999 gets really made.
  const std::size_t per_thread = total / threads;
  for (unsigned t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The other locals
    // are captured by reference and outlive the threads, which are joined below.
    pool.emplace_back([&, t] {
      // The seed depends on the thread number alone, so threads read different sequences while
      // every engine and round gets the same ones.
      std::mt19937_64 rng(1000 + t);
      // The picks are drawn before the thread reports ready, which keeps the random generator out
      // of the timing. 32 bits are enough: --scale stops at 10, so there are at most 10,000,000
      // keys.
      std::vector<std::uint32_t> picks(per_thread);
      for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % keys.size());
      Reader& reader = *readers[t];
      ++ready;
      while (!go.load()) std::this_thread::yield();
      std::size_t miss = 0;
      // The inner loop advances done, one transaction per pass, and the last batch is clipped:
      // 1500 gets with a batch of 1000 run as 1000 and then 500.
      for (std::size_t done = 0; done < per_thread;) {
        reader.begin();
        const std::size_t end = std::min(per_thread, done + batch);
        for (; done < end; ++done) miss += reader.get(keys[picks[done]]) == 0 ? 1 : 0;
        reader.end();
      }
      missing += miss;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // The clock starts once all threads are waiting and before they are released, and stops when the
  // slowest has finished.
  const auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  const double secs = seconds_since(start);
  // The picked keys were all stored by W1, so a miss means the engine gave a wrong answer and its
  // rate would be meaningless.
  if (missing.load() != 0) die(engine.name() + ": " + std::to_string(missing.load()) + " gets found nothing");
  return static_cast<double>(per_thread * threads) / secs;
}

double run_scans(Engine& engine, std::span<const std::string> sorted_keys, std::size_t scans, std::size_t length) {
  auto reader = engine.reader();
  std::mt19937_64 rng(77);
  std::vector<std::uint32_t> starts(scans);
  // Starts are kept far enough from the end for a full scan: 1,005,000 keys and a length of 100
  // give starts from 0 to 1,004,899. A set no larger than length is scanned from its first key.
  const std::size_t room = sorted_keys.size() > length ? sorted_keys.size() - length : 1;
  for (auto& s : starts) s = static_cast<std::uint32_t>(rng() % room);
  const auto start = Clock::now();
  for (const auto s : starts) {
    reader->begin();
    const std::size_t seen = reader->scan(sorted_keys[s], length);
    reader->end();
    // The expected count comes from the position in sorted_keys, so that list must hold exactly
    // the stored keys, without duplicates, in the engine's own order. The min covers a set shorter
    // than length.
    if (seen != std::min(length, sorted_keys.size() - s)) {
      die(engine.name() + ": a scan saw " + std::to_string(seen) + " pairs");
    }
  }
  return static_cast<double>(scans) / seconds_since(start);
}

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5. The
// list must not be empty, which main ensures by requiring at least one read round.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string workload;
  std::string unit;
  // An engine without an entry here is printed as "-".
  std::map<std::string, double> rates;  // by engine name
};

void print_table(const std::vector<Row>& rows, const std::vector<std::string>& engines, double raw_rate) {
  std::printf("\n%-34s %-9s", "workload", "unit");
  for (const auto& e : engines) std::printf(" %12s", e.c_str());
  const bool have_oskel = std::ranges::find(engines, std::string("oskel")) != engines.end();
  if (have_oskel) std::printf("  %10s %12s", "oskel/LMDB", "oskel/SQLite");
  std::printf("\n");
  for (const auto& row : rows) {
    std::printf("%-34s %-9s", row.workload.c_str(), row.unit.c_str());
    for (const auto& e : engines) {
      const auto it = row.rates.find(e);
      if (it == row.rates.end()) {
        std::printf(" %12s", "-");
      } else {
        std::printf(" %12.0f", it->second);
      }
    }
    if (have_oskel && row.rates.contains("oskel")) {
      // The ratios are oskel's rate over the peer's, so a value above 1 means oskel was faster.
      const double mine = row.rates.at("oskel");
      for (const char* peer : {"LMDB", "SQLite"}) {
        if (row.rates.contains(peer)) {
          // The two formats match the header widths: 9 digits and an 'x' fill the 10-wide LMDB
          // column, 11 and an 'x' the 12-wide SQLite one.
          std::printf(peer[0] == 'L' ? "  %9.2fx" : " %11.2fx", mine / row.rates.at(peer));
        } else {
          std::printf(peer[0] == 'L' ? "  %10s" : " %12s", "-");
        }
      }
    }
    std::printf("\n");
  }
  std::printf("%-34s %-9s %12.0f\n", "raw 4 KiB pwrite+fdatasync", "syncs/s", raw_rate);
  for (const auto& row : rows) {
    // rfind with position 0 can match only at the start, so this keeps the rows whose name begins
    // with "W2". Their rates are commits per second, comparable with the raw sync rate.
    if (row.workload.rfind("W2", 0) != 0) continue;
    for (const auto& e : engines) {
      if (row.rates.contains(e)) std::printf("W2 %s / raw fdatasync: %.2fx\n", e.c_str(), row.rates.at(e) / raw_rate);
    }
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  Counts counts;
  const char* env_dir = std::getenv("OSKEL_BENCH_DIR");
  std::filesystem::path base = env_dir ? env_dir : std::filesystem::temp_directory_path().string();
  unsigned threads = 8;
  std::string only = "oskel,LMDB,SQLite";
  std::size_t read_cache_mib = 0;  // 0: the builder's default
  unsigned read_rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      // Scaling acts on the current counts, so options combine: --quick --scale=2 takes 1000
      // commits to 10 and then to 20.
      counts.scale(0.01);
    } else if (arg.starts_with("--scale=")) {
      const double f = std::strtod(argv[i] + 8, nullptr);
      // Written as a negated test so that NaN is refused as well; text that is not a number parses
      // as 0 and is refused too.
      if (!(f > 0 && f <= 10)) die("--scale takes a number in (0, 10]");
      counts.scale(f);
    } else if (arg.starts_with("--dir=")) {
      base = std::string(arg.substr(6));
    } else if (arg.starts_with("--oskel-read-cache-mib=")) {
      read_cache_mib = std::strtoull(argv[i] + 23, nullptr, 10);
    } else if (arg.starts_with("--engines=")) {
      only = "," + std::string(arg.substr(10)) + ",";
    } else if (arg.starts_with("--read-rounds=")) {
      read_rounds = static_cast<unsigned>(std::strtoul(argv[i] + 14, nullptr, 10));
      if (read_rounds == 0 || read_rounds > 100) die("--read-rounds takes 1 to 100");
    } else if (arg.starts_with("--threads=")) {
      threads = static_cast<unsigned>(std::strtoul(argv[i] + 10, nullptr, 10));
      if (threads == 0 || threads > 256) die("--threads takes 1 to 256");
    } else {
      std::fprintf(stderr, "usage: %s [--scale=F] [--quick] [--dir=PATH] [--threads=N] [--engines=a,b] [--oskel-read-cache-mib=N] [--read-rounds=N]\n",
                   argv[0]);
      return 2;
    }
  }
  // The process id keeps concurrent runs apart and limits the final removal to this run's own
  // directory.
  const std::filesystem::path dir = base / ("oskel-db-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // One generator with a fixed seed draws the batch keys, the single keys and the value in turn.
  // Changing this order or a count changes the data that comes after it.
  std::mt19937_64 rng(42);
  std::vector<std::string> keys(counts.w1_commits * counts.w1_batch);
  for (auto& k : keys) k = random_key(rng);
  std::vector<std::string> single_keys(counts.w2_commits);
  for (auto& k : single_keys) k = random_key(rng);
  std::string value(700, '\0');
  for (auto& c : value) c = static_cast<char>('a' + rng() % 26);

  std::vector<std::unique_ptr<Engine>> engines;
  // A case-sensitive substring search: "lmdb" does not select LMDB, and an unknown name beside a
  // known one is ignored.
  const auto wanted = [&](const char* name) { return only.find(name) != std::string::npos; };
  // The shift turns MiB into bytes, 256 into 268,435,456, and leaves 0 as 0, which open_oskel
  // takes as the default.
  if (wanted("oskel")) engines.push_back(std::make_unique<Oskel>(dir / "oskel", read_cache_mib << 20));
  if (wanted("LMDB")) engines.push_back(std::make_unique<Lmdb>(dir / "lmdb"));
  if (wanted("SQLite")) engines.push_back(std::make_unique<Sqlite>(dir / "sqlite"));
  if (engines.empty()) die("--engines names none of oskel, LMDB, SQLite");
  // The names are copied because the engines are already destroyed when the table is printed.
  std::vector<std::string> names;
  for (const auto& e : engines) names.push_back(e->name());

  std::printf("oskel_db_bench: %zu x %zu puts, %zu single puts, %zu gets, %zu scans of %zu; files in %s\n",
              counts.w1_commits, counts.w1_batch, counts.w2_commits, counts.w3_gets, counts.w4_scans,
              counts.w4_length, dir.c_str());
  std::fflush(stdout);

  std::vector<Row> rows;

  Row w1{"W1 " + std::to_string(counts.w1_commits) + " commits x " + std::to_string(counts.w1_batch) + " puts",
         "puts/s", {}};
  for (auto& e : engines) {
    const auto start = Clock::now();
    for (std::size_t c = 0; c < counts.w1_commits; ++c) {
      // Commit c takes its own slice of the keys: with batches of 1000, commit 2 writes keys 2000
      // to 2999.
      e->commit_puts(std::span(keys).subspan(c * counts.w1_batch, counts.w1_batch), value);
    }
    w1.rates[e->name()] = static_cast<double>(keys.size()) / seconds_since(start);
    std::fprintf(stderr, "W1 %s done\n", e->name().c_str());
  }
  rows.push_back(w1);

  // The floor of a durable commit, measured next to the workload it bounds.
  const double raw = raw_fdatasync_rate(dir / "raw-sync", counts.raw_syncs);
  Row w2{"W2 " + std::to_string(counts.w2_commits) + " single-put commits", "commits/s", {}};
  for (auto& e : engines) {
    const auto start = Clock::now();
    for (std::size_t c = 0; c < counts.w2_commits; ++c) e->commit_puts(std::span(single_keys).subspan(c, 1), value);
    w2.rates[e->name()] = static_cast<double>(counts.w2_commits) / seconds_since(start);
    std::fprintf(stderr, "W2 %s done\n", e->name().c_str());
  }
  rows.push_back(w2);

  // The read workloads change nothing, so they run in rounds, the engines
  // taking turns within each, and report each engine's median round: a
  // swing of the machine's load then falls on every engine alike.
  for (const unsigned t : {1U, threads}) {
    Row w3{"W3 " + std::to_string(counts.w3_gets) + " gets, " + std::to_string(t) + " thread" + (t == 1 ? "" : "s"),
           "gets/s", {}};
    std::map<std::string, std::vector<double>> rounds;
    for (unsigned r = 0; r < read_rounds; ++r) {
      // The gets draw from the W1 keys alone; the single keys of W2 are in the databases too but
      // are not asked for.
      for (auto& e : engines) rounds[e->name()].push_back(run_gets(*e, keys, counts.w3_gets, counts.w3_batch, t));
    }
    for (auto& [name, rates] : rounds) w3.rates[name] = median(rates);
    std::fprintf(stderr, "W3 %u done\n", t);
    rows.push_back(w3);
  }

  // The scans also pass over the W2 keys, so both sets go into the list against which run_scans
  // checks its counts. std::string sorts by unsigned bytes, as LMDB's default order and SQLite's
  // default collation do.
  std::vector<std::string> sorted = keys;
  sorted.insert(sorted.end(), single_keys.begin(), single_keys.end());
  std::ranges::sort(sorted);
  Row w4{"W4 " + std::to_string(counts.w4_scans) + " scans of " + std::to_string(counts.w4_length), "scans/s", {}};
  std::map<std::string, std::vector<double>> scan_rounds;
  for (unsigned r = 0; r < read_rounds; ++r) {
    for (auto& e : engines) scan_rounds[e->name()].push_back(run_scans(*e, sorted, counts.w4_scans, counts.w4_length));
  }
  for (auto& [name, rates] : scan_rounds) w4.rates[name] = median(rates);
  std::fprintf(stderr, "W4 done\n");
  rows.push_back(w4);

  // Closes the databases before their files are removed. The readers are gone by now, as run_gets
  // and run_scans destroyed their own.
  engines.clear();
  print_table(rows, names, raw);
  std::error_code ignored;
  // With an error_code the removal does not throw, so leftover files do not turn a finished run
  // into a failure.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
