#pragma once

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-core/braid/braid.hpp"
#include "corvane-core/witness/witness.hpp"
#include "corvane-integration/errors/integration_error.hpp"

namespace corvane::integration::signer {

template <class T>
using SignResult = boost::asio::awaitable<tl::expected<T, errors::IntegrationError>>;

// Signs braids and verifies their signatures.
class Signer {
 public:
  virtual ~Signer() = default;
  // Braids are taken by value: the pending call owns what it needs.
  // A signature witness over the braid (its identifier and content hash),
  // for the caller to attach.
  virtual SignResult<core::witness::Witness> sign_braid(core::braid::Braid braid) = 0;
  // Whether the braid's signature witness is valid. A braid without one is a
  // Verification error, never "not valid".
  virtual SignResult<bool> verify_braid(core::braid::Braid braid) = 0;
};

}  // namespace corvane::integration::signer
