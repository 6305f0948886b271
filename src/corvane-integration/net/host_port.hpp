#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::integration::net {

// "host:port" split at its last colon; a host in square brackets ("[::1]")
// loses them. Nothing without a colon or with a port that is not a number
// from 0 to 65535.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
[[nodiscard]] std::optional<HostPort> split_host_port(std::string_view address);

}  // namespace corvane::integration::net
