// Repairs damaged database files. Each input builds a small file left as by
// a crash, with one table and a list of freed pages, then either stores the
// input as that list's bytes (mode 0: counts and page numbers the repair must
// check, under valid checksums) or flips bytes of the finished file (mode 1:
// super-header, commit slots and pages). Opening, the allocator-state lookup
// and the repair must each end in a value or an error; nothing may crash,
// hang or grow the file without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "oskel/db/repair.hpp"
#include "oskel/system_types.hpp"
#include "oskel/tree_store/table_tree.hpp"

namespace {

using namespace oskel;
using tree_store::page_store::TransactionalMemory;

constexpr std::size_t PAGE = 512;
constexpr std::size_t MAX_FILE = std::size_t{64} << 20;

//! A file in memory shared by the stores opened over it.
struct Image {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
};

class ImageBackend final : public db::StorageBackend {
 public:
  explicit ImageBackend(std::shared_ptr<Image> image) : image_(std::move(image)) {}
  [[nodiscard]] std::string debug() const override { return "ImageBackend"; }
  [[nodiscard]] tl::expected<std::uint64_t, IoError> len() const override {
    std::lock_guard lock(image_->mutex);
    return image_->bytes.size();
  }
  [[nodiscard]] tl::expected<std::vector<std::uint8_t>, IoError> read(std::uint64_t offset,
                                                                      std::size_t len) const override {
    std::lock_guard lock(image_->mutex);
    if (offset > image_->bytes.size() || len > image_->bytes.size() - offset) {
      return tl::unexpected(IoError::of(IoError::Kind::UnexpectedEof, "read past the end"));
    }
    const auto at = image_->bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<std::uint8_t>(at, at + static_cast<std::ptrdiff_t>(len));
  }
  [[nodiscard]] tl::expected<void, IoError> set_len(std::uint64_t len) override {
    std::lock_guard lock(image_->mutex);
    // The repair may grow a file by a step, never to whatever a damaged
    // header claims.
    if (len > MAX_FILE) std::abort();
    image_->bytes.resize(len, 0);
    return {};
  }
  [[nodiscard]] tl::expected<void, IoError> sync_data(bool) override { return {}; }
  [[nodiscard]] tl::expected<void, IoError> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(image_->mutex);
    if (offset + data.size() > MAX_FILE) std::abort();
    if (image_->bytes.size() < offset + data.size()) image_->bytes.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), image_->bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
  }

 private:
  std::shared_ptr<Image> image_;
};

void require(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<TransactionalMemory> open(const std::shared_ptr<Image>& image) {
  auto mem = TransactionalMemory::create(std::make_unique<ImageBackend>(image), true, PAGE, std::uint64_t{1} << 18, 1 << 16,
                                         1 << 16, true);
  if (!mem) return nullptr;
  return std::shared_ptr<TransactionalMemory>(std::move(*mem));
}

//! The bytes of a file that crashed after one commit: a table of one pair
//! and a freed-page list holding `list`.
std::vector<std::uint8_t> crashed_file(std::span<const std::uint8_t> list) {
  auto image = std::make_shared<Image>();
  auto mem = open(image);
  require(mem != nullptr && mem->begin_writable().has_value());
  auto freed = std::make_shared<tree_store::FreedPages>();
  // Closing a table of tables closes its tracker: each gets its own.
  const auto tracker = [] {
    return std::make_shared<tree_store::AllocatedPages>(tree_store::page_store::PageTrackerPolicy::ignore());
  };
  const auto numbers = tree_store::TableTypes::of<Value<std::uint64_t>, Value<std::uint64_t>>();
  const auto lists = tree_store::TableTypes::of<Value<TransactionIdWithPagination>, Value<PageList>>();

  auto user_pages = tracker();
  tree_store::TableTreeMut user(std::nullopt, nullptr, mem, freed, user_pages);
  require(user.get_or_create_table("numbers", tree_store::TableType::Normal, numbers).has_value());
  tree_store::BtreeMut table(std::nullopt, nullptr, mem, freed, user_pages, layout_of<std::uint64_t, std::uint64_t>());
  const auto key = Value<std::uint64_t>::as_bytes(7);
  require(table.insert(Bytes(key.data(), key.size()), Bytes(key.data(), key.size())).has_value());
  user.stage_update_table_root("numbers", table.get_root(), 1);
  auto user_root = user.flush_and_close();
  require(user_root.has_value());

  auto system_pages = tracker();
  tree_store::TableTreeMut system(std::nullopt, nullptr, mem, freed, system_pages);
  require(system.get_or_create_table(std::string(DATA_FREED_TABLE.name), tree_store::TableType::Normal, lists)
              .has_value());
  tree_store::BtreeMut freed_list(std::nullopt, nullptr, mem, freed, system_pages,
                                  layout_of<TransactionIdWithPagination, PageList>());
  const auto list_key = Value<TransactionIdWithPagination>::as_bytes({1, 0});
  require(freed_list.insert(Bytes(list_key.data(), list_key.size()), list).has_value());
  system.stage_update_table_root(std::string(DATA_FREED_TABLE.name), freed_list.get_root(), 1);
  auto system_root = system.flush_and_close();
  require(system_root.has_value());

  require(mem->commit(user_root->root, system_root->root, std::nullopt, 1, false, false).has_value());
  std::lock_guard lock(image->mutex);
  return image->bytes;  // taken before the store closes and marks the file clean
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  auto image = std::make_shared<Image>();
  if (data[0] % 2 == 0) {
    image->bytes = crashed_file(input);
  } else {
    // Patches of three bytes: a 16-bit offset into the first 64 KiB (header,
    // allocator pages, the first tree pages) and the bits to flip.
    static const std::vector<std::uint8_t> base = [] {
      const std::uint8_t empty_list[8] = {};
      return crashed_file(empty_list);
    }();
    image->bytes = base;
    for (std::size_t i = 0; i + 3 <= input.size(); i += 3) {
      const std::size_t at = input[i] | (std::size_t{input[i + 1]} << 8);
      if (at < image->bytes.size()) image->bytes[at] ^= input[i + 2];
    }
  }
  auto mem = open(image);
  if (!mem) return 0;
  (void)db::get_allocator_state_table(mem);
  auto needs = mem->needs_repair();
  if (!needs || !*needs) return 0;
  auto roots = db::do_repair(mem, {});
  if (!roots) return 0;
  if (!mem->begin_writable()) return 0;
  (void)mem->commit(roots->data_root, roots->system_root, roots->freed_root, 2, false, false);
  return 0;
}
