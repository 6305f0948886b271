#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "corvane-integration/discovery/discovered_ambrel.hpp"
#include "corvane-integration/discovery/discovery_error.hpp"

namespace corvane::integration::discovery {

template <class T>
using DiscoveryResult = boost::asio::awaitable<tl::expected<T, DiscoveryError>>;

// An in-process registry of ambrels by id. Copies of the handle share one
// registry, which lives as long as any handle does. It only grows: announce
// adds or replaces a record, nothing removes one.
//
// Thread safety: the map is touched only under its reader-writer lock, held
// for one insertion or one scan and never across a suspension, so every
// operation may be awaited from any task.
class LocalDiscovery {
 public:
  LocalDiscovery();

  // Stores a copy of `record` under its id, replacing one stored there. Never
  // fails.
  DiscoveryResult<void> announce(DiscoveredAmbrel record) const;
  DiscoveryResult<void> register_ambrel(DiscoveredAmbrel record) const { return announce(std::move(record)); }

  // Every stored record that offers `capability`, ordered by id.
  DiscoveryResult<std::vector<DiscoveredAmbrel>> find_by_capability(core::identity::Capability capability) const;
  // The first of those (by id), or NotFound.
  DiscoveryResult<DiscoveredAmbrel> find_one(core::identity::Capability capability) const;
  // An in-process registry is always healthy.
  boost::asio::awaitable<bool> health() const;

  // What is stored now, ordered by id.
  [[nodiscard]] std::vector<DiscoveredAmbrel> snapshot() const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Registry {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, DiscoveredAmbrel> by_id;  // guarded by mutex
  };
  std::shared_ptr<Registry> registry_;

  [[nodiscard]] std::vector<DiscoveredAmbrel> offering(const core::identity::Capability& capability) const;
  void store(DiscoveredAmbrel record) const;
};

}  // namespace corvane::integration::discovery
