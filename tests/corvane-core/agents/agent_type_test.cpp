/*
 * Pins how AgentType, a choice of four kinds, and the Agent that holds one are written and read as
 * JSON and compact bytes. Each kind is encoded, compared with literal output and read back through
 * both JSON paths and the compact one; refused input is checked by its error message. JSON names
 * the kind in a `type` key, while the compact form uses an index byte, so each form has its own
 * bad-kind case.
 */
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "corvane-core/agents/agent.hpp"
#include "corvane-core/agents/agent_type.hpp"
#include "corvane-core/encoding/api.hpp"

namespace corvane::core::agents {
namespace {

using encoding::compact::Bytes;

// Yields `<read>` when the value is accepted, so an unexpected success shows up as a string
// mismatch.
template <class T>
std::string value_error(std::string_view text) {
  auto v = encoding::from_json_value<T>(nlohmann::json::parse(text));
  return v ? "<read>" : v.error().to_string();
}
template <class T>
std::string text_error(std::string_view text) {
  auto v = encoding::from_json_text<T>(text);
  return v ? "<read>" : v.error().to_string();
}

TEST(AgentType, EveryKindInBothShapes) {
  struct Case {
    AgentType type;
    std::string_view json;
    Bytes compact;
  };
  // The first byte is the kind's index, followed by its fields in order. Required strings are a
  // length and bytes; optional ones put a 0 or 1 marker in front. Person "Ada" is thus 0 for the
  // kind, 1 for present, 3 for the length and three letters, while Organization has no markers
  // because both its strings are required.
  const Case cases[] = {
      {{AgentType::Person{}}, R"({"type":"Person","name":null})", {0, 0}},
      {{AgentType::Person{"Ada"}}, R"({"type":"Person","name":"Ada"})", {0, 1, 3, 'A', 'd', 'a'}},
      {{AgentType::Organization{"Acme", "acme.example"}},
       R"({"type":"Organization","name":"Acme","domain":"acme.example"})",
       {1, 4, 'A', 'c', 'm', 'e', 12, 'a', 'c', 'm', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}},
      {{AgentType::SoftwareAgent{"bot", "1.2"}}, R"({"type":"SoftwareAgent","name":"bot","version":"1.2"})",
       {2, 3, 'b', 'o', 't', 1, 3, '1', '.', '2'}},
      {{AgentType::SoftwareAgent{"bot", std::nullopt}}, R"({"type":"SoftwareAgent","name":"bot","version":null})",
       {2, 3, 'b', 'o', 't', 0}},
      {{AgentType::Device{"d1", std::nullopt}}, R"({"type":"Device","device_id":"d1","model":null})",
       {3, 2, 'd', '1', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encoding::to_json_text(c.type), c.json);
    // Comparing parsed values ignores key order; the text check above is the one that fixes it.
    EXPECT_EQ(encoding::to_json_value(c.type), nlohmann::json::parse(c.json));
    EXPECT_EQ(encoding::from_json_text<AgentType>(c.json), c.type);
    EXPECT_EQ(encoding::from_json_value<AgentType>(nlohmann::json::parse(c.json)), c.type);
    EXPECT_EQ(encoding::to_compact(c.type), c.compact);
    // The size is computed by a separate call, so it must be kept in step with the bytes really
    // written.
    EXPECT_EQ(encoding::compact_size(c.type), c.compact.size());
    EXPECT_EQ(encoding::from_compact<AgentType>(c.compact), c.type);
    // The compact mirror copies every field of the same kind.
    EXPECT_EQ(AgentTypeBin::from(c.type).value, c.type.value);
  }
}

TEST(AgentType, TagAnywhereAndArrayForm) {
  const AgentType bot{AgentType::SoftwareAgent{"bot", std::nullopt}};
  // With `name` ahead of `type`, the reader meets a field before it knows the kind and must not
  // lose it. The unknown key x is skipped and a missing version reads as nullopt. In the array
  // form the tag comes first and the fields follow by position.
  for (const std::string_view text : {R"({"name":"bot","type":"SoftwareAgent"})",
                                      R"({"name":"bot","x":1,"type":"SoftwareAgent","version":null})",
                                      R"(["SoftwareAgent","bot",null])"}) {
    EXPECT_EQ(encoding::from_json_text<AgentType>(text), bot) << text;
    EXPECT_EQ(encoding::from_json_value<AgentType>(nlohmann::json::parse(text)), bot) << text;
  }
}

TEST(AgentType, ReadersRefuseBadInput) {
  // Array lengths in these messages leave out the tag: `["Person"]` counts as 0 and
  // `["Person",null,1]` as 2. An array must also hold Person's optional name, at least as null,
  // whereas an object may omit the key.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name":"x"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"person"})",
       "unknown variant `person`, expected one of `Person`, `Organization`, `SoftwareAgent`, `Device`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"Organization","name":"Acme"})", "missing field `domain`"},
      {R"({"type":"Device","model":"m"})", "missing field `device_id`"},
      {R"({"type":"Device","device_id":1})", "invalid type: integer `1`, expected a string"},
      {R"(["Person"])", "invalid length 0, expected struct variant AgentTypeJson::Person with 1 element"},
      {R"(["Organization","a"])",
       "invalid length 1, expected struct variant AgentTypeJson::Organization with 2 elements"},
      {R"(["Person",null,1])", "invalid length 2, expected 1 element in sequence"},
      {R"("Person")", "invalid type: string \"Person\", expected internally tagged enum AgentTypeJson"},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(value_error<AgentType>(json), message) << json;
    EXPECT_EQ(text_error<AgentType>(json).substr(0, message.size() + 9), message + " at line ") << json;
  }
  // Checked on text alone, since nlohmann's parsed object holds one value per key and the repeat
  // would be gone before the reader ran.
  EXPECT_EQ(text_error<AgentType>(R"({"type":"Person","type":"Device"})").substr(0, 22), "duplicate field `type`");

