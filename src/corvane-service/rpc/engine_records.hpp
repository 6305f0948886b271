#pragma once

// Records of the provenance engines that the typed RPC carries, by the names
// the protocol gives them. Their compact forms are the engines' own.

#include "corvane-compression/compression_result.hpp"
#include "corvane-compression/session.hpp"
#include "corvane-factory/attribution_chain.hpp"
#include "corvane-factory/attribution_config.hpp"
#include "corvane-query/provenance_graph.hpp"

namespace corvane::service::rpc {

using AttributionConfig = factory::AttributionConfig;
using AttributionChain = factory::AttributionChain;
using ProvenanceGraph = query::ProvenanceGraph;
using Session = compression::Session;
using CompressionResult = compression::CompressionResult;

}  // namespace corvane::service::rpc
