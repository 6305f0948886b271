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
// The child is traced with ptrace and stopped at each entry to a system
// call that may change a file (a seccomp filter picks them out, where the
// system has one), so the kills land at exact points: just before each
// system call that changes a file or a name, every one of them in turn, and
// after the last. What a kill leaves is what the kernel has of the files then
// (the process dies, the machine does not). Power cuts are the page
// store's fault sweeps' business (crash_test.cpp).

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "oskel/db/database_file.hpp"

namespace oskel::testing {
namespace {

namespace fs = std::filesystem;

//! The system calls that may change files or their names, some only with
//! certain arguments (changes_files()).
const std::set<std::uint64_t>& file_calls() {
  static const std::set<std::uint64_t> calls = {
      SYS_openat,   SYS_mkdirat, SYS_ftruncate, SYS_fallocate, SYS_pwrite64, SYS_pwritev, SYS_pwritev2,
      SYS_fdatasync, SYS_fsync,  SYS_renameat,  SYS_renameat2, SYS_linkat,   SYS_unlinkat, SYS_fchmod,
      SYS_fchmodat,
#ifdef SYS_open
      SYS_open,     SYS_creat,   SYS_mkdir,     SYS_rename,    SYS_link,     SYS_unlink,   SYS_chmod,
#endif
  };
  return calls;
}

//! Whether a system call (number and arguments) may change files or their
//! names. Between two such calls the files stay as they are, so a kill just
//! before each of them, and one after the last, meet every state that a
//! kill can leave.
bool changes_files(std::uint64_t nr, const std::uint64_t (&args)[6]) {
  if (nr == SYS_openat) return (args[2] & O_CREAT) != 0;
#ifdef SYS_open
  if (nr == SYS_open) return (args[1] & O_CREAT) != 0;
#endif
  return file_calls().contains(nr);
}

//! Makes the calling process stop for its tracer at the entry to each of
//! file_calls(), and at no other system call: a run then costs the tracer
//! a stop per such call instead of two per system call. False when no
//! such filter can be installed here.
bool stop_at_file_calls() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each test jumps, on a match, past the tests after it and the allowing
  // return, to the stop.
  const std::size_t n = file_calls().size();
  std::size_t i = 0;
  for (const std::uint64_t nr : file_calls()) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr),
                              static_cast<std::uint8_t>(n - i), 0));
    ++i;
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#endif
}

struct TracedRun {
  int points = 0;        //!< kill points the child reached
  bool killed = false;   //!< killed at the point asked for
  int exit_code = -1;    //!< when it ran to its end
};

//! Runs `work` in a child process stopped at every entry to a system call
//! that may change files (only at those where the system can filter them,
//! at every system call otherwise), and kills it with SIGKILL at kill point
//! number `kill_at` (the entry to the call, before the call has done
//! anything) unless it ends before. The kill points are the system calls
//! that may change files (changes_files()). Answers nothing when tracing is
//! not allowed here.
std::optional<TracedRun> run_traced(int kill_at, const std::function<int()>& work) {
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(told[0]);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(120);
    // The tracer learns which way the child stops before it resumes it.
    const char how = stop_at_file_calls() ? 'f' : 'a';
    if (::write(told[1], &how, 1) != 1) ::_exit(121);
    ::close(told[1]);
    ::raise(SIGSTOP);
    ::_exit(work());
  }
  ::close(told[1]);
  char how = 0;
  const bool heard = ::read(told[0], &how, 1) == 1;
  ::close(told[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!WIFSTOPPED(status)) {  // ended: it could not be traced
    return WIFEXITED(status) ? std::optional(TracedRun{0, false, WEXITSTATUS(status)}) : std::nullopt;
  }
  if (!heard) return std::nullopt;
  const bool filtered = how == 'f';
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP);
  TracedRun run;
  int pass_on = 0;  // a signal the child got, handed on as it resumes
  for (;;) {
    ::ptrace(filtered ? PTRACE_CONT : PTRACE_SYSCALL, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(pass_on)));
    pass_on = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
      return run;
    }
    if (WIFSIGNALED(status)) return run;
    const bool stop = filtered ? status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))
                               : WSTOPSIG(status) == (SIGTRAP | 0x80);
    if (!stop) {
      pass_on = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info {};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) return std::nullopt;
    if (filtered) {
      if (info.op != PTRACE_SYSCALL_INFO_SECCOMP || !changes_files(info.seccomp.nr, info.seccomp.args)) continue;
    } else if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info.entry.nr, info.entry.args)) {
      continue;
    }
    if (run.points++ == kill_at) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
      }
      run.killed = true;
      return run;
    }
  }
}

