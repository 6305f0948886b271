#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "corvane-core/agents/did.hpp"
#include "corvane-core/braid/braid.hpp"
#include "corvane-core/braid/builder.hpp"
#include "corvane-core/braid/context.hpp"
#include "corvane-core/braid/summary_type.hpp"
#include "corvane-core/contributions/contribution_record.hpp"
#include "corvane-core/contributions/session_contribution.hpp"
#include "corvane-core/identity/self_knowledge.hpp"
#include "corvane-core/memory/allowance.hpp"
#include "corvane-core/memory/heap_size.hpp"
#include "corvane-core/types/braid_id.hpp"
#include "corvane-core/braid/braid_metadata.hpp"
#include "corvane-core/types/content_hash.hpp"
#include "corvane-core/braid/tessmark_attributes.hpp"
#include "corvane-core/types/timestamp.hpp"
#include "corvane-factory/factory_error.hpp"
#include "corvane-factory/ledger_entry.hpp"

namespace corvane::factory {

template <class T>
using FactoryResult = tl::expected<T, FactoryError>;

// The MIME type of every meta-braid.
inline constexpr std::string_view kMetaBraidMimeType = "application/vnd.tessmark.meta-braid";

// A bound of what the braid builder adds to a braid of its own (the
// identifier, the generating activity's identifier, the unsigned witness,
// the default context) and of the small texts a maker writes: a maker that
// draws on an allowance takes it, with the texts it copies in, before it
// builds, then settles it to what the braid came to.
inline constexpr std::size_t kBuiltBraidBound = 4096;

// A bound of what a braid holds for a text of `length` bytes copied into it:
// the text's block and, for a shared text, the block it is shared from.
[[nodiscard]] constexpr std::size_t copied_text_bound(std::size_t length) noexcept {
  return core::memory::heap::kSharedBlock<std::string> + core::memory::heap::assigned_text(length);
}

class SessionBraids;

// Makes the service's braids, always through the braid builder (which derives
// the identifier from the content hash, stamps the time and checks the
// required fields).
//
// It knows three things, fixed at construction: the agent its own braids are
// attributed to, the name it writes as their source ("source_ambrel" of the
// family attributes) and an optional JSON-LD context handed to every builder.
// Braids from a content hash, meta-braids and ledger entries are attributed
// to the factory's agent; braids from contributions to the contributing
// agent.
//
// Thread safety: immutable after construction; every maker may run
// concurrently on one shared factory.
class BraidFactory {
 public:
  // Source name "unknown", no context.
  explicit BraidFactory(core::agents::Did agent);
  // Source name = the self-knowledge's name, no context.
  [[nodiscard]] static BraidFactory from_self_knowledge(core::agents::Did agent,
                                                        const core::identity::SelfKnowledge& self);

  // The same factory with `context` given to every builder.
  [[nodiscard]] BraidFactory with_context(core::braid::BraidContext context) &&;

  [[nodiscard]] const core::agents::Did& agent() const noexcept { return agent_; }
  [[nodiscard]] const std::string& source_name() const noexcept { return source_name_; }
  [[nodiscard]] const std::optional<core::braid::BraidContext>& context() const noexcept { return context_; }

  // A fresh builder carrying the factory's context when it has one.
  [[nodiscard]] core::braid::BraidBuilder builder() const;

  // The braid of content with this hash, MIME type and size; no metadata
  // means the empty metadata. The texts given are moved into the braid.
  [[nodiscard]] FactoryResult<core::braid::Braid> from_hash(core::types::ContentHash data_hash,
                                                            std::string mime_type, std::uint64_t size,
                                                            std::optional<core::types::BraidMetadata> metadata) const;

  // A Collection braid summarising `members` in order. Its content hash is
  // the SHA-256 of the member identifiers' texts fed one after another with
  // nothing between them; it derives from each member by identifier. An
  // empty member list is refused (InvalidInput "meta-braid needs at least one
  // member"): its compression ratio 1/n would not be a number.
  //
  // What the braid holds is taken from `allowance` before it is made and
  // stays taken: the allowance's owner gives it back with the braid. Its two
  // lists of members are taken whole before either is made, so a list of
  // millions is refused before any of it is built; their entries share the
  // members' texts, which the caller holds. FactoryError::budget_spent(),
  // with nothing left taken, when a take is refused.
  [[nodiscard]] FactoryResult<core::braid::Braid> meta_braid(std::span<const core::types::BraidId> members,
                                                             core::braid::SummaryType summary_type,
                                                             std::optional<core::types::BraidMetadata> metadata,
                                                             core::memory::Allowance& allowance) const;
  // meta_braid with a Session summary; the braid's session_ref is the session.
  [[nodiscard]] FactoryResult<core::braid::Braid> session_summary(
      std::string_view session_id, std::span<const core::types::BraidId> members,
      std::optional<core::types::BraidMetadata> metadata, core::memory::Allowance& allowance) const;
  // meta_braid with a Temporal summary over [start, end] as given.
  [[nodiscard]] FactoryResult<core::braid::Braid> temporal_summary(
      core::types::Timestamp start, core::types::Timestamp end, std::span<const core::types::BraidId> members,
      std::optional<core::types::BraidMetadata> metadata, core::memory::Allowance& allowance) const;

