#include "corvane-factory/braid_factory.hpp"

#include "corvane-core/activities/activity.hpp"
#include "corvane-core/agents/agent_association.hpp"
#include "corvane-core/hash/sha256.hpp"
#include "corvane-core/types/compression_meta.hpp"
#include "corvane-factory/sha256_stream.hpp"

namespace corvane::factory {

using core::braid::Braid;
using core::types::BraidMetadata;
using core::types::SharedText;
using core::types::TessmarkAttributes;

namespace {

FactoryResult<Braid> built(core::braid::BraidBuilder&& builder) {
  auto braid = std::move(builder).build();
  if (!braid) return tl::unexpected(FactoryError(std::move(braid.error())));
  return std::move(*braid);
}

}  // namespace

BraidFactory::BraidFactory(core::agents::Did agent) : agent_(std::move(agent)), source_name_("unknown") {}

BraidFactory BraidFactory::from_self_knowledge(core::agents::Did agent, const core::identity::SelfKnowledge& self) {
  BraidFactory f(std::move(agent));
  f.source_name_ = self.name;
  return f;
}

BraidFactory BraidFactory::with_context(core::braid::BraidContext context) && {
  context_ = std::move(context);
  return std::move(*this);
}

core::braid::BraidBuilder BraidFactory::builder() const {
  auto b = Braid::builder();
  if (context_) b = std::move(b).context(*context_);
  return b;
}

TessmarkAttributes BraidFactory::source_attributes() const {
  TessmarkAttributes t;
  t.source_ambrel = SharedText(source_name_);
  return t;
}

FactoryResult<Braid> BraidFactory::from_hash(core::types::ContentHash data_hash, std::string_view mime_type,
                                             std::uint64_t size, std::optional<BraidMetadata> metadata) const {
  return built(builder()
                   .data_hash(std::move(data_hash))
                   .mime_type(mime_type)
                   .with_size(size)
                   .attributed_to(agent_)
                   .metadata(metadata ? std::move(*metadata) : BraidMetadata{})
                   .tsmk(source_attributes()));
}

FactoryResult<Braid> BraidFactory::meta_braid(std::span<const core::types::BraidId> members,
                                              core::braid::SummaryType summary_type,
                                              std::optional<BraidMetadata> metadata) const {
  if (members.empty()) return tl::unexpected(FactoryError::invalid_input("meta-braid needs at least one member"));
  const std::uint64_t n = members.size();

  Sha256Stream digest;
  for (const auto& m : members) digest.update(m.view());

  auto compression = core::types::CompressionMeta::make(n, 1, 1.0 / static_cast<double>(n),
                                                        std::vector<core::types::BraidId>(members.begin(), members.end()));
  if (!compression) return tl::unexpected(FactoryError(std::move(compression.error())));
  TessmarkAttributes tsmk = source_attributes();
  tsmk.compression = std::move(*compression);

  auto braid = built(builder()
                         .data_hash(digest.finish())
                         .mime_type(kMetaBraidMimeType)
                         .with_size(0)
                         .braid_type(core::braid::BraidType::Collection{n, std::move(summary_type)})
                         .attributed_to(agent_)
                         .metadata(metadata ? std::move(*metadata) : BraidMetadata{})
                         .tsmk(std::move(tsmk)));
  if (!braid) return braid;
  braid->was_derived_from.clear();
  braid->was_derived_from.reserve(members.size());
  for (const auto& m : members) braid->was_derived_from.emplace_back(core::entities::EntityReference::ById{m});
  return braid;
}

FactoryResult<Braid> BraidFactory::session_summary(std::string_view session_id,
                                                   std::span<const core::types::BraidId> members,
                                                   std::optional<BraidMetadata> metadata) const {
  auto braid = meta_braid(members, core::braid::SummaryType::Session{std::string(session_id)}, std::move(metadata));
  if (braid) braid->tsmk.session_ref = std::string(session_id);
  return braid;
}

FactoryResult<Braid> BraidFactory::temporal_summary(core::types::Timestamp start, core::types::Timestamp end,
                                                    std::span<const core::types::BraidId> members,
                                                    std::optional<BraidMetadata> metadata) const {
  return meta_braid(members, core::braid::SummaryType::Temporal{start, end}, std::move(metadata));
}

FactoryResult<Braid> BraidFactory::from_contribution(const core::contributions::ContributionRecord& record) const {
  using core::activities::Activity;
  using core::activities::ActivityType;

  core::activities::ActivityMetadata activity_metadata;
  activity_metadata.description = record.description;
  auto activity = Activity::builder(record.session_id ? ActivityType::Kind::SessionCommit
                                                      : ActivityType::Kind::Creation)
                      .associated_with(core::agents::AgentAssociation(record.agent, record.role))
                      .metadata(std::move(activity_metadata))
                      .build();

  BraidMetadata metadata;
  if (record.description) metadata.description = SharedText(*record.description);
  metadata.custom = record.domain;

  TessmarkAttributes tsmk = source_attributes();
  if (record.source_ambrel) tsmk.source_ambrel = SharedText(*record.source_ambrel);
  tsmk.session_ref = record.session_id;

  auto braid = built(builder()
                         .data_hash(record.content_hash)
                         .mime_type(std::string_view(record.mime_type))
                         .with_size(record.size)
                         .attributed_to(record.agent)
                         .generated_by(std::move(activity))
                         .metadata(std::move(metadata))
                         .tsmk(std::move(tsmk)));
  if (braid && record.timestamp.nanos != 0) braid->generated_at_time = record.timestamp;
  return braid;
}

FactoryResult<std::vector<Braid>> BraidFactory::from_session(
    const core::contributions::SessionContribution& session) const {
  const auto ledger_commit =
      parse_ledger_entry(session.ledger_entry ? std::optional<std::string_view>(*session.ledger_entry) : std::nullopt);

  std::vector<Braid> braids;
  braids.reserve(session.contributions.size());
  for (const auto& contribution : session.contributions) {
    core::contributions::ContributionRecord record = contribution;
    if (!record.session_id) record.session_id = session.session_id;
    if (!record.source_ambrel) record.source_ambrel = session.source_ambrel;
    auto braid = from_contribution(record);
    if (!braid) return tl::unexpected(std::move(braid.error()));
    if (session.niche) braid->tsmk.niche = SharedText(*session.niche);
    if (ledger_commit) braid->tsmk.ledger_commit = *ledger_commit;
    braids.push_back(std::move(*braid));
  }
  return braids;
}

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
  if (braid) {
    braid->was_derived_from.emplace_back(core::entities::EntityReference::by_ledger_entry(entry.tholk_id, entry.entry_hash));
  }
  return braid;
}

core::types::ContentHash compute_sha256(std::span<const std::uint8_t> bytes) { return core::hash::sha256(bytes); }

}  // namespace corvane::factory
