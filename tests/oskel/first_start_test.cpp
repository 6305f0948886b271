// What a first open of a database does with what it finds under the name:
// it makes the database only where there is nothing, an empty regular file
// (where a link leads, if the name is a link), or its own leftovers, and
// refuses everything else with an error that names the file.
//
// The faults these guard against: a new file made under a temporary name
// and renamed over the name replaced a link to an empty file with a regular
// file (the database then beside the link's target, the target left empty),
// deleted a FIFO or a device node under the name, failed where the empty
// file could not be renamed over (a file mounted on its own, as containers
// do; a directory the service may not change), emptied a temporary name
// that was a second name of another file, and, where the file system has
// no rename that refuses to replace, could leave the temporary name on the
// live database, for a later first start to empty. And the open's errors
// named no file: a file that is no database was refused "I/O error:
// invalid data", with no word of which file or what to do.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "database_fixture.hpp"
#include "oskel/db/database_file.hpp"
#include "oskel/tree_store/page_store/header.hpp"

namespace oskel::testing {
namespace {

namespace fs = std::filesystem;
using db::NameChange;

struct Paths {
  fs::path name;       //!< where the database is opened
  fs::path elsewhere;  //!< another directory
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

bool begins_as_database(const fs::path& p) {
  const std::string head = contents(p).substr(0, tree_store::page_store::MAGIC_NUMBER.size());
  return std::equal(head.begin(), head.end(), tree_store::page_store::MAGIC_NUMBER.begin(),
                    tree_store::page_store::MAGIC_NUMBER.end(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/oskel-first-start-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    paths_ = {root_ / "data" / "store.oskel", root_ / "elsewhere"};
    fs::create_directories(paths_.name.parent_path());
    fs::create_directories(paths_.elsewhere);
  }
  void TearDown() override {
    db::TEST_set_name_change_fault(nullptr);
    fs::remove_all(root_);
  }

  //! An open that works: a value committed is there after a reopen, and
  //! no temporary name is left beside the name or where it leads.
  void expect_opens(const fs::path& path) {
    {
      auto db = db::Database::create(path);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      put(*db, {{1, "one"}});
    }
    auto again = db::Database::create(path);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(get(*again, 1), "one");
    for (const fs::path& p : {path, fs::canonical(path)}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(db::new_file_path(p)))) << p;
    }
    EXPECT_EQ(lstat_of(fs::canonical(path)).st_nlink, 1u);
  }

