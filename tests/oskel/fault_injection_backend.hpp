#pragma once

// A byte store for crash tests. It keeps the file as of the last sync beside
// the file as reads see it, counts every write, sync and length change, and
// can fail one of them or "crash": from the chosen operation on every call
// fails, and `crash_image` gives what a disk could hold afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "oskel/db/storage_backend.hpp"

namespace oskel::testing {

enum class FaultKind : std::uint8_t { None, FailWrite, FailSync, Crash };
//! What survives of the writes made since the last sync.
enum class CrashPolicy : std::uint8_t { DropUnsynced, KeepAll, KeepRandom };

struct FaultDisk {
  struct Op {
    bool is_resize = false;
    std::uint64_t offset = 0;  // or the new length of a resize
    std::vector<std::uint8_t> data;
  };

  std::mutex mutex;
  std::vector<std::uint8_t> durable;
  std::vector<std::uint8_t> current;
  std::vector<Op> unsynced;
  std::int64_t writes = 0;  // counts, for choosing the fault
  std::int64_t syncs = 0;
  std::int64_t ops = 0;  // writes, syncs and length changes together

  FaultKind kind = FaultKind::None;
  std::int64_t at = -1;  // index among writes, syncs or ops, by kind
  bool tear = false;     // a crashing write leaves its first half behind
  bool crashed = false;

  explicit FaultDisk(std::vector<std::uint8_t> image = {}) : durable(image), current(std::move(image)) {}

  std::vector<std::uint8_t> crash_image(CrashPolicy policy, std::uint32_t seed) {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> image = durable;
    std::mt19937 rng(seed);
    for (const Op& op : unsynced) {
      if (policy == CrashPolicy::DropUnsynced) break;
      if (policy == CrashPolicy::KeepRandom && (rng() & 1) == 0) continue;
      apply_op(image, op);
    }
    return image;
  }

  static void apply_op(std::vector<std::uint8_t>& image, const Op& op) {
    if (op.is_resize) {
      image.resize(op.offset, 0);
      return;
    }
    if (image.size() < op.offset + op.data.size()) image.resize(op.offset + op.data.size(), 0);
    std::copy(op.data.begin(), op.data.end(), image.begin() + static_cast<std::ptrdiff_t>(op.offset));
  }
};

class FaultInjectionBackend final : public db::StorageBackend {
 public:
  explicit FaultInjectionBackend(std::shared_ptr<FaultDisk> disk) : disk_(std::move(disk)) {}

  [[nodiscard]] std::string debug() const override { return "FaultInjectionBackend"; }

  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override {
    std::lock_guard lock(disk_->mutex);
    if (disk_->crashed) return tl::unexpected(dead());
    return disk_->current.size();
  }

  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override {
    std::lock_guard lock(disk_->mutex);
    if (disk_->crashed) return tl::unexpected(dead());
    if (offset > disk_->current.size() || len > disk_->current.size() - offset) {
      return tl::unexpected(IoError::of(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    }
    const auto first = disk_->current.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(len));
  }

  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override {
    std::lock_guard lock(disk_->mutex);
    if (crash_now()) return tl::unexpected(dead());
    disk_->current.resize(len, 0);
    disk_->unsynced.push_back({true, len, {}});
    return {};
  }

  [[nodiscard]] tl::expected<void, IoError> sync_data(bool /*eventual*/) override {
    std::lock_guard lock(disk_->mutex);
    const std::int64_t index = disk_->syncs++;
    if (crash_now()) return tl::unexpected(dead());
    if (disk_->kind == FaultKind::FailSync && disk_->at == index) return tl::unexpected(IoError::from_errno(5));
    // Bring the synced image up to date with what was written since.
    for (const auto& op : disk_->unsynced) FaultDisk::apply_op(disk_->durable, op);
    disk_->unsynced.clear();
    return {};
  }

  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(disk_->mutex);
    const std::int64_t index = disk_->writes++;
    const bool crashing = disk_->kind == FaultKind::Crash && !disk_->crashed && disk_->at == disk_->ops;
    if (crash_now()) {
      if (crashing && disk_->tear) apply(offset, data.first(data.size() / 2));
      return tl::unexpected(dead());
    }
    if (disk_->kind == FaultKind::FailWrite && disk_->at == index) return tl::unexpected(IoError::from_errno(28));
    apply(offset, data);
    return {};
  }

 private:
  static IoError dead() { return IoError::from_errno(5); }

  // REQUIRES: disk_->mutex held. Counts one mutating operation and answers
  // whether the disk is (now) dead.
  bool crash_now() {
    const std::int64_t op = disk_->ops++;
    if (disk_->kind == FaultKind::Crash && op >= disk_->at) disk_->crashed = true;
    return disk_->crashed;
  }

  void apply(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (disk_->current.size() < offset + data.size()) disk_->current.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), disk_->current.begin() + static_cast<std::ptrdiff_t>(offset));
    disk_->unsynced.push_back({false, offset, std::vector<std::uint8_t>(data.begin(), data.end())});
  }

  std::shared_ptr<FaultDisk> disk_;
};

}  // namespace oskel::testing
