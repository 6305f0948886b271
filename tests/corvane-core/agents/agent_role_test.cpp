/*
 * Pins the exact JSON text, compact bytes, display and debug text of AgentRole and
 * AgentAssociation, and the messages their readers give for bad input. Tables of cases drive much
 * of the work: a value is encoded, compared with literal text or bytes and sent through
 * expect_round_trip, while refused input goes through the error helpers. JSON is read along two
 * paths, from text and from a parsed nlohmann value, because the two word some errors differently
 * and text errors add a position. A change in role order, field order or wording therefore fails a
 * comparison here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "corvane-core/agents/agent_association.hpp"
#include "corvane-core/agents/agent_role.hpp"
#include "corvane-core/encoding/api.hpp"
#include "round_trip.hpp"

namespace corvane::core::agents {
namespace {

using encoding::compact::Bytes;

// A read that succeeds gives `<read>`, so a case that should have been refused fails as a plain
// string mismatch and error() is not called on a good result.
template <class T>
std::string text_error(std::string_view text) {
  auto v = encoding::from_json_text<T>(text);
  return v ? "<read>" : v.error().to_string();
}
// nlohmann parses the text first and throws on malformed JSON, so cases on this path must be
// well-formed. The reader sees a finished value, which is why its messages carry no line or
// column.
template <class T>
std::string value_error(std::string_view text) {
  auto v = encoding::from_json_value<T>(nlohmann::json::parse(text));
  return v ? "<read>" : v.error().to_string();
}
// Bytes is a fixed parameter type and T is named by the caller, so a call can pass a bare byte
// list such as {11}.
template <class T>
std::string compact_error(const Bytes& bytes) {
  auto v = encoding::from_compact<T>(bytes);
  return v ? "<read>" : v.error().to_string();
}

// The names stand in compact index order, from Creator at 0 to Custom at 11, and the
// unknown-variant messages quote the list whole. A new role changes this text, the byte table
// below and the `0 <= i < 12` bound together.
constexpr std::string_view kRoleNames =
    "one of `Creator`, `Contributor`, `Publisher`, `Validator`, `DataProvider`, `ComputeProvider`, "
    "`StorageProvider`, `Orchestrator`, `Curator`, `Transformer`, `Owner`, `Custom`";

TEST(AgentRole, EveryRoleInBothShapes) {
  struct Case {
    AgentRole role;
    std::string_view json;
    Bytes compact;
    std::string_view display;
    std::string_view debug;
  };
  // A fixed role is one byte, its index. A custom role is 11, the name's length and the name's
  // bytes, so "Reviewer" takes ten bytes: 11, 8 and eight letters. An empty name still writes its
  // length, giving {11, 0}.
  const Case cases[] = {
      {AgentRole::creator(), R"("Creator")", {0}, "Creator", "Creator"},
      {AgentRole::contributor(), R"("Contributor")", {1}, "Contributor", "Contributor"},
      {AgentRole::publisher(), R"("Publisher")", {2}, "Publisher", "Publisher"},
      {AgentRole::validator(), R"("Validator")", {3}, "Validator", "Validator"},
      {AgentRole::data_provider(), R"("DataProvider")", {4}, "DataProvider", "DataProvider"},
      {AgentRole::compute_provider(), R"("ComputeProvider")", {5}, "ComputeProvider", "ComputeProvider"},
      {AgentRole::storage_provider(), R"("StorageProvider")", {6}, "StorageProvider", "StorageProvider"},
      {AgentRole::orchestrator(), R"("Orchestrator")", {7}, "Orchestrator", "Orchestrator"},
      {AgentRole::curator(), R"("Curator")", {8}, "Curator", "Curator"},
      {AgentRole::transformer(), R"("Transformer")", {9}, "Transformer", "Transformer"},
      {AgentRole::owner(), R"("Owner")", {10}, "Owner", "Owner"},
      {AgentRole::custom("Reviewer"), R"({"Custom":"Reviewer"})", {11, 8, 'R', 'e', 'v', 'i', 'e', 'w', 'e', 'r'},
       "Reviewer", R"(Custom("Reviewer"))"},
      {AgentRole::custom(""), R"({"Custom":""})", {11, 0}, "", R"(Custom(""))"},
      // A custom name equal to a fixed role's name displays like it but stays custom.
      {AgentRole::custom("Owner"), R"({"Custom":"Owner"})", {11, 5, 'O', 'w', 'n', 'e', 'r'}, "Owner",
       R"(Custom("Owner"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encoding::to_json_text(c.role), c.json);
    EXPECT_EQ(encoding::to_compact(c.role), c.compact);
    EXPECT_EQ(c.role.display(), c.display);
    EXPECT_EQ(c.role.debug(), c.debug);
    // Streaming a role must match display() and not debug(): custom("Reviewer") prints as
    // Reviewer, without the Custom(...) wrapper.
    std::ostringstream os;
    os << c.role;
    EXPECT_EQ(os.str(), c.display);
    testing::expect_round_trip(c.role);
  }
  // Both sides display as Owner, so display text cannot tell a fixed role from a custom one;
  // equality has to compare the kind too.
  EXPECT_NE(AgentRole::custom("Owner"), AgentRole::owner());
}

// A custom role's debug text escaped only control characters: format
// characters, separators, private-use and unassigned code points (U+3FFFD
// among them) reached attribution answers and exports raw. Every code point
// that does not print by the Unicode character database is \u{hex}.
TEST(AgentRole, DebugTextEscapesEveryCodePointThatDoesNotPrint) {
  struct Case {
    AgentRole role;
    std::string_view debug;
  };
  const Case cases[] = {
      {AgentRole::creator(), "Creator"},
      {AgentRole::data_provider(), "DataProvider"},
      {AgentRole::custom("gold"), R"(Custom("gold"))"},
      {AgentRole::custom("a b"), R"(Custom("a b"))"},
      {AgentRole::custom("q\"b\\s"), R"(Custom("q\"b\\s"))"},
      {AgentRole::custom(std::string("t\tr\rn\n0\0", 8)), R"(Custom("t\tr\rn\n0\0"))"},
      {AgentRole::custom("esc\x1b del\x7f"), R"(Custom("esc\u{1b} del\u{7f}"))"},
      {AgentRole::custom("c1\u0085\u009f"), R"(Custom("c1\u{85}\u{9f}"))"},
      {AgentRole::custom("nb\u00a0sp"), R"(Custom("nb\u{a0}sp"))"},                  // Zs
      {AgentRole::custom("l\u2028p\u2029"), R"(Custom("l\u{2028}p\u{2029}"))"},      // Zl, Zp
      {AgentRole::custom("zw\u200bsp"), R"(Custom("zw\u{200b}sp"))"},                 // Cf
      {AgentRole::custom("pu\ue000"), R"(Custom("pu\u{e000}"))"},                     // Co
      {AgentRole::custom("gap\u0378"), R"(Custom("gap\u{378}"))"},                    // unassigned, BMP
      {AgentRole::custom("\U0003FFFD"), R"(Custom("\u{3fffd}"))"},                   // unassigned, plane 3
      {AgentRole::custom("tag\U000E0001"), R"(Custom("tag\u{e0001}"))"},              // Cf, plane 14
      {AgentRole::custom("\uffff\U0010FFFF"), R"(Custom("\u{ffff}\u{10ffff}"))"},   // noncharacters
      // Characters that print stay as they are: letters, ideographs, emoji,
      // combining marks, and marks of plane 14.
      {AgentRole::custom("caf\u00e9 \u4e2d \U0001F600 e\u0301 \U000E0100"),
       "Custom(\"caf\u00e9 \u4e2d \U0001F600 e\u0301 \U000E0100\")"},
      {AgentRole::custom("bad\xff"), R"(Custom("bad\xff"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.role.debug(), c.debug) << c.role.display();
  }
}

TEST(AgentRole, EqualityAndHashSeparateKindsAndNames) {
  // Six entries collapse to four: the fixed owner, custom "Owner", "a" and "b". This needs equal
  // roles to hash alike, or a duplicate could land in another bucket and survive.
  const std::unordered_set<AgentRole> set = {AgentRole::owner(),        AgentRole::owner(),
                                             AgentRole::custom("Owner"), AgentRole::custom("a"),
                                             AgentRole::custom("a"),     AgentRole::custom("b")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(AgentRole::custom("a"), AgentRole::custom("a"));
  EXPECT_NE(AgentRole::custom("a"), AgentRole::custom("A"));
}

TEST(AgentRole, AlternativeJsonFormsRead) {
  // A fixed role may also be read as a one-key object holding null, though it is written as a
  // plain string.
  EXPECT_EQ(encoding::from_json_text<AgentRole>(R"({"Curator":null})"), AgentRole::curator());
  EXPECT_EQ(encoding::from_json_value<AgentRole>(nlohmann::json::parse(R"({"Owner":null})")), AgentRole::owner());
  EXPECT_EQ(encoding::from_json_text<AgentRole>(" { \"Custom\" : \"x\" } "), AgentRole::custom("x"));
}

TEST(AgentRole, ReadersRefuseBadInput) {
  struct Case {
    std::string_view json;
    std::string text_message;   // read from JSON text (with position)
    std::string value_message;  // read from a JSON value
  };
  const std::string unknown_lower = "unknown variant `creator`, expected " + std::string(kRoleNames);
  // Columns count from 1 and name the last character read: `"creator"` with its quotes ends at
  // column 9, and in `{"Custom":5}` the 5 is at column 11. In the two-key case the text reader
  // stops after the first entry, whose null ends at column 13, while the value reader judges the
  // map as a whole.
  const Case cases[] = {
      {R"("creator")", unknown_lower + " at line 1 column 9", unknown_lower},
      {R"({"OWNER":null})", "unknown variant `OWNER`, expected " + std::string(kRoleNames) + " at line 1 column 8",
       "unknown variant `OWNER`, expected " + std::string(kRoleNames)},
      {R"("Custom")", "invalid type: unit variant, expected newtype variant at line 1 column 8",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Custom":5})", "invalid type: integer `5`, expected a string at line 1 column 11",
       "invalid type: integer `5`, expected a string"},
      {R"({"Owner":"x"})", "invalid type: string \"x\", expected unit at line 1 column 12",
       "invalid type: string \"x\", expected unit"},
      {"3", "invalid type: integer `3`, expected enum AgentRole at line 1 column 1",
       "invalid type: integer `3`, expected string or map"},
      {R"({"Owner":null,"Curator":null})", "expected value at line 1 column 13",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<AgentRole>(c.json), c.text_message) << c.json;
    EXPECT_EQ(value_error<AgentRole>(c.json), c.value_message) << c.json;
  }
  // Index 12 is one past Custom, the last role.
  EXPECT_EQ(compact_error<AgentRole>({12}), "invalid value: integer `12`, expected variant index 0 <= i < 12");
  // The index for Custom is there but the input ends before the name's length. The check covers
  // the nine characters of `io error:` and leaves the rest of the message open.
  EXPECT_EQ(compact_error<AgentRole>({11}).substr(0, 9), "io error:");
  // The first 0 is a complete Creator; the second byte is left over, and leftover input is an
  // error, not ignored.
  EXPECT_EQ(compact_error<AgentRole>({0, 0}), "Slice had bytes remaining after deserialization");
}

TEST(AgentAssociation, ShapesAndDefaults) {
  const Did agent("did:key:a");
  const AgentAssociation bare(agent, AgentRole::creator());
  EXPECT_EQ(bare.on_behalf_of, std::nullopt);
  EXPECT_EQ(bare.had_plan, std::nullopt);
  EXPECT_EQ(encoding::to_json_text(bare),
            R"({"agent":"did:key:a","role":"Creator","on_behalf_of":null,"had_plan":null})");
  // Thirteen bytes: length 9 and the nine characters of the id, role index 0, then a 0 for each of
  // the two absent optionals.
  EXPECT_EQ(encoding::to_compact(bare), (Bytes{9, 'd', 'i', 'd', ':', 'k', 'e', 'y', ':', 'a', 0, 0, 0}));
  testing::expect_round_trip(bare);

  AgentAssociation full = AgentAssociation(agent, AgentRole::custom("Lead")).with_on_behalf_of(Did("did:x:old"));
  // Setting the field again replaces did:x:old, as the check on did:x:b below shows.
  full = std::move(full).with_on_behalf_of(Did("did:x:b"));
  full.had_plan = "plan";
  EXPECT_EQ(full.on_behalf_of, Did("did:x:b"));
  EXPECT_EQ(encoding::to_json_text(full),
            R"({"agent":"did:key:a","role":{"Custom":"Lead"},"on_behalf_of":"did:x:b","had_plan":"plan"})");
  // nlohmann's default object sorts its keys, so this dump is alphabetical, while the direct text
  // writer above keeps the order agent, role, on_behalf_of, had_plan.
  EXPECT_EQ(encoding::to_json_value(full).dump(),
            R"({"agent":"did:key:a","had_plan":"plan","on_behalf_of":"did:x:b","role":{"Custom":"Lead"}})");
  testing::expect_round_trip(full);
  // The association streams in debug style, so its role shows as Custom("Lead"), although a role
  // streamed alone prints just its name.
  std::ostringstream os;
  os << full;
  EXPECT_EQ(os.str(),
            R"(AgentAssociation { agent: Did("did:key:a"), role: Custom("Lead"), on_behalf_of: Some(Did("did:x:b")), had_plan: Some("plan") })");

  struct Read {
    std::string_view json;
    AgentAssociation expected;
  };
  // Object keys may come in another order, unknown ones are skipped, and missing optionals read as
  // nullopt. Arrays go by position and may stop early once agent and role are present.
  const Read reads[] = {
      {R"({"role":"Creator","agent":"did:key:a"})", bare},
      {R"({"agent":"did:key:a","role":"Creator","on_behalf_of":null,"had_plan":null,"extra":[1,{}]})", bare},
      {R"(["did:key:a","Creator"])", bare},
      {R"(["did:key:a","Creator",null])", bare},
      {R"(["did:key:a",{"Custom":"Lead"},"did:x:b","plan"])", full},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(encoding::from_json_text<AgentAssociation>(r.json), r.expected) << r.json;
    EXPECT_EQ(encoding::from_json_value<AgentAssociation>(nlohmann::json::parse(r.json)), r.expected) << r.json;
  }
}

TEST(AgentAssociation, ReadersRefuseBadInput) {
  struct Case {
    std::string_view json;
    std::string message;  // from a JSON value, and from JSON text before its position
  };
  // With several fields missing, the first in declared order is reported, so `{}` complains about
  // agent. The array messages name the full count of 4 even though two elements are enough.
  const Case cases[] = {
      {R"({"role":"Creator"})", "missing field `agent`"},
      {R"({"agent":"did:a"})", "missing field `role`"},
      {R"({})", "missing field `agent`"},
      {R"([])", "invalid length 0, expected struct AgentAssociation with 4 elements"},
      {R"(["did:a"])", "invalid length 1, expected struct AgentAssociation with 4 elements"},
      {R"("did:a")", "invalid type: string \"did:a\", expected struct AgentAssociation"},
      {R"({"agent":"did:a","role":"Boss"})", "unknown variant `Boss`, expected " + std::string(kRoleNames)},
      {R"({"agent":"did:a","role":"Creator","on_behalf_of":1})", "invalid type: integer `1`, expected a string"},
      {R"({"agent":"did:a","role":"Creator","had_plan":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<AgentAssociation>(c.json), c.message) << c.json;
    // The 9 is the length of " at line ", so the comparison covers the shared message and the
    // start of the position but not its numbers.
    EXPECT_EQ(text_error<AgentAssociation>(c.json).substr(0, c.message.size() + 9), c.message + " at line ") << c.json;
  }
  // Only JSON text can hold a key twice; the second one is refused.
  EXPECT_EQ(text_error<AgentAssociation>(R"({"agent":"did:a","role":"Creator","agent":"did:b"})"),
            "duplicate field `agent` at line 1 column 41");
  // Too many elements: the value reader counts them, the text reader stops at the first extra one.
  const std::string_view five = R"(["did:a","Creator",null,null,null])";
  EXPECT_EQ(value_error<AgentAssociation>(five), "invalid length 5, expected fewer elements in array");
  // Column 30 is the first character of the fifth element; the four before it have already filled
  // the fields.
  EXPECT_EQ(text_error<AgentAssociation>(five), "trailing characters at line 1 column 30");
  // After agent "a" and role 0, the byte 2 stands where an optional's marker belongs, which must
  // be 0 or 1.
  EXPECT_EQ(compact_error<AgentAssociation>({1, 'a', 0, 2}), "tag for enum is not valid, found 2");
  // The input ends before had_plan's marker. Unlike a JSON array, the compact form cannot leave
  // out trailing optionals.
  EXPECT_EQ(compact_error<AgentAssociation>({1, 'a', 0, 0}).substr(0, 9), "io error:");
}

}  // namespace
}  // namespace corvane::core::agents
