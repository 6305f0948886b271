/*
 * Gives an error its readable text, a prefix chosen by kind before the message, and streams that
 * same text.
 */
#include "corvane-service/rpc/rpc_error.hpp"

namespace corvane::service::rpc {

std::string RpcError::to_string() const {
  switch (kind) {
    case Kind::NotFound: return "not found: " + message;
    case Kind::InvalidInput: return "invalid input: " + message;
    case Kind::Store: return "store error: " + message;
    case Kind::Query: return "query error: " + message;
    case Kind::Compression: return "compression error: " + message;
    case Kind::Internal: return "internal error: " + message;
  }
  // Reached only by a kind value outside the enumerators, which then reads as internal.
  return "internal error: " + message;
}

std::ostream& operator<<(std::ostream& os, const RpcError& e) { return os << e.to_string(); }

}  // namespace corvane::service::rpc
