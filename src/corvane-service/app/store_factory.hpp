#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "corvane-service/backend/braid_backend.hpp"
#include "corvane-store/braid_store.hpp"

namespace corvane::service::app {

// The start-up storage choice of the command line.
struct StorageConfig {
  std::string backend;              // start-up reads it
  std::optional<std::string> path;  // the persistent store's database file
};

inline constexpr std::string_view kDefaultOskelPath = "./data/corvane.oskel";

// Opens the persistent store at start-up.
class BraidStoreFactory {
 public:
  // Opens (or creates) the database file at a path and answers the store,
  // or the store error its failure converts to. The persistent store
  // library supplies it.
  using Opener = std::function<store::StoreResult<std::shared_ptr<store::BraidStore>>(const std::string& path)>;

  // The configured path (even an empty one) or "./data/corvane.oskel";
  // logs "Opening oskel database" with the path, opens it in the calling
  // task, logs "oskel backend initialized" and answers a backend whose
  // operations run on `blocking_pool`. A failed open is answered as the
  // converted store error and not logged. Without an opener the service has
  // no persistent store to offer, which is answered as an internal store
  // error.
  [[nodiscard]] static store::StoreResult<backend::BraidBackend> create_oskel_from_config(
      const StorageConfig& config, const Opener& open, boost::asio::any_io_executor blocking_pool);
};

}  // namespace corvane::service::app