  // Device has index 3, so 4 is the first index out of range.
  const Bytes bad_index = {4};
  EXPECT_EQ(encoding::from_compact<AgentType>(bad_index).error().to_string(),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // Holds an Organization's index and the name "a", then ends where the domain's length should be.
  const Bytes cut = {1, 1, 'a'};
  EXPECT_EQ(encoding::from_compact<AgentType>(cut).error().to_string().substr(0, 9), "io error:");
}

TEST(Agent, BothShapes) {
  const Agent a{Did("did:key:z6Mkx"), AgentType{AgentType::Organization{"Acme", "acme.example"}}, "Acme Inc."};
  const std::string text = encoding::to_json_text(a);
  EXPECT_EQ(text,
            R"({"id":"did:key:z6Mkx","agent_type":{"type":"Organization","name":"Acme","domain":"acme.example"},)"
            R"("name":"Acme Inc."})");
  EXPECT_EQ(encoding::from_json_text<Agent>(text), a);
  // Goes through a value whose keys nlohmann has sorted, so reading an Agent must not depend on
  // key order.
  EXPECT_EQ(encoding::from_json_value<Agent>(encoding::to_json_value(a)), a);
  const Bytes bytes = encoding::to_compact(a);
  EXPECT_EQ(bytes.size(), encoding::compact_size(a));
  EXPECT_EQ(encoding::from_compact<Agent>(bytes), a);

  EXPECT_EQ(value_error<Agent>(R"({"agent_type":{"type":"Person"}})"), "missing field `id`");
  EXPECT_EQ(value_error<Agent>(R"({"id":"did:a"})"), "missing field `agent_type`");
  EXPECT_EQ(value_error<Agent>(R"(1)"), "invalid type: integer `1`, expected struct Agent");
  auto no_name = encoding::from_json_value<Agent>(nlohmann::json::parse(R"({"id":"d","agent_type":{"type":"Person"}})"));
  // Stops the test on a failed read, so the lines below never dereference an empty result; the
  // error text is evaluated only in that case.
  ASSERT_TRUE(no_name.has_value()) << no_name.error().to_string();
  // Both the agent's own name and the Person's name may be missing, and each reads as nullopt.
  EXPECT_EQ(no_name->name, std::nullopt);
  EXPECT_EQ(no_name->agent_type, AgentType{AgentType::Person{}});
}

}  // namespace
}  // namespace corvane::core::agents
