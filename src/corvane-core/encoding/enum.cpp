/*
 * Works out which variant of an enumeration is being read, by matching its name against a table
 * whose order gives the index. For an externally tagged value the head is read first, then the
 * payload step that suits the variant: one accepts a bare name or null, the other insists on data.
 * An internally tagged value is captured whole, since its tag may follow other members, then split
 * into index and remaining content.
 */
#include "corvane-core/encoding/enum.hpp"

#include <iterator>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::core::encoding {

std::size_t variant_lookup(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // One past the last index means no match; callers compare with names.size() before using the
  // result.
  return names.size();
}

Decoded<VariantHead> read_variant_head(JsonSource& src, std::string_view enum_name,
                                       std::span<const std::string_view> names) {
  auto head = src.begin_enum(enum_name);
  if (!head) return tl::unexpected(head.error());
  const std::size_t index = variant_lookup(head->name, names);
  if (index == names.size()) return src.fail(messages::unknown_variant(head->name, names));
  return VariantHead{index, std::move(*head)};
}

Decoded<void> read_unit_payload(JsonSource& src, const EnumHead& head) {
  if (head.has_payload) {
    auto is_null = src.take_null();
    if (!is_null) return tl::unexpected(is_null.error());
    if (!*is_null) return tl::unexpected(src.invalid_type("unit"));
  }
  // A bare name gets here too, so both forms close the enumeration they began.
  return src.end_enum(head);
}

// Consumes nothing on success: the payload is still to be read, and the enumeration still to be
// ended.
Decoded<void> expect_payload(JsonSource& src, const EnumHead& head, bool struct_variant) {
  if (!head.has_payload) {
    return src.fail(messages::invalid_type(messages::kFoundUnitVariant,
                                           struct_variant ? "struct variant" : "newtype variant"));
  }
  return {};
}

nlohmann::json variant_value(std::string_view name, nlohmann::json payload) {
  nlohmann::json o = nlohmann::json::object();
  o[std::string(name)] = std::move(payload);
  return o;
}

Decoded<TaggedContent> read_internally_tagged(JsonSource& src, std::string_view tag_key,
                                              std::string_view enum_name,
                                              std::span<const std::string_view> names) {
  auto content = src.capture();
  if (!content) return tl::unexpected(content.error());
  auto resolve = [&](const Content& tag) -> Decoded<std::size_t> {
    const std::string* name = tag.str();
    if (name == nullptr) {
      return src.fail(messages::invalid_type(tag.describe(), "variant identifier"));
    }
    const std::size_t index = variant_lookup(*name, names);
    if (index == names.size()) return src.fail(messages::unknown_variant(*name, names));
    return index;
  };
  if (auto* map = std::get_if<Content::Map>(&content->value)) {
    const Content* tag = nullptr;
    Content::Map rest;
    for (auto& member : *map) {
      if (member.first != tag_key) {
        rest.push_back(std::move(member));
      } else if (tag == nullptr) {
        // Points into the captured map, which keeps its size: only the other members are moved
        // from, so the tag is still readable after the loop.
        tag = &member.second;
      } else {
        return src.fail(messages::duplicate_field(tag_key));
      }
    }
    if (tag == nullptr) return src.fail(messages::missing_field(tag_key));
    auto index = resolve(*tag);
    if (!index) return tl::unexpected(index.error());
    return TaggedContent{*index, Content{std::move(rest)}};
  }
  if (auto* seq = std::get_if<Content::Seq>(&content->value)) {
    if (seq->empty()) return src.fail(messages::missing_field(tag_key));
    auto index = resolve(seq->front());
    if (!index) return tl::unexpected(index.error());
    // With names {"A", "B"}, ["B", 1, 2] gives index 1 and [1, 2]; a lone tag leaves an empty
    // sequence.
    return TaggedContent{
        *index, Content{Content::Seq(std::make_move_iterator(seq->begin() + 1), std::make_move_iterator(seq->end()))}};
  }
  return src.fail(messages::invalid_type(content->describe(), "internally tagged enum " + std::string(enum_name)));
}

}  // namespace corvane::core::encoding
