/*
 * Opens the persistent store through a supplied opener and wraps it in a BraidBackend bound to the
 * blocking pool. The opener is tested before it is called, because calling an empty std::function
 * throws; both failures come back as values.
 */
#include "corvane-service/app/store_factory.hpp"

#include <spdlog/spdlog.h>

namespace corvane::service::app {

store::StoreResult<backend::BraidBackend> BraidStoreFactory::create_oskel_from_config(
    const StorageConfig& config, const Opener& open, boost::asio::any_io_executor blocking_pool) {
  const std::string path = config.path ? *config.path : std::string(kDefaultOskelPath);
  spdlog::info("Opening oskel database path={}", path);
  if (!open) {
    return tl::unexpected(store::StoreError{store::StoreError::Kind::Internal,
                                            "the persistent store is not part of this build"});
  }
  auto opened = open(path);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  spdlog::info("oskel backend initialized");
  return backend::BraidBackend::persistent(std::move(*opened), std::move(blocking_pool));
}

}  // namespace corvane::service::app
