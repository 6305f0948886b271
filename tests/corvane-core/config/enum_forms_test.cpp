/*
 * Checks how the two enum-like settings, a network capability and the storage backend, are read
 * from TOML. A bare string names a variant without data, while a table with a single key names the
 * variant and holds its payload, which is a string for custom and must be empty for the others.
 * Each case goes through CorvaneConfig::from_toml as a whole document, so the tests cover the
 * reported key path as well as the value or the message.
 */
#include <gtest/gtest.h>

#include "corvane-core/config/corvane_config.hpp"

namespace corvane::core::config {
namespace {

using identity::Capability;
using Kind = Capability::Kind;

// The tail of the unknown-variant message, with the refused name put in front by each case. The
// comparison is exact, so a new, renamed or reordered variant needs a change here too.
constexpr std::string_view kUnknownCapability =
    "expected one of `signing`, `anchoring`, `session_events`, `discovery`, `compute`, `custom`";
constexpr std::string_view kUnknownBackend = "expected one of `memory`, `oskel`, `brakka`, `custom`";

// One capability written as the value `v` of the offered list's only element.
tl::expected<CorvaneConfig, ReadFault> capability_doc(std::string_view v) {
  // The value is pasted in as raw TOML, so a string must bring its own quotes: "signing" with its
  // quotes gives offered_capabilities = ["signing"], and without them the document would not
  // parse.
  return CorvaneConfig::from_toml("[network]\noffered_capabilities = [" + std::string(v) + "]\n");
}

TEST(CapabilityFileForm, AcceptedForms) {
  struct Case {
    std::string_view value;
    Capability want;
  };
  // An empty array serves as well as an empty table for the payload of a plain variant. The text
  // under custom is kept as written, so it may be empty, and "Signing" there still makes a custom
  // capability.
  const Case cases[] = {
      {"\"signing\"", Capability(Kind::Signing)},
      {"\"anchoring\"", Capability(Kind::Anchoring)},
      {"\"session_events\"", Capability(Kind::SessionEvents)},
      {"\"discovery\"", Capability(Kind::Discovery)},
      {"\"compute\"", Capability(Kind::Compute)},
      {"{ signing = {} }", Capability(Kind::Signing)},
      {"{ compute = [] }", Capability(Kind::Compute)},
      {"{ custom = \"attribution\" }", Capability::custom("attribution")},
      {"{ custom = \"\" }", Capability::custom("")},
      {"{ custom = \"Signing\" }", Capability::custom("Signing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto config = capability_doc(c.value);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->network.offered_capabilities, std::vector<Capability>{c.want});
  }
  // Standard tables, as [[array]] elements.
  auto config = CorvaneConfig::from_toml(
      "[[network.required_capabilities]]\ncustom = \"x\"\n[[network.required_capabilities]]\n"
      "[network.required_capabilities.anchoring]\n");
  ASSERT_TRUE(config) << config.error().message;
  // The first [[...]] header opens an element that gets custom = "x". The second opens an empty
  // one, and the [network.required_capabilities.anchoring] header then adds its table to the last
  // element opened, which becomes { anchoring = {} }. The result keeps the document's order.
  EXPECT_EQ(config->network.required_capabilities,
            (std::vector<Capability>{Capability::custom("x"), Capability(Kind::Anchoring)}));
}

TEST(CapabilityFileForm, Refusals) {
  struct Case {
    std::string_view value;
    std::string message;
  };
  // Names must match in case and spelling. The string "custom" is a known name, so it fails for
  // its lack of data and not as an unknown variant. A non-empty array gets the same "expected
  // empty table" message as a non-empty table.
  const Case cases[] = {
      {"\"Signing\"", "unknown variant `Signing`, " + std::string(kUnknownCapability)},
      {"\"session-events\"", "unknown variant `session-events`, " + std::string(kUnknownCapability)},
      {"\"custom\"", "invalid type: unit variant, expected newtype variant"},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ signing = {}, compute = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ attribution = {} }", "unknown variant `attribution`, " + std::string(kUnknownCapability)},
      {"{ signing = { a = 1 } }", "expected empty table"},
      {"{ signing = [1] }", "expected empty table"},
      {"{ signing = 1 }", "expected table, found integer"},
      {"{ signing = \"x\" }", "expected table, found string"},
      {"{ custom = 1 }", "invalid type: integer `1`, expected a string"},
      {"{ custom = {} }", "invalid type: map, expected a string"},
      {"1", "wanted string or table"},
      {"1.5", "wanted string or table"},
      {"true", "wanted string or table"},
      {"1979-05-27", "wanted string or table"},
      {"[\"signing\"]", "wanted string or table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto config = capability_doc(c.value);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
    // The first 30 characters run exactly through the element index ".0". Comparing only this
    // prefix leaves room for a longer path when the fault lies inside the element's own table.
    EXPECT_EQ(config.error().key_path.substr(0, 30), "network.offered_capabilities.0");
    EXPECT_TRUE(config.error().place);
  }
}

TEST(StorageBackendFileForm, AcceptedForms) {
  struct Case {
    std::string_view doc;
    StorageBackend want;
  };
  // The headers and the dotted key build the same values as the inline forms:
  // [storage.backend.oskel] amounts to backend = { oskel = {} }. With storage = ["oskel"] the
  // section itself is read by position, and its first element is the backend.
  const Case cases[] = {
      {"[storage]\nbackend = \"memory\"", StorageBackend(StorageBackend::Kind::Memory)},
      {"[storage]\nbackend = \"oskel\"", StorageBackend(StorageBackend::Kind::Oskel)},
      {"[storage]\nbackend = \"brakka\"", StorageBackend(StorageBackend::Kind::Brakka)},
      {"[storage]\nbackend = { brakka = {} }", StorageBackend(StorageBackend::Kind::Brakka)},
      {"[storage]\nbackend = { memory = [] }", StorageBackend(StorageBackend::Kind::Memory)},
      {"[storage]\nbackend = { custom = \"s3\" }", StorageBackend::custom("s3")},
      {"[storage]\nbackend = { custom = \"\" }", StorageBackend::custom("")},
      {"[storage.backend]\ncustom = \"s3\"", StorageBackend::custom("s3")},
      {"[storage.backend.oskel]", StorageBackend(StorageBackend::Kind::Oskel)},
      {"storage = [\"oskel\"]", StorageBackend(StorageBackend::Kind::Oskel)},
      {"storage.backend = \"oskel\"", StorageBackend(StorageBackend::Kind::Oskel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto config = CorvaneConfig::from_toml(c.doc);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->storage.backend, c.want);
    // No row sets the cache size, so each must end with the default, even the array form that
    // stops after its first element.
    EXPECT_EQ(config->storage.cache_size, 10000u);
  }
}

TEST(StorageBackendFileForm, Refusals) {
  struct Case {
    std::string_view doc;
    std::string message;
  };
  // A lone [storage.backend] header makes an empty table and fails just like {}. The spelling of
  // an array matters, though: the [[storage.backend.memory]] header reports "expected empty
  // array", while the inline [{}] reports "expected empty table". A [[storage.backend]] header
  // turns the backend itself into an array, which is neither a string nor a table.
  const Case cases[] = {
      {"[storage]\nbackend = \"custom\"", "invalid type: unit variant, expected newtype variant"},
      {"[storage]\nbackend = \"Memory\"", "unknown variant `Memory`, " + std::string(kUnknownBackend)},
      {"[storage]\nbackend = {}", "wanted exactly 1 element, found 0 elements"},
      {"[storage.backend]\n", "wanted exactly 1 element, found 0 elements"},
      {"[storage]\nbackend = { memory = {}, oskel = {} }", "wanted exactly 1 element, more than 1 element"},
      {"[storage.backend]\nmemory = {}\noskel = {}", "wanted exactly 1 element, more than 1 element"},
      {"[storage]\nbackend = { disk = {} }", "unknown variant `disk`, " + std::string(kUnknownBackend)},
      {"[storage]\nbackend = { memory = 1 }", "expected table, found integer"},
      {"[storage]\nbackend = { memory = 1.5 }", "expected table, found float"},
      {"[storage]\nbackend = { memory = true }", "expected table, found boolean"},
      {"[storage]\nbackend = { memory = \"\" }", "expected table, found string"},
      {"[storage]\nbackend = { memory = 1979-05-27 }", "expected table, found datetime"},
      {"[storage]\nbackend = { memory = [1] }", "expected empty table"},
      {"[storage]\nbackend = { memory = [{}] }", "expected empty table"},
      {"[storage]\nbackend = { memory = { a = 1 } }", "expected empty table"},
      {"[[storage.backend.memory]]\n", "expected empty array"},
      {"[storage]\nbackend = { custom = 1 }", "invalid type: integer `1`, expected a string"},
      {"[storage]\nbackend = 1", "wanted string or table"},
      {"[storage]\nbackend = [\"memory\"]", "wanted string or table"},
      {"[storage]\nbackend = 1979-05-27T00:00:00", "wanted string or table"},
      {"[[storage.backend]]\n", "wanted string or table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto config = CorvaneConfig::from_toml(c.doc);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
    // These 15 characters are the whole of "storage.backend"; anything deeper in the path is
    // ignored.
    EXPECT_EQ(config.error().key_path.substr(0, 15), "storage.backend");
  }
}

TEST(StorageBackend, DebugText) {
  // A default-constructed backend is Memory.
  EXPECT_EQ(StorageBackend().debug_string(), "Memory");
  EXPECT_EQ(StorageBackend(StorageBackend::Kind::Oskel).debug_string(), "Oskel");
  EXPECT_EQ(StorageBackend(StorageBackend::Kind::Brakka).debug_string(), "Brakka");
  EXPECT_EQ(StorageBackend::custom("s3").debug_string(), "Custom(\"s3\")");
}

}  // namespace
}  // namespace corvane::core::config
