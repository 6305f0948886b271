#include "oskel/tree_store/page_store/file_backend.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <thread>

namespace oskel::tree_store::page_store {

namespace {

using FileId = std::pair<std::uint64_t, std::uint64_t>;

std::optional<FileId> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

//! The files that backends of this process hold locked, so that an open
//! that meets a lock tells its own process's lock (which no wait releases)
//! from another process's.
struct LockedFiles {
  std::mutex mutex;
  std::multiset<FileId> ids;  // guarded by mutex

  //! Never destroyed, so a backend that outlives static destruction can
  //! still leave the table.
  static LockedFiles& instance() {
    static auto* files = new LockedFiles;
    return *files;
  }
  bool contains(const FileId& id) {
    std::lock_guard lock(mutex);
    return ids.contains(id);
  }
};

//! The system's page: the unit in which the kernel caches, dirties and
//! counts the file's bytes, once each cached block is one page.
std::size_t system_page_bytes() {
  static const std::size_t bytes = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return bytes;
}

//! Reads through the descriptor read ahead nothing, so that the pages they
//! bring into the kernel's cache are blocks of one page each (see the class
//! comment). Advice only: a kernel that ignores it costs more writes, never
//! a wrong byte.
void read_nothing_ahead(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); }

}  // namespace

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(
    int fd, std::size_t mapped_bytes, std::chrono::steady_clock::time_point wait_until) {
  // flock locks belong to the open file description, so a second open of the
  // same file conflicts even inside this process.
  for (;;) {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return tl::unexpected(DatabaseError(StorageError::io(IoError::from_errno(err))));
    }
    const auto now = std::chrono::steady_clock::now();
    const auto id = file_id(fd);
    if (now >= wait_until || (id && LockedFiles::instance().contains(*id))) {
      ::close(fd);
      return tl::unexpected(DatabaseError::database_already_open());
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(LOCK_RETRY_PAUSE, wait_until - now));
  }
  read_nothing_ahead(fd);
  return std::unique_ptr<FileBackend>(new FileBackend(fd, mapped_bytes));
}

namespace {

//! Mappings grow in steps of this many bytes (or by doubling, when more):
//! address space only, as nothing is read before it is asked for.
constexpr std::uint64_t MAP_STEP = std::uint64_t{1} << 30;

}  // namespace

FileBackend::FileBackend(int fd, std::size_t mapped_bytes)
    : fd_(fd),
      span_limit_(mapped_bytes == UNBOUNDED ? UNBOUNDED : std::max<std::size_t>(1, mapped_bytes / SPAN_BYTES)),
      drop_after_(span_limit_ > UINT64_MAX / (8 * SPAN_BYTES) ? UINT64_MAX : span_limit_ * 8 * SPAN_BYTES) {
  id_ = file_id(fd_);
  if (id_) {
    LockedFiles& files = LockedFiles::instance();
    std::lock_guard lock(files.mutex);
    files.ids.insert(*id_);
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    file_len_.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_release);
    std::lock_guard lock(map_mutex_);
    map_at_least(static_cast<std::uint64_t>(st.st_size));
  }
}

