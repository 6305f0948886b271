#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <vector>
#include <nlohmann/json.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::agents {
namespace {

using encoding::compact::Bytes;

TEST(Did, IsValidAndMethod) {
  struct Case {
    std::string_view text;
    bool valid;
    std::optional<std::string_view> method;
  };
  const Case cases[] = {
      {"did:key:unknown", true, "key"},
      {"did:key", true, "key"},
      {"did:web:example.com:user", true, "web"},
      {"did:", true, ""},
      {"did::x", true, ""},
      {"did", false, std::nullopt},
      {"", false, std::nullopt},
      {"DID:key:x", false, std::nullopt},
      {"Did:key:x", false, std::nullopt},
      {"urn:did:key", false, std::nullopt},
      {" did:key", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const Did did(c.text);
    EXPECT_EQ(did.str(), c.text);
    EXPECT_EQ(did.is_valid(), c.valid) << c.text;
    EXPECT_EQ(did.method(), c.method) << c.text;
  }
}

TEST(Did, FromPublicKeyBytes) {
  EXPECT_EQ(Did::from_public_key_bytes({}).str(), "did:key:z6Mk");

  // 0xfb 0xff 0xbf encodes the values 62, 63, 62, 63.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf, 0x01};
  const Did d = Did::from_public_key_bytes(high);
  EXPECT_EQ(d.str(), "did:key:z6Mk-_-_AQ");
  EXPECT_TRUE(d.is_valid());
  EXPECT_EQ(d.method(), "key");

  const std::vector<std::uint8_t> key(32, 0xab);
  const Did k = Did::from_public_key_bytes(key);
  EXPECT_EQ(k.str().size(), 55u);
  EXPECT_EQ(k.str().find('='), std::string::npos);
}

TEST(Did, CopiesShareTheTextAndCompareByBytes) {
  const Did a("did:key:abc");
  const Did b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a.str().data(), b.str().data());
  EXPECT_EQ(a, Did(std::string("did:key:abc")));
  EXPECT_NE(a, Did("did:key:ABC"));
  EXPECT_NE(a, Did("did:key:abc "));

  std::unordered_set<Did> set = {a, b, Did("did:key:abc"), Did("did:web:x")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Did, DisplayAndDebug) {
  const Did d("did:key:\"q\"\\");
  std::ostringstream os;
  os << d;
  EXPECT_EQ(os.str(), "did:key:\"q\"\\");
  EXPECT_EQ(d.debug(), R"(Did("did:key:\"q\"\\"))");
}

TEST(Did, BothShapesKeepAnyTextUnchanged) {
  for (const std::string_view text : {"did:key:z6Mkabc", "not a did", "", "é/\x1f"}) {
    const Did d(text);
    const std::string json = encoding::to_json_text(d);
    EXPECT_EQ(encoding::from_json_text<Did>(json), d) << json;
    EXPECT_EQ(encoding::from_json_value<Did>(encoding::to_json_value(d)), d);
    const Bytes bytes = encoding::to_compact(d);
    EXPECT_EQ(bytes.size(), encoding::compact_size(d));
    EXPECT_EQ(encoding::from_compact<Did>(bytes), d);
  }
  EXPECT_EQ(encoding::to_json_text(Did("a\x1f")), "\"a\\u001f\"");
  EXPECT_EQ(encoding::to_compact(Did("ab")), (Bytes{2, 'a', 'b'}));
}

TEST(Did, ReadersRefuseWhatIsNotAText) {
  EXPECT_EQ(encoding::from_json_value<Did>(nlohmann::json(5)).error().message(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(encoding::from_json_text<std::vector<Did>>(R"(["did:a", null])").error().to_string(),
            "invalid type: null, expected a string at line 1 column 14");
  const Bytes bad_utf8 = {1, 0xff};
  EXPECT_FALSE(encoding::from_compact<Did>(bad_utf8).has_value());
  const Bytes short_text = {3, 'a'};
  EXPECT_FALSE(encoding::from_compact<Did>(short_text).has_value());
}

}  // namespace
}  // namespace corvane::core::agents
