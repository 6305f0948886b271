/*
 * Checks where the configuration comes from: which file is chosen, how a file that cannot be read
 * or parsed is reported, and how environment variables are laid over the result. The loader tests
 * build real files and links in a temporary directory and hand the loader a made-up environment,
 * so the variables and home of whoever runs them play no part. Later tests load the shipped
 * example, chain the builder's steps and fix the wording of the errors.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane-core/config/corvane_config.hpp"
#include "identity/env_fixture.hpp"

namespace corvane::core::config {
namespace {

namespace fs = std::filesystem;
using identity::testing::env;

// A fresh directory standing in for the home, the XDG config home and any
// other place a test puts files; removed afterwards.
class LoaderTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and root_ is
  // set only after it succeeds. If it fails, the test body is skipped but TearDown still runs,
  // with an empty root_ that matches nothing to remove.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Taking the error code keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes `text` at `rel` under the root, making directories, and gives the path.
  fs::path write(const fs::path& rel, std::string_view text) {
    // `rel` must be relative: joining an absolute path would drop the root and write outside the
    // temporary directory.
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // path is returned. An existing file is truncated, which lets a test write the same path
    // again.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string home() const { return (root_ / "home").string(); }
  std::string xdg() const { return (root_ / "xdg").string(); }
  fs::path home_file() const { return root_ / "home" / ".config" / "corvane" / "config.toml"; }

  fs::path root_;
};

// First the places are known but hold no file, then there is no variable to build a place from.
// Neither is an error.
TEST_F(LoaderTest, WithoutAnyFileTheDefaults) {
  auto c = CorvaneConfig::load(env({{"HOME", home()}, {"XDG_CONFIG_HOME", xdg()}}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, CorvaneConfig{});
  c = CorvaneConfig::load(env({}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, CorvaneConfig{});
}

// The order is CORVANE_CONFIG, then corvane/config.toml under XDG_CONFIG_HOME, then
// .config/corvane/config.toml under HOME. A place that is missing, a directory or a dangling link
// is passed over silently, even when CORVANE_CONFIG names it, while a link to a regular file
// counts as that file. The last row is left without a usable place and gets the default name.
TEST_F(LoaderTest, SearchOrderFirstExistingRegularFileWins) {
  const fs::path explicit_file = write("explicit.toml", "name = \"explicit\"");
  write("xdg/corvane/config.toml", "name = \"xdg\"");
  write("home/.config/corvane/config.toml", "name = \"home\"");
  fs::create_directories(root_ / "a-directory");
  fs::create_symlink(root_ / "nowhere.toml", root_ / "dangling.toml");
  fs::create_symlink(explicit_file, root_ / "link.toml");

  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;
  };
  const std::string dir = (root_ / "a-directory").string();
  const Case cases[] = {
      {{{"CORVANE_CONFIG", explicit_file.string()}, {"XDG_CONFIG_HOME", xdg()}, {"HOME", home()}}, "explicit"},
      {{{"CORVANE_CONFIG", (root_ / "link.toml").string()}, {"HOME", home()}}, "explicit"},
      {{{"XDG_CONFIG_HOME", xdg()}, {"HOME", home()}}, "xdg"},
      {{{"CORVANE_CONFIG", (root_ / "missing.toml").string()}, {"XDG_CONFIG_HOME", xdg()}, {"HOME", home()}},
       "xdg"},
      {{{"CORVANE_CONFIG", dir}, {"HOME", home()}}, "home"},
      {{{"CORVANE_CONFIG", (root_ / "dangling.toml").string()}, {"HOME", home()}}, "home"},
      {{{"CORVANE_CONFIG", "\xff\xfe"}, {"XDG_CONFIG_HOME", dir}, {"HOME", home()}}, "home"},
      {{{"XDG_CONFIG_HOME", root_.string()}, {"HOME", home()}}, "home"},
      {{{"CORVANE_CONFIG", ""}, {"HOME", "\xff"}}, "Corvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto config = CorvaneConfig::load(env(c.vars));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->name, c.want);
  }
}

// The search passes over files that are not there, not files that are there and bad. The valid
// file under HOME must not be used in its stead, and bytes that are not UTF-8 count as an I/O
// error, not a parse error.
TEST_F(LoaderTest, AChosenFileThatCannotBeReadStopsTheSearch) {
  write("home/.config/corvane/config.toml", "name = \"home\"");
  const fs::path bad = write("bad.toml", "name = \"\xff\"");
  auto c = CorvaneConfig::load(env({{"CORVANE_CONFIG", bad.string()}, {"HOME", home()}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(c.error().to_string(), "config file I/O error: " + std::make_error_code(std::errc::illegal_byte_sequence).message());
}

// read_file takes one path and does no searching, so a directory or dangling link that load would
// pass over is an error here.
TEST_F(LoaderTest, ReadingWhatIsNotAReadableFileIsAnIoError) {
  fs::create_directories(root_ / "dir");
  fs::create_symlink(root_ / "nowhere.toml", root_ / "dangling.toml");
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an opening parenthesis and not a
  // continuation byte.
  const fs::path bad = write("bad.toml", "\xc3\x28 = 1");
  struct Case {
    fs::path path;
    std::errc code;
  };
  const Case cases[] = {
      {root_ / "dir", std::errc::is_a_directory},
      {root_ / "dangling.toml", std::errc::no_such_file_or_directory},
      {root_ / "missing.toml", std::errc::no_such_file_or_directory},
      {bad, std::errc::illegal_byte_sequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto config = CorvaneConfig::read_file(c.path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Io);
    // Comparing with std::errc goes by the portable meaning of the code, so it also holds for a
    // code of the system category.
    EXPECT_TRUE(config.error().io_error() == c.code) << config.error().io_error();
    EXPECT_TRUE(config.error().to_string().starts_with("config file I/O error: "));
  }
}

TEST_F(LoaderTest, BadDocumentsAreParseErrorsWithPathAndPlace) {
  struct Case {
    std::string_view text;
    std::string_view rule;  // the refusal's own text, at the end
  };
  // The first row's rule is empty, which any text ends with, so only the start of its message is
  // checked. 4294967296 is one more than a u32 holds, and 18446744073709551616 one more than 64
  // bits hold.
  const Case cases[] = {
      {"[network\nx = 1", ""},
      {"name = 5", "invalid type: integer `5`, expected a string"},
      {"[storage]\nbackend = \"disk\"",
       "unknown variant `disk`, expected one of `memory`, `oskel`, `brakka`, `custom`"},
      {"[network]\ndiscovery_retries = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"[query]\ntimeout = \"18446744073709551616s\"", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path p = write("home/.config/corvane/config.toml", c.text);
    auto config = CorvaneConfig::load(env({{"HOME", home()}}));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse);
    const std::string text = config.error().to_string();
    EXPECT_TRUE(text.starts_with("config file parse error: " + p.string() + ": TOML parse error at line "))
        << text;
    EXPECT_TRUE(text.ends_with(c.rule)) << text;
  }
  write("home/.config/corvane/config.toml", "\n[network]\ndiscovery_retries = -1\n");
  auto config = CorvaneConfig::load(env({{"HOME", home()}}));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().to_string(),
            "config file parse error: " + home_file().string() +
                ": TOML parse error at line 3, column 21\n  |\n3 | discovery_retries = -1\n  |                     ^^\n"
                "invalid value: integer `-1`, expected u32");
}

TEST_F(LoaderTest, EnvironmentOverridesWinOverTheFile) {
  write("home/.config/corvane/config.toml",
        "name = \"file\"\n[network]\nrpc_listen = \"file:1\"\nrest_listen = \"file:2\"\n");
  auto c = CorvaneConfig::load(env({{"HOME", home()},
                                    {"CORVANE_NAME", "env"},
                                    {"CORVANE_RPC_LISTEN", ""},
                                    {"CORVANE_DISCOVERY_BOOTSTRAP", " 10.0.0.1:1 "},
                                    {"CORVANE_REST_LISTEN", "\xff"}}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->name, "env");
  EXPECT_EQ(c->network.rpc_listen, "");  // the empty text counts
  EXPECT_EQ(c->network.rest_listen, "file:2");  // not UTF-8: as if unset
  EXPECT_EQ(c->network.discovery_bootstrap, " 10.0.0.1:1 ");
  // The file has a [network] table without capability lists, which leaves them empty; the
  // overrides do not bring the defaults back.
  EXPECT_TRUE(c->network.required_capabilities.empty());

  // from_env reads no file: HOME leads to one that sets a name, yet the result is the defaults
  // with the single override. The default capability lists stay, since an override is not a
  // [network] table.
  const CorvaneConfig e = CorvaneConfig::from_env(env({{"CORVANE_REST_LISTEN", "0.0.0.0:80"}, {"HOME", home()}}));
  CorvaneConfig want;
  want.network.rest_listen = "0.0.0.0:80";
  EXPECT_EQ(e, want);
}

// An empty file is a valid document with no keys, not an error.
TEST_F(LoaderTest, EmptyFileIsTheDefaultsThenTheOverrides) {
  write("home/.config/corvane/config.toml", "");
  auto c = CorvaneConfig::load(env({{"HOME", home()}, {"CORVANE_NAME", "n"}}));
  ASSERT_TRUE(c) << c.error();
  CorvaneConfig want;
  want.name = "n";
  EXPECT_EQ(*c, want);
}

// The sample shipped under examples/ names every section and key.
TEST(SampleConfiguration, LoadsWithEverySection) {
  // __FILE__ may be relative or absolute, depending on how the test was built. A relative one is
  // tried from the current directory and up to five of its parents, and so is a plain examples
  // directory; a hit ends the climb.
  fs::path sample;
  fs::path base = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "examples" / "corvane.toml";
  fs::path from = fs::current_path();
  for (int up = 0; up < 6 && sample.empty(); ++up, from = from.parent_path()) {
    const fs::path p = base.is_absolute() ? base : from / base;
    if (fs::is_regular_file(p)) sample = p;
    if (fs::is_regular_file(from / "examples" / "corvane.toml")) sample = from / "examples" / "corvane.toml";
  }
  ASSERT_FALSE(sample.empty()) << "examples/corvane.toml not found";
  auto c = CorvaneConfig::load(env({{"CORVANE_CONFIG", sample.string()}}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->name, "corvane-example");
  EXPECT_EQ(c->instance_id, "corvane-example-1");
  EXPECT_EQ(c->network.rpc_listen, "127.0.0.1:9500");
  // The sample has to spell these lists out: it sets rpc_listen, so its network section is
  // present, and a list left out there would be empty instead of the default.
  EXPECT_EQ(c->network.required_capabilities, NetworkConfig{}.required_capabilities);
  EXPECT_EQ(c->network.offered_capabilities, NetworkConfig{}.offered_capabilities);
  EXPECT_EQ(c->storage.backend, StorageBackend(StorageBackend::Kind::Oskel));
  EXPECT_EQ(c->storage.path, "./data/corvane.oskel");
  EXPECT_EQ(c->compression, CompressionConfig{});
  EXPECT_EQ(c->query, QueryConfig{});
  EXPECT_EQ(c->attribution, AttributionConfig{});
  EXPECT_EQ(c->listener, ListenerConfig{});
}

TEST(ConfigBuilder, StepsChainOnTheDefaults) {
  using identity::Capability;
  const CorvaneConfig c = CorvaneConfig::builder()
                              .require_capability(Capability(Capability::Kind::Compute))
                              .offer_capability(Capability::custom("x"))
                              .storage_backend(StorageBackend::custom("s3"))
                              .build();
  // Each step appends to the default list instead of replacing it: three defaults and Compute
  // here, two defaults and x below.
  EXPECT_EQ(c.network.required_capabilities,
            (std::vector<Capability>{Capability(Capability::Kind::Signing), Capability(Capability::Kind::Anchoring),
                                     Capability(Capability::Kind::SessionEvents),
                                     Capability(Capability::Kind::Compute)}));
  EXPECT_EQ(c.network.offered_capabilities.back(), Capability::custom("x"));
  EXPECT_EQ(c.network.offered_capabilities.size(), 3u);
  EXPECT_EQ(c.storage.backend, StorageBackend::custom("s3"));
  EXPECT_EQ(c.storage.cache_size, 10000u);
}

TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ(ConfigError::invalid("x").to_string(), "invalid configuration: x");
  EXPECT_EQ(ConfigError::missing_required("x").to_string(), "missing required configuration: x");
  EXPECT_EQ(ConfigError::environment("x").to_string(), "environment error: x");
  EXPECT_EQ(ConfigError::parse("x").to_string(), "config file parse error: x");
  const auto io = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(ConfigError::io(io).to_string(), "config file I/O error: " + io.message());
}

}  // namespace
}  // namespace corvane::core::config