FileBackend::~FileBackend() {
  for (const auto& m : mappings_) ::munmap(const_cast<std::uint8_t*>(m->base), m->len);
  // Out of the table before the lock goes: an open that meets the lock
  // afterwards waits for it rather than failing at once.
  if (id_) {
    LockedFiles& files = LockedFiles::instance();
    std::lock_guard lock(files.mutex);
    files.ids.erase(files.ids.find(*id_));
  }
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

void FileBackend::map_at_least(std::uint64_t len) {
  if (len == 0) return;
  const Mapping* current = mapping_.load(std::memory_order_relaxed);
  if (current != nullptr && current->len >= len) return;
  std::uint64_t want = (len + MAP_STEP - 1) / MAP_STEP * MAP_STEP;
  if (current != nullptr) want = std::max(want, 2 * current->len);
  if (want > static_cast<std::uint64_t>(SIZE_MAX)) return;
  void* base = ::mmap(nullptr, static_cast<std::size_t>(want), PROT_READ, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) return;  // reads past the old mapping use pread
  // A fault reads its own page only, never a block around it (see the
  // class comment on the cache); advice, so a refusal changes nothing else.
  (void)::madvise(base, static_cast<std::size_t>(want), MADV_RANDOM);
  const auto first = reinterpret_cast<std::uintptr_t>(base) >> SPAN_SHIFT;
  const std::size_t spans = ((reinterpret_cast<std::uintptr_t>(base) + want - 1) >> SPAN_SHIFT) - first + 1;
  const std::size_t words = (spans + 63) / 64;
  mappings_.push_back(std::make_unique<Mapping>(Mapping{static_cast<const std::uint8_t*>(base), want, first,
                                                        std::make_unique<std::atomic<std::uint64_t>[]>(words), words}));
  mapping_.store(mappings_.back().get(), std::memory_order_release);
}

bool FileBackend::admit(const Mapping& m, std::uintptr_t span) const {
  const std::uint64_t bit = std::uint64_t{1} << (span % 64);
  // Room is taken before the mark is set, so the marks never outnumber
  // the bound.
  std::size_t admitted = admitted_spans_.load(std::memory_order_relaxed);
  do {
    // Full: the span may still have been admitted by another reader since
    // the caller looked.
    if (admitted >= span_limit_) return (m.touched[span / 64].load(std::memory_order_relaxed) & bit) != 0;
  } while (!admitted_spans_.compare_exchange_weak(admitted, admitted + 1, std::memory_order_relaxed));
  // Release, paired with the drop's acquire: a drop that clears this mark
  // subtracts it after the room taken for it was added, so the count never
  // falls below the marks.
  if ((m.touched[span / 64].fetch_or(bit, std::memory_order_release) & bit) != 0) {
    admitted_spans_.fetch_sub(1, std::memory_order_relaxed);  // another reader admitted it meanwhile
    return true;
  }
  // The mapping's pages are read without read-around (see the class
  // comment): the span is asked for whole once, as single-page blocks.
  const auto base = reinterpret_cast<std::uintptr_t>(m.base);
  const std::uintptr_t start = (m.first_span + span) << SPAN_SHIFT;
  const std::uint64_t from = start > base ? start - base : 0;
  const std::uint64_t to =
      std::min<std::uint64_t>(start + SPAN_BYTES - base, file_len_.load(std::memory_order_acquire));
  if (from < to) read_around(from, to - from);
  return true;
}

void FileBackend::read_around(std::uint64_t offset, std::uint64_t len) const {
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

void FileBackend::note_unmapped_read(std::size_t len) const {
  const std::uint64_t before = unmapped_reads_.fetch_add(len, std::memory_order_relaxed);
  // Only the read that reaches the limit drops.
  if (before < drop_after_ && before + len >= drop_after_) drop_mapped_pages();
}

void FileBackend::drop_mapped_pages() const {
  std::lock_guard lock(map_mutex_);
  unmapped_reads_.store(0, std::memory_order_relaxed);
  drops_.fetch_add(1, std::memory_order_relaxed);
  // The marks go before the pages: a span admitted while this runs keeps
  // its mark and has its pages dropped below at worst.
  std::size_t cleared = 0;
  for (const auto& m : mappings_) {
    for (std::size_t w = 0; w < m->touched_words; ++w) {
      cleared += static_cast<std::size_t>(std::popcount(m->touched[w].exchange(0, std::memory_order_acquire)));
    }
  }
  admitted_spans_.fetch_sub(cleared, std::memory_order_relaxed);
  // Every mapping up to the file's end, not only the admitted spans: this
  // also lets go of what the last drop left mapped. No page past the end of
  // the file is mapped.
  const std::uint64_t file_len = file_len_.load(std::memory_order_acquire);
  for (const auto& m : mappings_) {
    const std::uint64_t len = std::min(m->len, file_len);
    if (len > 0) (void)::madvise(const_cast<std::uint8_t*>(m->base), static_cast<std::size_t>(len), MADV_DONTNEED);
  }
}

void FileBackend::note_end(std::uint64_t end) {
  std::uint64_t known = file_len_.load(std::memory_order_relaxed);
  while (known < end && !file_len_.compare_exchange_weak(known, end, std::memory_order_release)) {
  }
}

void FileBackend::read_ahead_whole_file() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto len = static_cast<std::uint64_t>(st.st_size);
  for (std::uint64_t at = 0; at < len; at += WALK_PIECE_BYTES) {
    read_around(at, std::min(WALK_PIECE_BYTES, len - at));
  }
}

std::string FileBackend::debug() const { return "FileBackend { file: fd " + std::to_string(fd_) + " }"; }

tl::expected<std::uint64_t, IoError> FileBackend::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset, std::size_t len) const {
  std::vector<std::uint8_t> buffer(len);
  if (auto r = read_into(offset, buffer); !r) return tl::unexpected(std::move(r.error()));
  return buffer;
}

