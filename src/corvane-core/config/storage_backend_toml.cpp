/*
 * Reads a storage backend in two stages: the shared variant helper picks the name, then a second
 * helper checks the data that goes with it. A fault from either stage is passed on unchanged.
 */
#include "corvane-core/config/storage_backend_toml.hpp"

#include <array>

namespace corvane::core::config::toml_read {

namespace {

// In variant order; the last one carries a name.
constexpr std::array<std::string_view, 4> kBackendNames = {"memory", "oskel", "brakka", "custom"};

}  // namespace

Read<StorageBackend> TomlCodec<StorageBackend>::read(const toml::node& v, KeyPath& at) {
  using Kind = StorageBackend::Kind;
  auto choice = read_variant(v, kBackendNames, at);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  // The cast needs kBackendNames and Kind in the same order: "brakka" is index 2, which is
  // Kind::Brakka.
  const auto kind = static_cast<Kind>(choice->index);
  if (kind == Kind::Custom) {
    auto name = read_text_variant(v, *choice, at);
    if (!name) return tl::unexpected(std::move(name.error()));
    return StorageBackend::custom(std::move(*name));
  }
  if (auto ok = read_unit_variant(*choice, at); !ok) return tl::unexpected(std::move(ok.error()));
  return StorageBackend(kind);
}

}  // namespace corvane::core::config::toml_read
