#include "oskel/tree_store/page_store/file_backend.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oskel::tree_store::page_store {

tl::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::create(int fd) {
  // flock locks belong to the open file description, so a second open of the
  // same file conflicts even inside this process.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return tl::unexpected(DatabaseError::database_already_open());
    return tl::unexpected(DatabaseError(StorageError::io(IoError::from_errno(err))));
  }
  return std::unique_ptr<FileBackend>(new FileBackend(fd));
}

FileBackend::~FileBackend() {
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug() const { return "FileBackend { file: fd " + std::to_string(fd_) + " }"; }

tl::expected<std::uint64_t, IoError> FileBackend::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<std::vector<std::uint8_t>, IoError> FileBackend::read(std::uint64_t offset, std::size_t len) const {
  std::vector<std::uint8_t> buffer(len);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    // End of file before the request was filled: a loop without progress.
    if (n == 0) return tl::unexpected(IoError::of(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

tl::expected<void, IoError> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return tl::unexpected(IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, IoError> FileBackend::set_len(std::uint64_t len) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(IoError::from_errno(errno));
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
