/*
 * Renders an error as text: the kind picks a fixed prefix and the field it carries, and the stream
 * operator prints the same string.
 */
#include "corvane-query/query_error.hpp"

namespace corvane::query {

std::string QueryError::to_string() const {
  switch (kind_) {
    case Kind::BraidNotFound: return "Braid not found: " + detail_;
    case Kind::InvalidQuery: return "Invalid query: " + detail_;
    case Kind::MaxDepthExceeded: return "Maximum traversal depth (" + std::to_string(depth_) + ") exceeded";
    case Kind::CycleDetected: return "Cycle detected in provenance graph";
    // Without a stored error the text is the bare prefix, so an empty optional is not
    // dereferenced.
    case Kind::Store: return "Store error: " + (store_ ? store_->to_string() : std::string());
    case Kind::TaskJoin: return "Task join error: " + detail_;
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::Internal: return "Internal error: " + detail_;
  }
  return detail_;
}

std::ostream& operator<<(std::ostream& os, const QueryError& e) { return os << e.to_string(); }

}  // namespace corvane::query
