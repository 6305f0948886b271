#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvane-core/identity/method_names.hpp"
#include "corvane-service/jsonrpc/dispatch_outcome.hpp"
#include "corvane-service/jsonrpc/method_handler.hpp"

namespace corvane::service::jsonrpc {

// One method of the table. A method whose handler is not bound yet (its
// domain is not served by this build) has no handler and is answered as a
// method that does not exist.
struct MethodEntry {
  std::string_view name;
  MethodHandler handler = nullptr;
};

struct MethodAlias {
  std::string_view alias;
  std::string_view canonical;
};

// The 40 methods in table order (the order of every search), named from the
// one list of method names, so that a method missing here, added, removed or
// moved fails to compile (see registry.cpp).
extern const std::array<MethodEntry, 40> kMethods;

// The 11 legacy names; each leads to a table name, never to another alias.
inline constexpr std::array<MethodAlias, 11> kMethodAliases = {{
    {"braid.attribution.create", core::identity::json_rpc_method("braid.create")},
    {"attribution.create_braid", core::identity::json_rpc_method("braid.create")},
    {"provenance.create_braid", core::identity::json_rpc_method("braid.create")},
    {"attribution.braid", core::identity::json_rpc_method("braid.create")},
    {"attribution.add_contribution", core::identity::json_rpc_method("contribution.record")},
    {"attribution.calculate", core::identity::json_rpc_method("attribution.calculate_rewards")},
    {"attribution.seal", core::identity::json_rpc_method("braid.commit")},
    {"attribution.export_prov", core::identity::json_rpc_method("provenance.export_provo")},
    {"provenance.lineage", core::identity::json_rpc_method("attribution.chain")},
    {"attribution.anchor", core::identity::json_rpc_method("anchoring.anchor")},
    {"health", core::identity::json_rpc_method("health.check")},
}};

// ASCII capitals to lower case, in the name handed over; every other byte,
// multi-byte UTF-8 included, unchanged.
[[nodiscard]] std::string normalize_method(std::string name);

// The canonical name of the alias equal to `name` byte for byte.
[[nodiscard]] std::optional<std::string_view> resolve_alias(std::string_view name) noexcept;

// The table entry named `name` exactly, or none.
[[nodiscard]] const MethodEntry* find_method(std::string_view name) noexcept;

// For an already normalised name: the table entry, else the entry its alias
// leads to. Unbound entries count as none.
[[nodiscard]] MethodHandler find_handler_normalized(std::string_view name) noexcept;
// normalize_method, then find_handler_normalized.
[[nodiscard]] MethodHandler find_handler(std::string_view name);

}  // namespace corvane::service::jsonrpc
