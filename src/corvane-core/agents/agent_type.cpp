/*
 * Provides the single explicit instantiation of the agent type codec that the header declares
 * extern.
 */
#include "corvane-core/agents/agent_type.hpp"

#include "corvane-core/encoding/variant_codec.hpp"

template struct corvane::core::encoding::VariantCodec<corvane::core::agents::AgentType>;
