// Feeds arbitrary params to every path that creates braids (the first byte
// picks the path, the rest is its params' JSON text). Whatever a path reads
// and builds, the floor it counted beforehand (what it compares with the
// stored limit, refusing a braid above it as too large) is never above what
// the store counts of the braid it built: the decoded footprint of the
// braid's record text. Nor is the store's own floor of the braid
// (core::braid::decoded_floor). A braid a path builds always reads back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "create_floors.hpp"

namespace {

using corvane::service::testing::CreatePath;
using corvane::service::testing::kCreatePaths;

const corvane::service::app::AppState& state() {
  static const corvane::service::app::AppState s = [] {
    corvane::service::app::AppOptions options;
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return corvane::service::app::AppState::new_memory(corvane::core::agents::Did("did:ambrel:fuzz"), options);
  }();
  return s;
}

void require(bool ok, CreatePath path, std::size_t floor, std::size_t counted) {
  if (ok) return;
  std::fprintf(stderr, "%s: floor %zu above the store's count %zu\n",
               std::string(corvane::service::testing::path_name(path)).c_str(), floor, counted);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto path = static_cast<CreatePath>(data[0] % kCreatePaths);
  const std::string_view params(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto built = corvane::service::testing::counted(path, params, state());
  if (!built) return 0;
  for (const auto& c : *built) {
    const auto stored = corvane::service::testing::stored_count(c.braid);
    if (!stored) {
      std::fprintf(stderr, "%s: the braid built does not read back\n",
                   std::string(corvane::service::testing::path_name(path)).c_str());
      std::abort();
    }
    require(c.floor <= *stored, path, c.floor, *stored);
    const std::size_t own = corvane::core::braid::decoded_floor(c.braid);
    require(own <= *stored, path, own, *stored);
  }
  return 0;
}
