/*
 * Decides from a braid's access terms and a Caller whether a read is refused, and filters lists
 * and graphs in place by that decision. The overload for terms holds the rule itself; the one for
 * a braid first derives the terms for the caller's DID, and both filters reach it through
 * may_read.
 */
#include "corvane-service/access/privacy.hpp"

#include <string>
#include <unordered_set>

namespace corvane::service::access {

using Kind = core::privacy::PrivacyLevel::Kind;

std::string_view refusal_text(ReadRefusal refusal) noexcept {
  switch (refusal) {
    case ReadRefusal::AuthenticationRequired:
      return "Authentication required to access this braid";
    case ReadRefusal::PrivateBraid:
      return "Access denied to private braid";
  }
  return "Access denied to private braid";
}

std::optional<ReadRefusal> read_refusal(const store::AccessTerms& terms, const Caller& caller) {
  if (!terms.visibility) return std::nullopt;
  switch (*terms.visibility) {
    case Kind::Public:
    case Kind::AnonymizedPublic:
      return std::nullopt;
    case Kind::Authenticated:
      if (caller.authenticated) return std::nullopt;
      return ReadRefusal::AuthenticationRequired;
    case Kind::Private:
    case Kind::Encrypted:
      // names_reader speaks for the DID the terms were read with, so terms and caller must belong
      // together; a caller without a DID is refused whatever it says.
      if (caller.did && terms.names_reader) return std::nullopt;
      return ReadRefusal::PrivateBraid;
  }
  // A value outside the enumerators is refused as private.
  return ReadRefusal::PrivateBraid;
}

std::optional<ReadRefusal> read_refusal(const core::braid::Braid& braid, const Caller& caller) {
  return read_refusal(store::access_terms(braid, caller.did ? &*caller.did : nullptr), caller);
}

void keep_readable(std::vector<core::braid::Braid>& braids, const Caller& caller) {
  std::erase_if(braids, [&](const core::braid::Braid& b) { return !may_read(b, caller); });
}

void hide_unreadable(query::ProvenanceGraph& graph, const Caller& caller) {
  std::unordered_set<std::string> dropped_activities;
  for (auto it = graph.entities.begin(); it != graph.entities.end();) {
    if (may_read(it->second, caller)) {
      ++it;
      continue;
    }
    // Edges go first: it->first is their key and is gone once the entity is erased.
    graph.derivation_edges.erase(it->first);
    if (auto edge = graph.generation_edges.find(it->first); edge != graph.generation_edges.end()) {
      dropped_activities.insert(edge->second);
      graph.generation_edges.erase(edge);
    }
    it = graph.entities.erase(it);
  }
  // An activity stays while a readable braid still names it.
  for (const auto& [hash, activity] : graph.generation_edges) dropped_activities.erase(activity);
  // If activity a made braids x and y and x alone is hidden, y's edge has just taken a off this
  // list, so a stays.
  for (const auto& id : dropped_activities) graph.activities.erase(id);
}

}  // namespace corvane::service::access
