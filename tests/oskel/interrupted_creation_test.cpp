// A first open of a database killed at every system call it makes, in turn:
// the next open of the same path must succeed, and find either nothing or
// what the first process committed in full, never a file it refuses.
//
// The fault this guards against: a new file that was created under its own
// name, sized and filled, and given its magic number only at its last
// flush. A kill anywhere between left a file that every later open refused
// with "I/O error: invalid data", although nothing had been stored; the
// service then never started again until someone removed the file.
//
// The child is traced with ptrace and stopped at each entry to and exit
// from a system call, so the kills land at exact points: just before and
// just after each system call that changes a file or a name, every one of
// them in turn. What a kill leaves is what the kernel has of the files then
// (the process dies, the machine does not). Power cuts are the page
// store's fault sweeps' business (crash_test.cpp).

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "database_fixture.hpp"
#include "oskel/db/database_file.hpp"

namespace oskel::testing {
namespace {

namespace fs = std::filesystem;

//! Whether a system call (number and arguments) may change files or their
//! names. Between two such calls the files stay as they are, so a kill just
//! before each of them, and one after the last, meet every state that a
//! kill can leave.
bool changes_files(std::uint64_t nr, const std::uint64_t (&args)[6]) {
  if (nr == SYS_openat) return (args[2] & O_CREAT) != 0;
#ifdef SYS_open
  if (nr == SYS_open) return (args[1] & O_CREAT) != 0;
#endif
  static const std::set<std::uint64_t> calls = {
      SYS_mkdirat,  SYS_ftruncate, SYS_fallocate, SYS_pwrite64, SYS_pwritev, SYS_pwritev2, SYS_fdatasync,
      SYS_fsync,    SYS_renameat,  SYS_renameat2, SYS_linkat,   SYS_unlinkat, SYS_fchmod,  SYS_fchmodat,
#ifdef SYS_open
      SYS_creat,    SYS_mkdir,     SYS_rename,    SYS_link,     SYS_unlink,   SYS_chmod,
#endif
  };
  return calls.contains(nr);
}

struct TracedRun {
  int points = 0;        //!< kill points the child reached
  bool killed = false;   //!< killed at the point asked for
  int exit_code = -1;    //!< when it ran to its end
};

//! Runs `work` in a child process stopped at every entry to a system call,
//! and kills it with SIGKILL at kill point number `kill_at` (the entry to
//! the call, before the call has done anything) unless it ends before. The
//! kill points are the system calls that may change files
//! (changes_files()). Answers nothing when tracing is not allowed here.
std::optional<TracedRun> run_traced(int kill_at, const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!WIFSTOPPED(status)) {  // ended: it could not be traced
    return WIFEXITED(status) ? std::optional(TracedRun{0, false, WEXITSTATUS(status)}) : std::nullopt;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  TracedRun run;
  int pass_on = 0;  // a signal the child got, handed on as it resumes
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_on)));
    pass_on = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
      return run;
    }
    if (WIFSIGNALED(status)) return run;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info {};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) return std::nullopt;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info.entry.nr, info.entry.args)) continue;
    if (run.points++ == kill_at) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
      }
      run.killed = true;
      return run;
    }
  }
}

class InterruptedCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A memory file system where there is one: a kill leaves there what it
    // leaves on a disk, and its syncs cost nothing, which matters here.
    std::string name = fs::is_directory("/dev/shm") ? "/dev/shm/oskel-creation-XXXXXX" : "/tmp/oskel-creation-XXXXXX";
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    path_ = root_ / "data" / "store.oskel";
  }
  void TearDown() override { fs::remove_all(root_); }

  //! The first open as a new process makes it: create the database (and
  //! its directory) and commit one value durably, as the service's store
  //! does with its tables; then the process ends without closing it (a
  //! kill during the close is the kill test's business).
  [[noreturn]] void first_open() const {
    auto db = db::Database::create(path_);
    if (!db) ::_exit(1);
    auto txn = db->begin_write();
    if (!txn) ::_exit(2);
    {
      auto table = txn->open_table(VALUES);
      if (!table || !table->insert(1, "one")) ::_exit(3);
    }
    ::_exit(txn->commit() ? 0 : 4);
  }

  fs::path root_;
  fs::path path_;
};

TEST_F(InterruptedCreation, EveryKillOfAFirstOpenLeavesAFileTheNextOpenOpens) {
  const auto first = [this]() -> int { first_open(); };
  // An undisturbed run counts the kill points.
  const auto whole = run_traced(-1, first);
  if (!whole || whole->exit_code == 120) GTEST_SKIP() << "processes cannot be traced here";
  ASSERT_EQ(whole->exit_code, 0);
  ASSERT_GT(whole->points, 10);
  RecordProperty("kill_points", whole->points);
  fs::remove_all(path_.parent_path());

  int refused = 0;
  for (int kill_at = 0; kill_at <= whole->points; ++kill_at) {
    SCOPED_TRACE("killed at point " + std::to_string(kill_at) + " of " + std::to_string(whole->points));
    const auto run = run_traced(kill_at, first);
    ASSERT_TRUE(run.has_value());
    if (!run->killed) {
      ASSERT_EQ(run->exit_code, 0);
    }
    {
      auto db = db::Database::create(path_);
      if (!db) {
        ADD_FAILURE() << db.error().to_string();
        if (++refused > 3) break;  // enough to show the fault
      } else {
        // Nothing, or the whole commit; and the store goes on working.
        const auto value = get(*db, 1);
        EXPECT_TRUE(!value || *value == "one") << value.value_or("");
        if (!run->killed) {
          EXPECT_EQ(value, "one");
        }
        put(*db, {{2, "two"}});
        EXPECT_EQ(get(*db, 2), "two");
        // This open put its own new file in place, or found one: nothing
        // is left under the temporary name.
        EXPECT_FALSE(fs::exists(db::new_file_path(path_)));
      }
    }
    fs::remove_all(path_.parent_path());
  }
}

}  // namespace
}  // namespace oskel::testing
