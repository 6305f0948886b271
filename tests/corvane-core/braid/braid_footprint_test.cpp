#include "corvane-core/braid/braid_footprint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane-core/braid/builder.hpp"
#include "corvane-core/encoding/api.hpp"
#include "corvane-core/hash/sha256.hpp"

namespace corvane::core::braid {
namespace {

Braid base() {
  return Braid::builder()
      .data_hash(hash::sha256("content"))
      .mime_type("text/plain")
      .with_size(1)
      .attributed_to(agents::Did("did:key:a"))
      .build()
      .value();
}

struct Shape {
  const char* name;
  std::function<void(Braid&)> shape;
};

// The shapes whose text is small for what decoding it makes: many short
// list elements, members and nested JSON containers, long texts with
// escapes, quotes and commas inside strings.
const Shape kShapes[] = {
    {"as built", [](Braid&) {}},
    {"many empty tags", [](Braid& b) { b.metadata.tags.assign(3000, types::SharedText("")); }},
    {"many references",
     [](Braid& b) {
       for (int i = 0; i < 2000; ++i) b.was_derived_from.emplace_back(entities::EntityReference::ById{types::BraidId("")});
     }},
    {"nested JSON",
     [](Braid& b) {
       nlohmann::json nested = nlohmann::json::array();
       for (int i = 0; i < 2000; ++i) nested.push_back(nlohmann::json::array());
       nlohmann::json members = nlohmann::json::object();
       for (int i = 0; i < 1000; ++i) members[std::to_string(i)] = nlohmann::json::object();
       b.metadata.custom["a"] = std::move(nested);
       b.metadata.custom["o"] = std::move(members);
       for (int i = 0; i < 500; ++i) b.metadata.custom["k" + std::to_string(i)] = 0;
     }},
    {"many witnesses",
     [](Braid& b) {
       for (int i = 0; i < 500; ++i) {
         witness::Witness w;
         w.agent = agents::Did("");
         b.tsmk.witnesses.push_back(std::move(w));
       }
     }},
    {"many context terms", [](Braid& b) {
       for (int i = 0; i < 1000; ++i) b.context.set_term(std::to_string(i), "");
     }},
    {"escaped texts", [](Braid& b) {
       b.metadata.description = types::SharedText(std::string(5000, '"') + std::string(5000, ',') + "\\\n\t[{:");
       b.metadata.title = types::SharedText("\xE2\x82\xAC\u00e9 a title, with \"quotes\" and [brackets]");
     }},
    {"an activity using many entities",
     [](Braid& b) {
       auto builder = activities::Activity::builder(activities::ActivityType::Kind::Creation);
       for (int i = 0; i < 300; ++i) {
         builder = std::move(builder).uses(activities::UsedEntity{entities::EntityReference::by_hash("h"), {}, {}, {}});
         builder = std::move(builder).associated_with(agents::AgentAssociation(agents::Did("d"), agents::AgentRole::custom("r")));
       }
       b.was_generated_by = std::move(builder).build();
     }},
};

// The persistent store takes a record's bound before decoding it: a bound
// short of what the decoded braid holds would let a read hold more than it
// took. Each shape decodes to no more than the bound of its text.
TEST(BraidFootprint, DecodingATextHoldsNoMoreThanItsBound) {
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    Braid b = base();
    s.shape(b);
    const std::string text = encoding::to_json_text(b);
    const auto decoded = encoding::from_json_text<Braid>(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    const std::size_t held = footprint(*decoded, Texts::Owned);
    EXPECT_LE(held, decoded_footprint_bound(text)) << text.size();
    EXPECT_GE(held, text.size() / 4);  // the walk sees what the braid holds
    // A copy shares the texts of what it copies.
    const Braid copy = *decoded;
    EXPECT_EQ(&copy.data_hash.str(), &decoded->data_hash.str());
    EXPECT_LE(footprint(copy, Texts::Shared), held);
  }
}

}  // namespace
}  // namespace corvane::core::braid
