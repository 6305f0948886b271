#include "corvane-integration/discovery/discovered_ambrel.hpp"

#include <algorithm>

namespace corvane::integration::discovery {

bool DiscoveredAmbrel::offers(const core::identity::Capability& capability) const {
  return std::ranges::find(capabilities, capability) != capabilities.end();
}

}  // namespace corvane::integration::discovery
