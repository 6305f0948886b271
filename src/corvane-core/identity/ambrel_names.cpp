/*
 * Builds environment variable names by upper-casing the whole ambrel name and adding a fixed
 * suffix: "my-node" gives "MY-NODE_SOCKET".
 */
#include "corvane-core/identity/ambrel_names.hpp"

#include "corvane-core/text/case.hpp"

namespace corvane::core::identity {

std::string socket_env_var(std::string_view ambrel_name) { return text::to_upper(ambrel_name) + "_SOCKET"; }

std::string address_env_var(std::string_view ambrel_name) { return text::to_upper(ambrel_name) + "_ADDRESS"; }

}  // namespace corvane::core::identity
