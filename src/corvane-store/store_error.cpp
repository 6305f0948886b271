/*
 * Builds the messages for braids that are too large and turns any store error into display text.
 * Both size messages come from one helper, so they differ only in how the size is worded.
 */
#include "corvane-store/store_error.hpp"

namespace corvane::store {

namespace {

StoreError too_large_holding(const std::string& holds, std::size_t limit) {
  return {StoreError::Kind::TooLarge, "its decoded form would hold " + holds + " bytes, more than the " +
                                          std::to_string(limit) + " bytes one stored braid may hold"};
}

}  // namespace

StoreError StoreError::too_large(std::size_t holds, std::size_t limit) {
  return too_large_holding(std::to_string(holds), limit);
}

// A floor of 10 with a limit of 8 reads "would hold at least 10 bytes, more than the 8 bytes one
// stored braid may hold"; too_large drops the "at least".
StoreError StoreError::too_large_floor(std::size_t floor, std::size_t limit) {
  return too_large_holding("at least " + std::to_string(floor), limit);
}

std::string StoreError::to_string() const {
  const char* phrase = "";
  // There is no default branch, so a kind without a case here would display as its bare message.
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
    case Kind::TooLarge: phrase = "Braid too large: "; break;
  }
  return phrase + message;
}

std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.to_string(); }

}  // namespace corvane::store