  fs::path root_;
  Paths paths_;
};

// Every shape a name can have, each opened as the service opens its store.
TEST_F(FirstStart, TakesOverOnlyWhatItMadeAndNamesWhatItRefuses) {
  struct Case {
    const char* name;
    std::function<bool(const Paths&)> make;  //!< false: cannot be made here (the case is skipped)
    std::function<int(NameChange)> fault;    //!< what the file system refuses; null: nothing
    const char* refused_file;                //!< "": opens; else "name" or "temp": the file the error names
    const char* says;                        //!< a phrase of the refusal
    std::function<void(const Paths&)> after;
  };
  const auto nothing = [](const Paths&) { return true; };
  const auto empty_file = [](const Paths& p) {
    write_file(p.name, "");
    return true;
  };
  const auto fails = [](NameChange change, int err) {
    return [change, err](NameChange c) { return c == change ? err : 0; };
  };
  // The inode of what was made under the name, to tell a file filled in
  // place from one renamed over it.
  static ino_t made_ino = 0;
  const auto empty_file_kept = [](const Paths& p) {
    write_file(p.name, "");
    made_ino = lstat_of(p.name).st_ino;
    return true;
  };
  const auto filled_in_place = [](const Paths& p) {
    EXPECT_EQ(lstat_of(p.name).st_ino, made_ino);
    EXPECT_TRUE(begins_as_database(p.name));
  };
  const Case cases[] = {
      {"no file", nothing, nullptr, "", "", nullptr},
      {"an empty regular file", empty_file, nullptr, "", "", nullptr},
      {"a link to an empty file elsewhere",
       [](const Paths& p) {
         write_file(p.elsewhere / "db", "");
         fs::create_symlink(p.elsewhere / "db", p.name);
         return true;
       },
       nullptr, "", "",
       [](const Paths& p) {
         // The link stays, and the database is where it leads.
         ASSERT_TRUE(fs::is_symlink(p.name));
         EXPECT_EQ(fs::read_symlink(p.name), p.elsewhere / "db");
         EXPECT_TRUE(begins_as_database(p.elsewhere / "db"));
       }},
      {"a link to nowhere",
       [](const Paths& p) {
         fs::create_symlink(p.elsewhere / "gone", p.name);
         return true;
       },
       nullptr, "name", "which does not exist",
       [](const Paths& p) {
         EXPECT_TRUE(fs::is_symlink(p.name));
         EXPECT_FALSE(fs::exists(p.elsewhere / "gone"));
       }},
      {"a FIFO", [](const Paths& p) { return ::mkfifo(p.name.c_str(), 0600) == 0; }, nullptr, "name", "a FIFO",
       [](const Paths& p) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p.name))); }},
      {"a character device",
       // The numbers of /dev/null; not every container may make one.
       [](const Paths& p) { return ::mknod(p.name.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }, nullptr, "name",
       "a character device", [](const Paths& p) { EXPECT_TRUE(fs::is_character_file(fs::symlink_status(p.name))); }},
      {"a directory",
       [](const Paths& p) {
         fs::create_directory(p.name);
         write_file(p.name / "inside", "kept");
         return true;
       },
       nullptr, "name", "a directory", [](const Paths& p) { EXPECT_EQ(contents(p.name / "inside"), "kept"); }},
      {"a leftover of an interrupted creation under the temporary name",
       [](const Paths& p) {
         write_file(db::new_file_path(p.name), "half a header");
         return true;
       },
       nullptr, "", "", nullptr},
      {"a temporary name that is a second name of another file",
       [](const Paths& p) {
         write_file(p.elsewhere / "other", "keep me");
         fs::create_hard_link(p.elsewhere / "other", db::new_file_path(p.name));
         return true;
       },
       nullptr, "temp", "2 names",
       [](const Paths& p) {
         EXPECT_EQ(contents(p.elsewhere / "other"), "keep me");
         EXPECT_FALSE(fs::exists(p.name));
       }},
      {"a temporary name that is a FIFO",
       [](const Paths& p) { return ::mkfifo(db::new_file_path(p.name).c_str(), 0600) == 0; }, nullptr, "temp",
       "a FIFO", [](const Paths& p) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(db::new_file_path(p.name)))); }},
      {"a file that is not a database",
       // As the earlier version's interrupted first start left it: sized,
       // without its magic number.
       [](const Paths& p) {
         write_file(p.name, std::string(1 << 20, '\0'));
         return true;
       },
       nullptr, "name", "not a database file",
       [](const Paths& p) { EXPECT_EQ(contents(p.name), std::string(1 << 20, '\0')); }},
      {"what an interrupted fill in place left",
       [](const Paths& p) {
         write_file(p.name, std::string(db::FILL_MARKER.begin(), db::FILL_MARKER.end()) + std::string(5000, 'x'));
         return true;
       },
       nullptr, "", "", nullptr},
      {"an empty file mounted on its own (the rename answers EBUSY)", empty_file_kept,
       fails(NameChange::Rename, EBUSY), "", "", filled_in_place},
      {"an empty file on another file system than its directory (EXDEV)", empty_file_kept,
       fails(NameChange::Rename, EXDEV), "", "", filled_in_place},
      {"an empty file in a directory the service may not change (EACCES)", empty_file_kept,
       fails(NameChange::CreateTemp, EACCES), "", "", filled_in_place},
      {"an empty file in a read-only directory (EROFS)", empty_file_kept, fails(NameChange::CreateTemp, EROFS), "",
       "", filled_in_place},
      {"no file, on a file system without renames that refuse to replace", nothing,
       fails(NameChange::RenameNoReplace, EINVAL), "", "", nullptr},
      {"no file, and the temporary file may not be made", nothing, fails(NameChange::CreateTemp, EACCES), "temp",
       "Permission denied", [](const Paths& p) { EXPECT_FALSE(fs::exists(p.name)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.make(paths_)) {
      std::cout << "skipped (cannot be made here): " << c.name << "\n";
      continue;
    }
    db::TEST_set_name_change_fault(c.fault);
    if (*c.refused_file == '\0') {
      expect_opens(paths_.name);
    } else {
      const fs::path named = std::string(c.refused_file) == "temp" ? db::new_file_path(paths_.name) : paths_.name;
      std::optional<std::string> text;
      for (int attempt = 0; attempt < 2; ++attempt) {
        const auto opened = db::Database::create(paths_.name);
        EXPECT_FALSE(opened.has_value()) << "opened";
        if (opened) break;
        // Refused again, the same way: nothing was changed on the way.
        if (text) {
          EXPECT_EQ(opened.error().to_string(), *text);
          break;
        }
        text = opened.error().to_string();
        EXPECT_EQ(text->rfind(named.string() + ": ", 0), 0u) << *text;
        EXPECT_NE(text->find(c.says), std::string::npos) << *text;
      }
    }
    db::TEST_set_name_change_fault(nullptr);
    if (c.after) c.after(paths_);
  }
}

