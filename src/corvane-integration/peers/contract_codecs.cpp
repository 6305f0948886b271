// The codecs of the peer contracts' enumerations, compiled once.

#include "corvane-core/encoding/variant_codec.hpp"
#include "corvane-integration/peers/anchoring_contract.hpp"
#include "corvane-integration/peers/session_events_contract.hpp"
#include "corvane-integration/peers/signing_contract.hpp"

namespace corvane::core::encoding {

// Explicit instantiation emits the members that the contract headers declare `extern template`. It
// needs the Variant and Record specializations included above, and a new contract needs its
// request and response lines here to link.
template struct VariantCodec<integration::peers::SigningRpcRequest>;
template struct VariantCodec<integration::peers::SigningRpcResponse>;
template struct VariantCodec<integration::peers::AnchoringRpcRequest>;
template struct VariantCodec<integration::peers::AnchoringRpcResponse>;
template struct VariantCodec<integration::peers::SessionEventsRpcRequest>;
template struct VariantCodec<integration::peers::SessionEventsRpcResponse>;

}  // namespace corvane::core::encoding
