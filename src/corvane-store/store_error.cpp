#include "corvane-store/store_error.hpp"

namespace corvane::store {

std::string StoreError::to_string() const {
  const char* phrase = "";
  switch (kind) {
    case Kind::NotFound: phrase = "Braid not found: "; break;
    case Kind::AlreadyExists: phrase = "Braid already exists: "; break;
    case Kind::InvalidQuery: phrase = "Invalid query: "; break;
    case Kind::Serialization: phrase = "Serialization error: "; break;
    case Kind::Index: phrase = "Index error: "; break;
    case Kind::Connection: phrase = "Connection error: "; break;
    case Kind::Transaction: phrase = "Transaction error: "; break;
    case Kind::TaskJoin: phrase = "Task join error: "; break;
    case Kind::Internal: phrase = "Internal error: "; break;
  }
  return phrase + message;
}

std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.to_string(); }

}  // namespace corvane::store
