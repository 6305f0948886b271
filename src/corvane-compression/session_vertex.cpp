/*
 * Creates newly recorded vertices and writes vertices and metadata as debug text. The vertex
 * printer streams its fields in declaration order and leaves the metadata map to write_debug,
 * which also serves on its own.
 */
#include "corvane-compression/session_vertex.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/braid/debug_text.hpp"
#include "corvane-core/text/debug_quote.hpp"

namespace corvane::compression {

// Equality compares the timestamp too, so two vertices built from the same arguments can differ.
SessionVertex::SessionVertex(std::string vertex_id, std::string hash, std::string mime, core::agents::Did by)
    : id(std::move(vertex_id)),
      data_hash(std::move(hash)),
      mime_type(std::move(mime)),
      timestamp(core::types::current_timestamp_nanos()),
      agent(std::move(by)) {}

void write_debug(std::ostream& os, const SessionMetadata& metadata) {
  os << '{';
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) os << ", ";
    first = false;
    // dump() without an indent adds no line breaks; it throws on a string that is not valid UTF-8,
    // after the key is already written.
    os << core::text::debug_quote(key) << ": " << value.value().dump();
  }
  os << '}';
}

std::ostream& operator<<(std::ostream& os, const SessionVertex& v) {
  using core::text::debug_quote;
  using core::braid::debug_text;
  os << "SessionVertex { id: " << debug_quote(v.id) << ", data_hash: " << debug_text(v.data_hash)
     << ", mime_type: " << debug_quote(v.mime_type) << ", size: " << v.size << ", parents: [";
  for (std::size_t i = 0; i < v.parents.size(); ++i) os << (i ? ", " : "") << debug_quote(v.parents[i]);
  os << "], timestamp: " << v.timestamp.nanos << ", agent: " << debug_text(v.agent)
     << ", activity_type: " << v.activity_type.debug() << ", committed: " << (v.committed ? "true" : "false")
     << ", metadata: ";
  write_debug(os, v.metadata);
  return os << " }";
}

}  // namespace corvane::compression
