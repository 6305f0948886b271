/*
 * Instantiates the grouping strategy codec that the header declares extern.
 */
#include "corvane-compression/grouping_strategy.hpp"

#include "corvane-core/encoding/variant_codec.hpp"

template struct corvane::core::encoding::VariantCodec<corvane::compression::GroupingStrategy>;