// A file that is no database says what it is and what to do about it, as
// the service shows it.
TEST_F(FirstStart, AFileThatIsNoDatabaseIsNamedWithWhatToDo) {
  write_file(paths_.name, "some notes\n");
  const auto opened = db::Database::create(paths_.name);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(),
            paths_.name.string() +
                ": I/O error: not a database file (it does not begin as one); if nothing was stored in it, move it "
                "away and the next start makes a new database");
  EXPECT_EQ(contents(paths_.name), "some notes\n");
}

// Without a rename that refuses to replace, a new file gets its name as a
// second link and loses its temporary name after. A process that ends
// between the two leaves the temporary name on the database: the next open
// removes it, so that a first start after the database was moved away
// makes a new one instead of emptying the moved one through that name.
TEST_F(FirstStart, ATemporaryNameLeftOnTheDatabaseGoesAtTheNextOpen) {
  {
    auto db = db::Database::create(paths_.name);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    put(*db, {{1, "one"}});
  }
  fs::create_hard_link(paths_.name, db::new_file_path(paths_.name));
  {
    auto db = db::Database::create(paths_.name);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(get(*db, 1), "one");
  }
  EXPECT_FALSE(fs::exists(db::new_file_path(paths_.name)));
  EXPECT_EQ(lstat_of(paths_.name).st_nlink, 1u);

  // Moved away, as a user makes room for a new database.
  const fs::path moved = paths_.elsewhere / "moved.oskel";
  fs::rename(paths_.name, moved);
  {
    auto fresh = db::Database::create(paths_.name);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    EXPECT_EQ(get(*fresh, 1), std::nullopt);
  }
  auto kept = db::Database::create(moved);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(get(*kept, 1), "one");
}

//! Runs `work` in a child process and answers its exit code, or nothing
//! when the child could not set itself up (`work` answers 77 then).
std::optional<int> in_child(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(work());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

// The same refusals of the file system as above, made for real where this
// process may make them: an empty file that is a mount point of its own
// (bind-mounted, as a container is given one), and an empty file the
// service owns in a directory it may not change.
TEST_F(FirstStart, AnEmptyFileThatCannotBeRenamedOverIsFilledInPlace) {
  const fs::path source = paths_.elsewhere / "mounted";
  write_file(source, "");
  write_file(paths_.name, "");
  const auto mounted = in_child([&] {
    // A mount table of the child's own, which nothing outside sees.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), paths_.name.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    auto db = db::Database::create(paths_.name);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().to_string().c_str());
      return 1;
    }
    put(*db, {{1, "one"}});
    return 0;
  });
  if (!mounted) {
    std::cout << "skipped: no mount namespace here\n";
  } else {
    EXPECT_EQ(*mounted, 0);
    EXPECT_TRUE(begins_as_database(source));
    EXPECT_EQ(contents(paths_.name), "");
    EXPECT_FALSE(fs::exists(db::new_file_path(paths_.name)));
    auto db = db::Database::create(source);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(get(*db, 1), "one");
  }

  if (::geteuid() != 0) GTEST_SKIP() << "the other user's case needs root to become that user";
  constexpr uid_t NOBODY = 65534;
  const fs::path locked_dir = root_ / "locked";
  fs::create_directory(locked_dir);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(locked_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path owned = locked_dir / "store.oskel";
  write_file(owned, "");
  ASSERT_EQ(::chown(owned.c_str(), NOBODY, NOBODY), 0);
  const ino_t ino = lstat_of(owned).st_ino;
  const auto as_nobody = in_child([&] {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 77;
    auto db = db::Database::create(owned);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().to_string().c_str());
      return 1;
    }
    put(*db, {{1, "one"}});
    return 0;
  });
  ASSERT_TRUE(as_nobody.has_value());
  EXPECT_EQ(*as_nobody, 0);
  EXPECT_EQ(lstat_of(owned).st_ino, ino);
  EXPECT_FALSE(fs::exists(db::new_file_path(owned)));
  auto db = db::Database::create(owned);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(get(*db, 1), "one");
}

}  // namespace
}  // namespace oskel::testing