tl::expected<void, IoError> FileBackend::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return {};
  const std::uint64_t end = offset + out.size();
  bool refused = false;  // the mapping holds the bytes, but has no room for their spans
  if (end > offset) {
    StripeLock& lock = map_locks_[(offset >> 12) % MAP_LOCKS].lock;
    std::shared_lock held(lock);
    const Mapping* m = mapping_.load(std::memory_order_acquire);
    if (m != nullptr && end <= m->len && end <= file_len_.load(std::memory_order_acquire)) {
      if (admitted(*m, offset, out.size())) {
        std::memcpy(out.data(), m->base + offset, out.size());
        return {};
      }
      refused = true;
    }
  }
  auto read = pread_into(offset, out);
  // Outside the map lock: a shrink holds the remap mutex, which a drop
  // takes, while it waits for every map lock.
  if (read && refused) note_unmapped_read(out.size());
  return read;
}

tl::expected<void, IoError> FileBackend::pread_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::size_t len = out.size();
  std::size_t done = 0;
  // What the kernel's cache holds is copied at once; at the first byte it
  // does not hold, the window around the rest is asked for, and the read
  // waits for it.
  bool waits = cached_only_refused_.load(std::memory_order_relaxed);
  while (done < len) {
    const std::uint64_t at = offset + done;
    ssize_t n;
    if (!waits) {
      iovec rest{out.data() + done, len - done};
      n = ::preadv2(fd_, &rest, 1, static_cast<off_t>(at), RWF_NOWAIT);
      if (n < 0 && errno == EAGAIN) {
        const std::uint64_t from = at / READ_AROUND_BYTES * READ_AROUND_BYTES;
        const std::uint64_t to = (offset + len + READ_AROUND_BYTES - 1) / READ_AROUND_BYTES * READ_AROUND_BYTES;
        read_around(from, to - from);
        waits = true;
        continue;
      }
      // A kernel or file system that cannot tell: every read waits.
      if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        cached_only_refused_.store(true, std::memory_order_relaxed);
        waits = true;
        continue;
      }
    } else {
      n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(at));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    // End of file before the request was filled: a loop without progress.
    if (n == 0) return tl::unexpected(IoError::of(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, IoError> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // One system call per system page of the file, each ending at a page's
  // end or the data's: the kernel sizes the cached block a write makes by
  // that write, so no call makes a block that a later write of one page
  // would dirty whole.
  const std::uint64_t page = system_page_bytes();
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - done, page - at % page));
    const ssize_t n = ::pwrite(fd_, data.data() + done, piece, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return tl::unexpected(IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  note_end(offset + data.size());
  return {};
}

tl::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  std::lock_guard lock(map_mutex_);
  if (len < file_len_.load(std::memory_order_acquire)) {
    // Readers of the bytes about to go finish first; later ones see the
    // new length and read with pread, which reports the end of the file.
    for (auto& l : map_locks_) l.lock.lock();
    file_len_.store(len, std::memory_order_release);
    for (auto& l : map_locks_) l.lock.unlock();
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(IoError::from_errno(errno));
  file_len_.store(len, std::memory_order_release);
  map_at_least(len);
  return {};
}

tl::expected<void, IoError> FileBackend::sync_data(bool /*eventual*/) {
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace oskel::tree_store::page_store
