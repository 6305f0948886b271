/*
 * Makes the JSON-LD context that gives the nodes' short terms their IRIs, and turns a document
 * into text. Both the default constructor and the named one fill the context through the same
 * builder and differ only in where the vocabulary IRI comes from. Text output first copies context
 * and nodes into one JSON value, then serializes it, with the library's exceptions turned into a
 * Serialization error.
 */
#include "corvane-query/json_ld_document.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/braid/context.hpp"

namespace corvane::query {

using nlohmann::json;

namespace {

// With type "@id" a term's string values are read as IRIs; with "xsd:dateTime" they become typed
// literals.
json typed(std::string_view id, std::string_view type) {
  json o = json::object();
  o["@id"] = id;
  o["@type"] = type;
  return o;
}

}  // namespace

json JsonLdDocument::prov_o_context_with(std::string_view vocab_uri) {
  json c = json::object();
  // JSON-LD 1.1 wants the number here, not the string "1.1".
  c["@version"] = 1.1;
  // Prefixes.
  c["prov"] = "http://www.w3.org/ns/prov#";
  c["xsd"] = "http://www.w3.org/2001/XMLSchema#";
  c["rdfs"] = "http://www.w3.org/2000/01/rdf-schema#";
  c["schema"] = "http://schema.org/";
  c["tsmk"] = std::string(vocab_uri);
  // Classes.
  c["Activity"] = "prov:Activity";
  c["Agent"] = "prov:Agent";
  c["Collection"] = "prov:Collection";
  c["Entity"] = "prov:Entity";
  // PROV relations between nodes.
  for (const char* term : {"actedOnBehalfOf", "alternateOf", "hadRole", "used", "wasAssociatedWith",
                           "wasAttributedTo", "wasDerivedFrom", "wasGeneratedBy"}) {
    c[term] = typed(std::string("prov:") + term, "@id");
  }
  // PROV times.
  for (const char* term : {"endedAtTime", "generatedAtTime", "invalidatedAtTime", "startedAtTime"}) {
    c[term] = typed(std::string("prov:") + term, "xsd:dateTime");
  }
  // Family terms.
  for (const char* term : {"computeUnits", "crossGateAttribution", "dataHash", "familyId", "mimeType", "niche",
                           "originGate", "size", "sourceAmbrel", "sourceGate", "targetGate", "trustEvent"}) {
    // A bare IRI sets no type, so string values stay plain strings.
    c[term] = std::string("tsmk:") + term;
  }
  for (const char* term : {"originAgent", "targetAgent"}) c[term] = typed(std::string("tsmk:") + term, "@id");
  return c;
}

JsonLdDocument::JsonLdDocument() : context(prov_o_context_with(core::braid::tsmk_vocab_uri())) {}

JsonLdDocument JsonLdDocument::with_tsmk_vocab(std::string_view vocab_uri) {
  // The default constructor would consult the environment and build a context only for it to be
  // replaced.
  JsonLdDocument d{Unfilled{}};
  d.context = prov_o_context_with(vocab_uri);
  return d;
}

json JsonLdDocument::to_value() const {
  json o = json::object();
  o["@context"] = context;
  json nodes = json::array();
  for (const auto& n : graph) nodes.push_back(n);
  o["@graph"] = std::move(nodes);
  return o;
}

namespace {

QueryResult<std::string> dump(const json& value, int indent) {
  try {
    // Throws when a string is not valid UTF-8, which shows up only here, not when nodes are added.
    return value.dump(indent);
  } catch (const json::exception& e) {
    return tl::unexpected(QueryError::serialization(e.what()));
  }
}

}  // namespace

QueryResult<std::string> JsonLdDocument::to_json() const { return dump(to_value(), 2); }

QueryResult<std::string> JsonLdDocument::to_json_compact() const { return dump(to_value(), -1); }

}  // namespace corvane::query
