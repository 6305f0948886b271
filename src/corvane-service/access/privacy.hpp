#pragma once

// Who may read a braid: the one privacy rule behind every front end. A
// JSON-RPC read refuses with the refusal's text (-32001), a typed RPC read
// with an RpcError of the same text, a REST read answers as for a braid
// that is not stored; lists and graphs leave such braids out.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane-core/braid/braid.hpp"
#include "corvane-query/provenance_graph.hpp"
#include "corvane-service/access/caller.hpp"
#include "corvane-store/access_terms.hpp"

namespace corvane::service::access {

// Why a caller may not read a braid.
enum class ReadRefusal : std::uint8_t {
  AuthenticationRequired,  // the braid is for authenticated callers only
  PrivateBraid,            // private or encrypted, and the caller is not let in
};

// "Authentication required to access this braid" / "Access denied to private braid".
[[nodiscard]] std::string_view refusal_text(ReadRefusal refusal) noexcept;

// None when the caller may read a braid of these access terms, read for
// the caller's DID (store::access_terms): a braid without privacy terms,
// public or anonymized-public; an authenticated-only braid for an
// authenticated caller; a private or encrypted one for a caller whose DID
// is its owner or granted access.
[[nodiscard]] std::optional<ReadRefusal> read_refusal(const store::AccessTerms& terms, const Caller& caller);

// The same for a braid, by its terms.
[[nodiscard]] std::optional<ReadRefusal> read_refusal(const core::braid::Braid& braid, const Caller& caller);

[[nodiscard]] inline bool may_read(const core::braid::Braid& braid, const Caller& caller) {
  return !read_refusal(braid, caller).has_value();
}

// Leaves out of a list the braids the caller may not read, keeping the
// order of the others.
void keep_readable(std::vector<core::braid::Braid>& braids, const Caller& caller);

// Takes out of a walked graph every braid the caller may not read, with its
// derivation and generation edges and any generating activity no readable
// braid keeps. The walk's root, depth and flags stay as they were.
void hide_unreadable(query::ProvenanceGraph& graph, const Caller& caller);

}  // namespace corvane::service::access
