#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-core/encoding/record.hpp"
#include "corvane-query/query_error.hpp"

namespace corvane::query {

// A PROV-O JSON-LD 1.1 document: the context that maps the nodes' short terms
// to PROV-O, XML Schema, RDF Schema, schema.org and the family vocabulary,
// and the nodes in the order they were added. Its JSON form is
// {"@context": …, "@graph": [...]}; every object in it comes out with its
// members in byte order of their keys.
struct JsonLdDocument {
  nlohmann::json context;
  std::vector<nlohmann::json> graph;

  // The context for a vocabulary IRI bound to "tsmk" (taken verbatim): 36
  // members, the only variable one being "tsmk".
  [[nodiscard]] static nlohmann::json prov_o_context_with(std::string_view vocab_uri);

  // The context for the environment's vocabulary IRI (read now), no nodes.
  JsonLdDocument();
  // The context for the given vocabulary IRI, no nodes.
  [[nodiscard]] static JsonLdDocument with_tsmk_vocab(std::string_view vocab_uri);

  void add_node(nlohmann::json node) { graph.push_back(std::move(node)); }

  // The JSON form as an in-memory value.
  [[nodiscard]] nlohmann::json to_value() const;
  // Indented by two spaces per level, one member or element per line.
  [[nodiscard]] QueryResult<std::string> to_json() const;
  // No white space between tokens.
  [[nodiscard]] QueryResult<std::string> to_json_compact() const;

  // A document with an empty context, for readers that fill both members.
  struct Unfilled {};
  explicit JsonLdDocument(Unfilled) {}
};

}  // namespace corvane::query

template <>
struct corvane::core::encoding::Record<corvane::query::JsonLdDocument> {
  using D = corvane::query::JsonLdDocument;
  static constexpr std::string_view name = "JsonLdDocument";
  static constexpr auto fields = std::make_tuple(field("@context", &D::context), field("@graph", &D::graph));
  // A read fills both members, so it starts without consulting the
  // environment.
  static D blank() { return D(D::Unfilled{}); }
};
