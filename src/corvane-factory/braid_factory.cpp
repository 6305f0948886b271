/*
 * Makes braids from a bare hash, a group of member braids, a contribution record, a whole session
 * or a ledger entry. Each path fills a builder that carries the factory's optional context, and
 * `built` turns a builder failure into a factory error. The paths given an allowance take an upper
 * bound before allocating, settle it to the measured footprint afterwards, and call `keep()` only
 * on success. For sessions, a `SessionBraids` maker holds the texts common to the records, and its
 * `braid` method leaves them out of each braid's own charge.
 */
#include "corvane-factory/braid_factory.hpp"

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/agent_association.hpp"
#include "corvane-core/braid/footprint.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/types/compression_meta.hpp"
#include "corvane-factory/sha256_stream.hpp"

namespace corvane::factory {

using core::braid::Braid;
using core::braid::footprint;
using core::braid::Texts;
using core::memory::Taken;
using core::types::BraidMetadata;
using core::types::SharedText;
using core::types::TessmarkAttributes;

namespace {

// Consumes the builder. The braid is moved out of the result rather than copied, and the error is
// wrapped so that callers see one error type.
FactoryResult<Braid> built(core::braid::BraidBuilder&& builder) {
  auto braid = std::move(builder).build();
  if (!braid) return tl::unexpected(FactoryError(std::move(braid.error())));
  return std::move(*braid);
}

}  // namespace

// The source name stays "unknown" unless `from_self_knowledge` replaces it; it ends up in the
// source attributes of the braids made here.
BraidFactory::BraidFactory(core::agents::Did agent) : agent_(std::move(agent)), source_name_("unknown") {}

BraidFactory BraidFactory::from_self_knowledge(core::agents::Did agent, const core::identity::SelfKnowledge& self) {
  BraidFactory f(std::move(agent));
  f.source_name_ = self.name;
  return f;
}

// Callable only on a factory being given up, as in `std::move(f).with_context(c)`, so the factory
// is moved through the call and not copied.
BraidFactory BraidFactory::with_context(core::braid::BraidContext context) && {
  context_ = std::move(context);
  return std::move(*this);
}

// A fresh builder for each braid. The context is copied in, not moved, because the factory must be
// able to make further braids with it.
core::braid::BraidBuilder BraidFactory::builder() const {
  auto b = Braid::builder();
  if (context_) b = std::move(b).context(*context_);
  return b;
}

// The starting attributes of every braid made here; callers then add to them or override the
// source.
TessmarkAttributes BraidFactory::source_attributes() const {
  TessmarkAttributes t;
  t.source_ambrel = SharedText(source_name_);
  return t;
}

// Records the hash and size as given, without computing either. Absent metadata becomes a
// default-made value.
FactoryResult<Braid> BraidFactory::from_hash(core::types::ContentHash data_hash, std::string mime_type,
                                             std::uint64_t size, std::optional<BraidMetadata> metadata) const {
  return built(builder()
                   .data_hash(std::move(data_hash))
                   .mime_type(std::move(mime_type))
                   .with_size(size)
                   .attributed_to(agent_)
                   .metadata(metadata ? std::move(*metadata) : BraidMetadata{})
                   .tsmk(source_attributes()));
}

FactoryResult<Braid> BraidFactory::meta_braid(std::span<const core::types::BraidId> members,
                                              core::braid::SummaryType summary_type,
                                              std::optional<BraidMetadata> metadata,
                                              core::memory::Allowance& allowance) const {
  Taken kept(allowance);
  auto braid = summary_braid(members, std::move(summary_type), std::move(metadata), std::nullopt, kept);
  // Only a finished braid keeps its charge; an error leaves with `kept` never confirmed.
  if (braid) kept.keep();
  return braid;
}

FactoryResult<Braid> BraidFactory::session_summary(std::string_view session_id,
                                                   std::span<const core::types::BraidId> members,
                                                   std::optional<BraidMetadata> metadata,
                                                   core::memory::Allowance& allowance) const {
  Taken kept(allowance);
  // The summary type's copy of the identifier is taken before it is made;
  // the braid's own count takes it over.
  const std::size_t copy = copied_text_bound(session_id.size());
  if (!kept.take(copy)) return tl::unexpected(FactoryError::budget_spent());
  // The identifier goes in twice: inside the summary type, and as the session reference that ends
  // up in the braid's attributes.
  auto braid = summary_braid(members, core::braid::SummaryType::Session{std::string(session_id)}, std::move(metadata),
                             session_id, kept);
  // Given back only after the call, so the temporary copy is covered for as long as it may exist.
  // Without this the identifier would stay charged twice, since the braid's footprint already
  // includes it.
  kept.give_back(copy);
  if (braid) kept.keep();
  return braid;
}

FactoryResult<Braid> BraidFactory::temporal_summary(core::types::Timestamp start, core::types::Timestamp end,
                                                    std::span<const core::types::BraidId> members,
                                                    std::optional<BraidMetadata> metadata,
                                                    core::memory::Allowance& allowance) const {
  Taken kept(allowance);
  // The time span is recorded in the summary type alone; there is no session to refer to, hence
  // the empty last argument.
  auto braid = summary_braid(members, core::braid::SummaryType::Temporal{start, end}, std::move(metadata),
                             std::nullopt, kept);
  if (braid) kept.keep();
  return braid;
}

// The common body of the three summaries. It charges `kept` but never confirms it: the caller does
// that, as it may have charges of its own to correct first.
FactoryResult<Braid> BraidFactory::summary_braid(std::span<const core::types::BraidId> members,
                                                 core::braid::SummaryType summary_type,
                                                 std::optional<BraidMetadata> metadata,
                                                 std::optional<std::string_view> session_ref, Taken& kept) const {
  // Has to come before the ratio below, which divides by the number of members.
  if (members.empty()) return tl::unexpected(FactoryError::invalid_input("meta-braid needs at least one member"));
  const std::uint64_t n = members.size();

  // The braid without its lists first: bounded by what it is given and
  // what the builder adds, settled to what it came to once built.
  const std::size_t bound = kBuiltBraidBound + footprint(metadata, Texts::Owned) +
                            footprint(summary_type, Texts::Owned) + 2 * copied_text_bound(source_name_.size()) +
                            (session_ref ? copied_text_bound(session_ref->size()) : 0);
  if (!kept.take(bound)) return tl::unexpected(FactoryError::budget_spent());
  core::types::ContentHash data_hash;
  {
    Sha256Stream digest;
    // Hashes the members' texts in list order, so the same members in another order give a
    // different data hash.
    for (const auto& m : members) digest.update(m.view());
    data_hash = digest.finish();
  }
  // Many braids into one: 4 members give the counts 4 and 1 and the ratio 0.25. The member list is
  // left empty here and filled in after its storage has been charged.
  auto compression = core::types::CompressionMeta::make(n, 1, 1.0 / static_cast<double>(n), {});
  if (!compression) return tl::unexpected(FactoryError(std::move(compression.error())));
  TessmarkAttributes tsmk = source_attributes();
  tsmk.compression = std::move(*compression);
  if (session_ref) tsmk.session_ref = SharedText(*session_ref);

  auto braid = built(builder()
                         .data_hash(std::move(data_hash))
                         .mime_type(kMetaBraidMimeType)
                         .with_size(0)
                         .braid_type(core::braid::BraidType::Collection{n, std::move(summary_type)})
                         .attributed_to(agent_)
                         .metadata(metadata ? std::move(*metadata) : BraidMetadata{})
                         .tsmk(std::move(tsmk)));
  if (!braid) return braid;
  // Replaces the estimate with the measured size while both member lists are still to be made;
  // measuring later would charge their storage twice.
  if (!kept.settle(bound, footprint(*braid, Texts::Owned))) return tl::unexpected(FactoryError::budget_spent());

  // Both lists of members, taken whole before either is made; an entry
  // holds nothing beyond its place in the list, sharing the member's text.
  if (!kept.take(core::memory::heap::vector_storage(members.size(), sizeof(core::types::BraidId)) +
                 core::memory::heap::vector_storage(members.size(), sizeof(core::entities::EntityReference)))) {
    return tl::unexpected(FactoryError::budget_spent());
  }
  // Relies on the compression set before the build; the reference stays good because the braid is
  // not moved until the lists are filled.
  auto& summarizes = braid->tsmk.compression->summarizes;
  summarizes.reserve(members.size());
  summarizes.assign(members.begin(), members.end());
  // Drops whatever the builder may have put there, so that the derivation list names exactly the
  // members.
  braid->was_derived_from.clear();
  // Reserving the full count keeps the appends below from growing the vector past the storage
  // already charged.
  braid->was_derived_from.reserve(members.size());
  for (const auto& m : members) braid->was_derived_from.emplace_back(core::entities::EntityReference::ById{m});
  return braid;
}

namespace {

// An absent text stays absent, which lets `contribution_braid` tell "not given" from "given but
// empty".
std::optional<SharedText> shared(const std::optional<std::string>& text) {
  return text ? std::optional<SharedText>(SharedText(*text)) : std::nullopt;
}

}  // namespace

FactoryResult<Braid> BraidFactory::from_contribution(const core::contributions::ContributionRecord& record) const {
  return contribution_braid(record, shared(record.session_id), shared(record.source_ambrel));
}

FactoryResult<Braid> BraidFactory::from_contribution(core::contributions::ContributionRecord&& record) const {
  // Both texts are made before the record is handed over to be moved from.
  const auto session_id = shared(record.session_id);
  const auto source = shared(record.source_ambrel);
  return contribution_braid(std::move(record), session_id, source);
}

// Adds up the pieces `contribution_braid` will make. The description counts in two forms and the
// agent twice, as attributed and as associated; session and source texts are left out. A record
// without a description adds 0 for it.
std::size_t BraidFactory::contribution_floor(const core::contributions::ContributionRecord& record) {
  using core::braid::decoded_floor;
  using core::braid::text_floor;
  // The metadata's description is a shared text, the activity's a plain
  // one.
  const std::size_t description =
      record.description ? text_floor(record.description->size()) + decoded_floor(*record.description) : 0;
  return decoded_floor(record.domain) + description + 2 * text_floor(record.agent.view().size()) +
         core::braid::identity_floor(record.content_hash.view().size(), record.mime_type.size());
}

template <class Record>
FactoryResult<Braid> BraidFactory::contribution_braid(Record&& record, const std::optional<SharedText>& session_id,
                                                      const std::optional<SharedText>& source) const {
  using core::activities::Activity;
  using core::activities::ActivityType;
  // Each member is taken from `record` once, as its last use: moved from a
  // record given to be moved from, copied from one that is not.
  auto&& r = std::forward<Record>(record);
  BraidMetadata metadata;
  // Reads through the lvalue `r`, so this copies. It must precede the activity metadata below,
  // which may move the description away.
  if (r.description) metadata.description = SharedText(*r.description);
  metadata.custom = std::forward<Record>(record).domain;

  core::activities::ActivityMetadata activity_metadata;
  activity_metadata.description = std::forward<Record>(record).description;
  // The presence of a session identifier alone decides the kind of activity. The agent is copied
  // into the association because the braid takes the original further down.
  auto activity = Activity::builder(session_id ? ActivityType::Kind::SessionCommit : ActivityType::Kind::Creation)
                      .associated_with(core::agents::AgentAssociation(r.agent, r.role))
                      .metadata(std::move(activity_metadata))
                      .build();

  TessmarkAttributes tsmk = source_attributes();
  // The record's own source overrides the factory's source name; without one that name stays.
  if (source) tsmk.source_ambrel = *source;
  if (session_id) tsmk.session_ref = *session_id;

  const auto timestamp = r.timestamp;
  // The forwards below name the same record but each takes a different member, so none reads what
  // another has emptied.
  auto braid = built(builder()
                         .data_hash(std::forward<Record>(record).content_hash)
                         .mime_type(std::string(std::forward<Record>(record).mime_type))
                         .with_size(r.size)
                         .attributed_to(std::forward<Record>(record).agent)
                         .generated_by(std::move(activity))
                         .metadata(std::move(metadata))
                         .tsmk(std::move(tsmk)));
  // A timestamp of 0 counts as not given and leaves the time the builder set.
  if (braid && timestamp.nanos != 0) braid->generated_at_time = timestamp;
  return braid;
}

// The template's body is visible only in this file, so both forms are instantiated here for
// callers elsewhere: one copies from the record, the other moves from it.
template FactoryResult<Braid> BraidFactory::contribution_braid<const core::contributions::ContributionRecord&>(
    const core::contributions::ContributionRecord&, const std::optional<SharedText>&,
    const std::optional<SharedText>&) const;
template FactoryResult<Braid> BraidFactory::contribution_braid<core::contributions::ContributionRecord>(
    core::contributions::ContributionRecord&&, const std::optional<SharedText>&, const std::optional<SharedText>&) const;

// Makes one braid per contribution, in the session's order, or none: the first failure returns the
// error and discards the braids made so far. Two charges are in play, the maker's for the shared
// texts and `kept` for the list and the braids, and both are confirmed only at the end.
FactoryResult<std::vector<Braid>> BraidFactory::from_session(const core::contributions::SessionContribution& session,
                                                             core::memory::Allowance& allowance) const {
  auto maker = session_braids(session, allowance);
  if (!maker) return tl::unexpected(std::move(maker.error()));
  Taken kept(allowance);
  const std::size_t count = session.contributions.size();
  if (!kept.take(core::memory::heap::vector_storage(count, sizeof(Braid)))) {
    return tl::unexpected(FactoryError::budget_spent());
  }
  std::vector<Braid> braids;
  // Matches the storage charged above, so the appends never reallocate.
  braids.reserve(count);
  for (const auto& record : session.contributions) {
    auto braid = maker->braid(record, kept);
    if (!braid) return tl::unexpected(std::move(braid.error()));
    braids.push_back(std::move(*braid));
  }
  // The braids hold the session's texts past the maker.
  maker->keep();
  kept.keep();
  return braids;
}

// Prepares what the session's braids have in common, once, so that `braid` can hand out shared
// texts instead of copying them for each record.
FactoryResult<SessionBraids> BraidFactory::session_braids(const core::contributions::SessionContribution& session,
                                                          core::memory::Allowance& allowance) const {
  SessionBraids maker(*this, allowance);
  // Charges go to the maker's own account, which moves out with it; the caller decides when to
  // keep them.
  Taken& kept = maker.shared_;
  // Taken a bound before they are made (the session's texts copied, the
  // ledger entry's pieces at most its length twice over), settled to what
  // they came to.
  const std::size_t bound = copied_text_bound(session.session_id.size()) +
                            copied_text_bound(session.source_ambrel.size()) +
                            (session.niche ? copied_text_bound(session.niche->size()) : 0) +
                            (session.ledger_entry ? 2 * copied_text_bound(session.ledger_entry->size()) : 0);
  if (!kept.take(bound)) return tl::unexpected(FactoryError::budget_spent());
  maker.session_id_ = SharedText(session.session_id);
  maker.source_ = SharedText(session.source_ambrel);
  if (session.niche) maker.niche_ = SharedText(*session.niche);
  // Parsed once for the whole session. Without a commit reference from the entry, the braids get
  // none.
  maker.ledger_commit_ =
      parse_ledger_entry(session.ledger_entry ? std::optional<std::string_view>(*session.ledger_entry) : std::nullopt);
  const std::size_t made = footprint(maker.session_id_, Texts::Owned) + footprint(maker.source_, Texts::Owned) +
                           footprint(maker.niche_, Texts::Owned) + footprint(maker.ledger_commit_, Texts::Owned);
  if (!kept.settle(bound, made)) return tl::unexpected(FactoryError::budget_spent());
  return FactoryResult<SessionBraids>(std::move(maker));
}

FactoryResult<Braid> SessionBraids::braid(const core::contributions::ContributionRecord& record, Taken& kept) const {
  // Taken a bound before it is made (what it copies from its record, and
  // what the builder adds), settled to what it came to.
  const std::size_t own = (record.session_id ? copied_text_bound(record.session_id->size()) : 0) +
                          (record.source_ambrel ? copied_text_bound(record.source_ambrel->size()) : 0);
  // The record is counted twice because parts of it land in two places, such as the description in
  // both the braid's and the activity's metadata.
  const std::size_t bound = kBuiltBraidBound + 2 * footprint(record, Texts::Owned) + own;
  if (!kept.take(bound)) return tl::unexpected(FactoryError::budget_spent());
  // The record's own identifier wins over the session's. Either way one is passed on, so the
  // activity is a session commit for every braid made here.
  const SharedText session_id = record.session_id ? SharedText(*record.session_id) : session_id_;
  const SharedText source = record.source_ambrel ? SharedText(*record.source_ambrel) : source_;
  auto braid = factory_->contribution_braid(record, session_id, source);
  if (!braid) return braid;
  // The braid's agent (attributed and associated) and content hash share
  // the record's texts, and the session's texts are this maker's: they
  // hold nothing of the braid's own.
  std::size_t shared = 2 * footprint(record.agent, Texts::Owned) + footprint(record.content_hash, Texts::Owned);
  // Subtracted only when the session's text was used; a record's own identifier was copied for
  // this braid and stays in its charge. With a footprint of 900 and 300 of it shared, 600 is
  // charged.
  if (!record.session_id) shared += footprint(session_id_, Texts::Owned);
  if (!record.source_ambrel) shared += footprint(source_, Texts::Owned);
  // The subtraction is unsigned, so `shared` may list only texts that the braid's footprint
  // counted.
  if (!kept.settle(bound, footprint(*braid, Texts::Owned) - shared)) {
    return tl::unexpected(FactoryError::budget_spent());
  }
  // Set after settling on purpose: the maker has already paid for these texts, and measuring them
  // with the braid would charge them again.
  if (niche_) braid->tsmk.niche = *niche_;
  if (ledger_commit_) braid->tsmk.ledger_commit = *ledger_commit_;
  return braid;
}

// Ties the braid to its ledger entry twice: as the commit reference in the attributes and, after
// the build, as something it derives from. Both use the same identifier and entry hash.
FactoryResult<Braid> BraidFactory::from_ledger_entry(const LedgerEntryRecord& entry) const {
  TessmarkAttributes tsmk = source_attributes();
  tsmk.ledger_commit = core::types::LedgerCommitRef{SharedText(entry.tholk_id), entry.entry_hash, entry.index};

  auto braid = built(builder()
                         .data_hash(entry.data_hash)
                         .mime_type(std::string_view(entry.mime_type))
                         .with_size(entry.size)
                         .attributed_to(agent_)
                         .metadata(entry.metadata ? *entry.metadata : BraidMetadata{})
                         .tsmk(std::move(tsmk)));
  // Appended to the finished braid, after anything the builder put in the list.
  if (braid) {
    braid->was_derived_from.emplace_back(core::entities::EntityReference::by_ledger_entry(entry.tholk_id, entry.entry_hash));
  }
  return braid;
}

// Hashes a buffer held whole in memory; the member digest above is fed piece by piece instead.
core::types::ContentHash compute_sha256(std::span<const std::uint8_t> bytes) { return core::hash::sha256(bytes); }

}  // namespace corvane::factory