  // The braid of one contribution with its generating activity (SessionCommit
  // when the record names a session, Creation otherwise), attributed to the
  // contributing agent. A non-zero timestamp becomes the generation time.
  [[nodiscard]] FactoryResult<core::braid::Braid> from_contribution(
      const core::contributions::ContributionRecord& record) const;
  // The same, its texts moved from `record` into the braid: only the copy
  // of the description that the braid holds twice is made.
  [[nodiscard]] FactoryResult<core::braid::Braid> from_contribution(
      core::contributions::ContributionRecord&& record) const;
  // The least the braid of `record` (from_contribution, or from_session
  // for each record) holds once read back from its record: its domain
  // attributes, its description (in the braid's metadata and in its
  // activity's), its agent (attributed and associated), its content hash
  // (and the identifier made of it) and its MIME type
  // (core::braid::decoded_floor). Known before the braid is built: a
  // caller that stores it refuses one too large to be stored first.
  [[nodiscard]] static std::size_t contribution_floor(const core::contributions::ContributionRecord& record);
  // One braid per contribution, in order. Records take the session's
  // identifier and source where they name none; every braid gets the
  // session's niche and parsed ledger commit when there are. The first
  // failure is returned alone. The braids share the session's texts and
  // its commit, read once (session_braids).
  //
  // What the braids hold is taken from `allowance` as they are built, each
  // braid before it is made, and stays taken: the allowance's owner gives it
  // back with them. FactoryError::budget_spent(), with nothing left taken,
  // when a take is refused.
  [[nodiscard]] FactoryResult<std::vector<core::braid::Braid>> from_session(
      const core::contributions::SessionContribution& session, core::memory::Allowance& allowance) const;
  // The maker of the session's braids, one at a time: the session's
  // identifier, source and niche and its ledger entry are read here, once,
  // and what they hold is taken from `allowance` (see SessionBraids). Its
  // contributions are not read. FactoryError::budget_spent(), with nothing
  // left taken, when the take is refused.
  [[nodiscard]] FactoryResult<SessionBraids> session_braids(const core::contributions::SessionContribution& session,
                                                            core::memory::Allowance& allowance) const;

  // The braid of a ledger entry's content, derived from the entry itself.
  [[nodiscard]] FactoryResult<core::braid::Braid> from_ledger_entry(const LedgerEntryRecord& entry) const;

 private:
  // The family attributes every braid starts from: only the source name.
  [[nodiscard]] core::types::TessmarkAttributes source_attributes() const;
  // A meta-braid with `session_ref` in its family attributes when given,
  // what it holds taken on `kept`.
  [[nodiscard]] FactoryResult<core::braid::Braid> summary_braid(std::span<const core::types::BraidId> members,
                                                                core::braid::SummaryType summary_type,
                                                                std::optional<core::types::BraidMetadata> metadata,
                                                                std::optional<std::string_view> session_ref,
                                                                core::memory::Taken& kept) const;
  // The braid of one contribution, `session_id` and `source` standing for
  // the record's own; the braid shares their texts. `Record` is a const
  // reference, whose texts are copied, or a record whose texts are moved.
  template <class Record>
  [[nodiscard]] FactoryResult<core::braid::Braid> contribution_braid(
      Record&& record, const std::optional<core::types::SharedText>& session_id,
      const std::optional<core::types::SharedText>& source) const;
  friend class SessionBraids;

  // Constant after construction.
  std::optional<core::braid::BraidContext> context_;
  core::agents::Did agent_;
  std::string source_name_;
};

// The braids of one recorded session, made one at a time, each as
// from_session makes it. The session's texts (its identifier, source and
// niche) and its ledger commit are made once, with the maker, and every
// braid shares them: a text the session gives once is held once, however
// many contributions it has.
//
// What those texts hold is taken from the allowance the maker was made
// with and given back when the maker goes, unless keep() leaves it taken
// (for braids that outlive the maker). The factory must outlive the maker.
class SessionBraids {
 public:
  // The braid of `record`, a contribution of the session: its own
  // session_id and source_ambrel win over the session's. What it holds of
  // its own is taken on `kept` before it is made and stays taken there: not
  // the session's texts, nor the agent and content hash it shares with the
  // record. FactoryError::budget_spent() when a take is refused.
  [[nodiscard]] FactoryResult<core::braid::Braid> braid(const core::contributions::ContributionRecord& record,
                                                        core::memory::Taken& kept) const;
  // Leaves what the session's texts hold taken on the allowance.
  void keep() noexcept { shared_.keep(); }

 private:
  friend class BraidFactory;
  SessionBraids(const BraidFactory& factory, core::memory::Allowance& allowance)
      : factory_(&factory), shared_(allowance) {}

  // Constant once made.
  const BraidFactory* factory_;
  core::types::SharedText session_id_;
  core::types::SharedText source_;
  std::optional<core::types::SharedText> niche_;
  std::optional<core::types::LedgerCommitRef> ledger_commit_;
  core::memory::Taken shared_;  // what the texts above hold
};

// "sha256:" and the lower-case hex SHA-256 of the bytes.
[[nodiscard]] core::types::ContentHash compute_sha256(std::span<const std::uint8_t> bytes);

}  // namespace corvane::factory
