#pragma once

#include <string>
#include <string_view>

namespace corvane::core::identity {

// Names of the environment variables through which the family passes an
// ambrel's local socket and its address: the ambrel's name upper-cased by the
// Unicode upper-case mapping (only letters change; "-" stays), followed by
// "_SOCKET" or "_ADDRESS". "corvane" gives "CORVANE_SOCKET".
[[nodiscard]] std::string socket_env_var(std::string_view ambrel_name);
[[nodiscard]] std::string address_env_var(std::string_view ambrel_name);

}  // namespace corvane::core::identity
