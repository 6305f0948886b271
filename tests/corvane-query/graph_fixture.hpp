#pragma once

#include <functional>
#include <string>
#include <vector>

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/entities/entity_reference.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::query::testing {

// The length of the long chains the walks are tested on: a million braids; a
// fifth of that under the sanitizers, where each step is many times slower and
// a recursive walk would overflow far sooner.
#if defined(CORVANE_SANITIZED)
inline constexpr std::uint64_t kLongChain = 200'000;
#else
inline constexpr std::uint64_t kLongChain = 1'000'000;
#endif

// A braid over the content hash `hash`, attributed to `agent`, derived from
// the given hashes; built directly, as a store hands braids back.
inline core::braid::Braid braid(const std::string& hash, std::vector<std::string> parents = {},
                                const std::string& agent = "did:key:alice") {
  core::braid::Braid b;
  b.data_hash = core::types::ContentHash(hash);
  b.id = core::types::BraidId::from_hash(b.data_hash);
  b.mime_type = core::types::SharedText("text/plain");
  b.was_attributed_to = core::agents::Did(agent);
  for (auto& p : parents) b.was_derived_from.push_back(core::entities::EntityReference::by_hash(std::move(p)));
  return b;
}

// A store whose get_by_hash answers through a function; every other
// operation is refused. Lets a test hand out braids it never stores.
class FunctionStore final : public store::BraidStore {
 public:
  using Lookup = std::function<store::StoreResult<std::optional<core::braid::Braid>>(const core::types::ContentHash&)>;
  explicit FunctionStore(Lookup lookup) : lookup_(std::move(lookup)) {}

  std::size_t lookups = 0;

  // What the function answers is made afresh: taken as owning its texts,
  // as a store that decodes its braids takes them.
  store::StoreResult<std::optional<core::braid::Braid>> get_by_hash(const core::types::ContentHash& hash,
                                                                    core::memory::Allowance& allowance) override {
    ++lookups;
    auto found = lookup_(hash);
    if (found && *found && !allowance.take(core::braid::footprint(**found, core::braid::Texts::Owned))) {
      return tl::unexpected(store::StoreError::budget_spent());
    }
    return found;
  }

  using Braid = core::braid::Braid;
  using Allowance = core::memory::Allowance;
  store::StoreResult<void> put(const Braid&, Allowance&) override { return refused(); }
  store::StoreResult<std::optional<Braid>> get(const core::types::BraidId&, Allowance&) override { return refused(); }
  store::StoreResult<std::vector<Braid>> get_all_by_hash(const core::types::ContentHash&, Allowance&) override {
    return refused();
  }
  store::StoreResult<bool> remove(const core::types::BraidId&, Allowance&) override { return refused(); }
  store::StoreResult<bool> exists(const core::types::BraidId&) override { return refused(); }
  store::StoreResult<bool> remove_if(const core::types::BraidId&, const store::BraidCondition&, Allowance&) override {
    return refused();
  }
  store::StoreResult<std::optional<store::AccessTerms>> put_if_replaceable(const Braid&, const store::BraidCondition&,
                                                                           Allowance&) override {
    return refused();
  }
  store::StoreResult<store::QueryResult> query(const store::QueryFilter&, store::QueryOrder, Allowance&) override {
    return refused();
  }
  store::StoreResult<std::uint64_t> count(const store::QueryFilter&) override { return refused(); }
  store::StoreResult<std::vector<Braid>> by_agent(const core::agents::Did&, Allowance&) override { return refused(); }
  store::StoreResult<std::vector<Braid>> derived_from(const core::types::ContentHash&, Allowance&) override {
    return refused();
  }
  store::StoreResult<void> put_activity(const core::activities::Activity&) override { return refused(); }
  store::StoreResult<std::optional<core::activities::Activity>> get_activity(std::string_view, Allowance&) override {
    return refused();
  }
  store::StoreResult<std::vector<core::activities::Activity>> activities_for_braid(const core::types::BraidId&,
                                                                                   Allowance&) override {
    return refused();
  }

 private:
  static tl::unexpected<store::StoreError> refused() {
    return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal, "not offered"});
  }
  Lookup lookup_;
};

}  // namespace corvane::query::testing
