#include "corvane-service/jsonrpc/braid_params.hpp"

#include <nlohmann/json.hpp>

namespace corvane::service::jsonrpc {

using core::types::SharedText;

CreateBraidParts into_metadata(CreateBraidParams&& p) {
  core::types::BraidMetadata m = p.metadata ? std::move(*p.metadata) : core::types::BraidMetadata{};
  if (!m.title && p.name) m.title = SharedText(std::move(*p.name));
  if (!m.description && p.description) m.description = SharedText(std::move(*p.description));
  if (m.tags.empty() && p.tags) {
    m.tags.reserve(p.tags->size());
    for (auto& t : *p.tags) m.tags.emplace_back(std::move(t));
  }
  if (!m.privacy && p.privacy) m.privacy = std::move(*p.privacy);
  if (!m.cross_gate && p.cross_gate) m.cross_gate = std::move(*p.cross_gate);
  if (p.source_session) m.custom.try_emplace("source_session", std::move(*p.source_session));
  if (p.source_merkle_root) m.custom.try_emplace("source_merkle_root", std::move(*p.source_merkle_root));
  return CreateBraidParts{std::move(p.mime_type), std::move(p.data_hash), p.size, std::move(m)};
}

}  // namespace corvane::service::jsonrpc
