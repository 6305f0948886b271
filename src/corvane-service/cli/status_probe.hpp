#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace corvane::service::cli {

struct HealthCheckError {
  enum class Kind { Io, Unhealthy };
  Kind kind = Kind::Io;
  std::string text;  // Io: the I/O error's text; Unhealthy: the answer's first line or "(empty response)"

  // Io: the text; Unhealthy: "unhealthy response: {}".
  [[nodiscard]] std::string to_string() const;
};

// A probe that never answers must not hold the command forever.
struct ProbeLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);  // resolving and connecting
  std::chrono::steady_clock::duration answer = std::chrono::seconds(5);   // writing and reading the answer
};

// The exact request the probe sends.
[[nodiscard]] std::string health_request(std::string_view address);

// Judges a whole answer: its body when the status line's code is 2xx,
// Unhealthy otherwise.
[[nodiscard]] tl::expected<std::string, HealthCheckError> judge_health_answer(std::string_view answer);

// GET /health over one connection, read until the server closes it.
boost::asio::awaitable<tl::expected<std::string, HealthCheckError>> http_health_check(std::string address,
                                                                                      ProbeLimits limits = {});

// The `status` command: progress line, probe, then the body on success.
// Returns 0 when healthy, 3 otherwise.
boost::asio::awaitable<int> run_status(std::string address, ProbeLimits limits = {});

}  // namespace corvane::service::cli
