/*
 * Writes out by hand the list of tools offered to agents, building it anew on each call. Small
 * helpers make the JSON Schema pieces: prop describes one value, schema joins such values into an
 * object with its required names, and mcp_tools pairs each result with a method name and a
 * description. Nothing here is derived from the records that read the params, so a change to a
 * method's params has to be repeated in its schema.
 */
#include "corvane-service/jsonrpc/tool_descriptors.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace corvane::service::jsonrpc {

namespace {

using nlohmann::json;

json prop(std::string_view type, std::string_view description) {
  // The library turns a braced list into an object when each element is a pair that starts with a
  // string, as here. Callers add further members such as "properties", "items" or "enum" to the
  // object returned.
  return json{{"description", description}, {"type", type}};
}

json schema(json properties, std::initializer_list<std::string_view> required) {
  json s = json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // With no required names the member is left out rather than written as an empty array.
  if (required.size() != 0) {
    json r = json::array();
    for (auto name : required) r.push_back(std::string(name));
    s["required"] = std::move(r);
  }
  return s;
}

// Accepts an object with any members. It serves both for tools that describe no params and for
// array items whose shape is left open.
json object_schema() { return json{{"type", "object"}}; }

// "braid.query" reads a required "filter" object (the filter criteria) and
// an optional "order"; the schema names exactly those.
json braid_query_schema() {
  // No "required" is set inside the filter, so {"filter":{}} fits the schema while {} does not:
  // the filter must be there, its criteria need not.
  json filter = prop("object", "Query filter (all criteria optional)");
  filter["properties"] = json{
      {"attributed_to", prop("string", "Filter by agent DID")},
      {"data_hash", prop("string", "Filter by content hash")},
      {"mime_type", prop("string", "Filter by MIME type prefix")},
      {"tag", prop("string", "Filter by tag")},
      {"limit", prop("integer", "Max results (default 100)")},
      {"offset", prop("integer", "Pagination offset")},
  };
  json order = prop("string", "Result order (default NewestFirst)");
  // json::array fixes the kind outright, where bare braces would leave the library to choose
  // between array and object by their shape.
  order["enum"] = json::array({"NewestFirst", "OldestFirst", "LargestFirst", "SmallestFirst"});
  return schema(json{{"filter", std::move(filter)}, {"order", std::move(order)}}, {"filter"});
}

// "provenance.graph" reads an entity reference ("entity", here by content
// hash) and an optional "depth".
json provenance_graph_schema() {
  json entity = prop("object", "Entity to trace, by content hash");
  entity["properties"] = json{{"data_hash", prop("string", "Content hash to trace")}};
  // Required on two levels: the outer schema asks for "entity", and this asks for "data_hash"
  // within it. A depth alone does not fit, nor does an empty entity.
  entity["required"] = json::array({"data_hash"});
  return schema(json{{"entity", std::move(entity)}, {"depth", prop("integer", "Max traversal depth (default 10)")}},
                {"entity"});
}

}  // namespace

// An agent sends a tool's name back as the "name" of "tools.call", where find_handler looks it up,
// so each name here must be one the table or its aliases know. The order of the pushes is the
// order handle_tools_list answers in.
std::vector<McpTool> mcp_tools() {
  std::vector<McpTool> tools;
  tools.push_back({"braid.create", "Create a new attribution braid from content hash and metadata",
                   schema(json{{"data_hash", prop("string", "Content hash (sha256:...)")},
                               {"mime_type", prop("string", "MIME type of the content")},
                               {"size", prop("integer", "Content size in bytes")}},
                          {"data_hash", "mime_type", "size"})});
  tools.push_back({"braid.get", "Retrieve an attribution braid by its ID",
                   schema(json{{"id", prop("string", "Braid ID (urn:braid:uuid:...)")}}, {"id"})});
  tools.push_back({"braid.query", "Query braids with filters (agent, hash, mime type, tags, time range)",
                   braid_query_schema()});
  tools.push_back({"provenance.graph",
                   "Build the provenance graph for an entity (who created what, derived from what)",
                   provenance_graph_schema()});
  tools.push_back({"attribution.chain", "Calculate the full attribution chain for content (who contributed what share)",
                   schema(json{{"hash", prop("string", "Content hash to trace attribution for")}}, {"hash"})});
  // Built ahead of the schema because it needs "items" besides the two members prop gives; it is
  // then moved in.
  json vertices = prop("array", "Vertex references from the provenance chain");
  vertices["items"] = object_schema();
  tools.push_back({"contribution.record_provenance",
                   "Record provenance chain events from a trio partner (vertices with agent attribution)",
                   schema(json{{"source_ambrel", prop("string", "Originating ambrel (e.g. morvish)")},
                               {"vertices", std::move(vertices)},
                               {"agent_count", prop("integer", "Number of distinct agents in chain")}},
                          {"source_ambrel"})});
  // Only "cross_gate" is required. Without a signature handle_trust_event records an unsigned
  // placeholder witness, and without a timestamp it takes the current time. The members of
  // "cross_gate" are named in the description text alone, so the schema itself does not hold a
  // caller to them.
  tools.push_back({"trust.event",
                   "Weave a cross-gate trust braid from a trust event (key exchange, enrollment, attestation)",
                   schema(json{{"cross_gate", prop("object", "CrossGateAttribution: origin_gate, target_gate, "
                                                             "trust_event, origin_agent, target_agent?, family_id?")},
                               {"signature", prop("string", "Base64 Ed25519 signature for gateway witness")},
                               {"timestamp", prop("integer", "Event timestamp in nanoseconds (defaults to now)")}},
                          {"cross_gate"})});
  tools.push_back(
      {"health.check", "Check Corvane health status including store and integration status", object_schema()});
  tools.push_back({"capabilities.list", "List all capabilities, methods, and domains this ambrel offers",
                   object_schema()});
  return tools;
}

}  // namespace corvane::service::jsonrpc