//! A way the first open makes its file.
struct Way {
  const char* name;
  bool empty_file;         //!< an empty file is under the name before the first open
  db::NameChange refused;  //!< the change of a name the file system refuses,
  int error;               //!< with this error (0: none is refused)
  //! Small regions: a new file is written in the same steps, with fewer of
  //! the allocators' pages to write, so that the runs are few and short.
  //! The first way keeps the service's settings.
  bool small_regions;
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// A new file renamed into place where there is none; the empty file under
// the name written in place where the file system refuses the rename (a
// file mounted on its own) or the temporary file (a directory the process
// may not change), each refusal holding for the next open too; and a new
// file given its name as a second link, where the file system has no
// rename that refuses to replace.
constexpr Way WAYS[] = {
    {"NoFile", false, db::NameChange::Rename, 0, false},
    {"AnEmptyFileThatCannotBeRenamedOver", true, db::NameChange::Rename, EBUSY, true},
    {"AnEmptyFileInADirectoryThatMayNotBeChanged", true, db::NameChange::CreateTemp, EACCES, true},
    {"NoRenameThatRefusesToReplace", false, db::NameChange::RenameNoReplace, EINVAL, true},
};

class InterruptedCreation : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    // A memory file system where there is one: a kill leaves there what it
    // leaves on a disk, and its syncs cost nothing, which matters here.
    std::string name = fs::is_directory("/dev/shm") ? "/dev/shm/oskel-creation-XXXXXX" : "/tmp/oskel-creation-XXXXXX";
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    path_ = root_ / "data" / "store.oskel";
  }
  void TearDown() override {
    db::TEST_set_name_change_fault(nullptr);
    fs::remove_all(root_);
  }

  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  //! The first open as a new process makes it: create the database (and
  //! its directory) and commit one value durably, as the service's store
  //! does with its tables; then the process ends without closing it (a
  //! kill during the close is the kill test's business).
  [[noreturn]] void first_open(const db::Builder& settings) const {
    auto db = settings.create(path_);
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

// A first open, in each of the ways it can make its file, killed at each
// point: written in place, too, a file that a kill left part way must be
// one the next open takes over, never one it refuses.
TEST_P(InterruptedCreation, EveryKillOfAFirstOpenLeavesAFileTheNextOpenOpens) {
  const Way& way = GetParam();
  db::Builder settings;
  if (way.small_regions) settings.region_size = 64 * 4096;
  const auto first = [this, &settings]() -> int { first_open(settings); };
  // What the first open finds; the inode of an empty file, which must
  // stay the database's when it is written in place.
  const auto prepare = [&]() -> ino_t {
    fs::remove_all(path_.parent_path());
    if (!way.empty_file) return 0;
    fs::create_directories(path_.parent_path());
    { std::ofstream empty(path_); }
    return inode(path_);
  };
  if (way.error != 0) {
    db::TEST_set_name_change_fault([&way](db::NameChange c) { return c == way.refused ? way.error : 0; });
  }
  // An undisturbed run counts the kill points.
  prepare();
  const auto whole = run_traced(-1, first);
  if (!whole || whole->exit_code == 120) GTEST_SKIP() << "processes cannot be traced here";
  ASSERT_EQ(whole->exit_code, 0);
  ASSERT_GT(whole->points, 10);
  RecordProperty("kill_points", whole->points);

  int refused = 0;
  for (int kill_at = 0; kill_at <= whole->points; ++kill_at) {
    SCOPED_TRACE("killed at point " + std::to_string(kill_at) + " of " + std::to_string(whole->points));
    const ino_t made = prepare();
    const auto run = run_traced(kill_at, first);
    ASSERT_TRUE(run.has_value());
    if (!run->killed) {
      ASSERT_EQ(run->exit_code, 0);
    }
    auto db = settings.create(path_);
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      if (++refused > 3) break;  // enough to show the fault
      continue;
    }
    // Nothing, or the whole commit; and the store goes on working.
    const auto value = get(*db, 1);
    EXPECT_TRUE(!value || *value == "one") << value.value_or("");
    if (!run->killed) {
      EXPECT_EQ(value, "one");
    }
    put(*db, {{2, "two"}});
    EXPECT_EQ(get(*db, 2), "two");
    // This open put its own new file in place, or found one: nothing is
    // left under the temporary name, and the database has one name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(db::new_file_path(path_))));
    EXPECT_EQ(fs::hard_link_count(path_), 1u);
    if (made != 0) {
      EXPECT_EQ(inode(path_), made);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, InterruptedCreation, ::testing::ValuesIn(WAYS),
                         [](const ::testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oskel::testing
