#pragma once

// The service in this process as start-up puts it together: the HTTP
// server (REST routes, JSON-RPC, health), the newline TCP JSON-RPC listener
// and the typed RPC listener, each on an ephemeral loopback port, over one
// store and drawing on one memory budget, which also sizes the store's
// stored share and the persistent engine's caches.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-service/net/memory_budget.hpp"
#include "raw_connection.hpp"

namespace corvane::service::peak {

enum class StoreKind { Persistent, Memory };

// Which listener a call goes to.
enum class Listener { Http, Line, Typed };

// How the listener's answers end.
[[nodiscard]] constexpr Framing framing_of(Listener listener) noexcept {
  switch (listener) {
    case Listener::Http: return Framing::Http;
    case Listener::Line: return Framing::Line;
    case Listener::Typed: return Framing::Frame;
  }
  return Framing::Http;
}

class PeakService {
 public:
  // The persistent store in a fresh temporary directory, or a fresh
  // in-memory store; a budget of `budget_bytes`.
  PeakService(StoreKind kind, std::size_t budget_bytes);
  ~PeakService();
  PeakService(const PeakService&) = delete;
  PeakService& operator=(const PeakService&) = delete;

  [[nodiscard]] StoreKind kind() const noexcept;
  [[nodiscard]] std::uint16_t port(Listener listener) const noexcept;
  // The HTTP server's routes (http::Router::routes).
  [[nodiscard]] const std::vector<std::string>& routes() const noexcept;
  [[nodiscard]] net::MemoryBudget& budget() const noexcept;
  // What the store reports it keeps on the heap now: its braids and indexes
  // (in memory), or the engine's caches of the file's pages (persistent).
  // Neither allocates.
  [[nodiscard]] std::size_t store_kept() const;
  // The most the persistent store's caches held at once since
  // reset_store_peak(), by the engine's own high-water mark (the in-memory
  // store answers what it keeps now).
  [[nodiscard]] std::size_t store_kept_peak() const;
  void reset_store_peak();
  // The agent the service attributes the braids it makes to.
  [[nodiscard]] static std::string_view agent() noexcept;

  // One request's bytes over a connection of its own and its whole answer,
  // for setting things up (this allocates as it likes); throws when the
  // exchange fails.
  [[nodiscard]] std::string exchange(Listener listener, std::string_view request) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Waits, without allocating, until the budget holds `bytes`; false after a
// minute.
[[nodiscard]] bool settles_at(const net::MemoryBudget& budget, std::size_t bytes);

// Waits, without allocating, until no job of the server runs on a blocking
// pool (each lets go of what it held before it hands its result back, and
// of its count last); a failure of the test after a minute. Called once
// the budget holds nothing (settles_at), whose counts the server gives
// back only after what they count is freed: the server is then done
// freeing what the work before the count made it hold, which would
// otherwise hide as much of what the next call holds.
void settle_allocations();

}  // namespace corvane::service::peak
