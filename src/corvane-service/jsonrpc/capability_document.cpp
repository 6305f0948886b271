/*
 * Builds the service's self-description as one JSON object from constant tables and two flags. The
 * method table yields the flat method list and the grouping by domain, the grouping is then turned
 * into the provided capabilities, and the operation table supplies costs and dependencies. These
 * pieces are moved into the document at the end, so a new member that needs one of them has to
 * read it before its move.
 */
#include "corvane-service/jsonrpc/capability_document.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "corvane-core/identity/operation_table.hpp"
#include "corvane-core/version.hpp"
#include "corvane-service/jsonrpc/registry.hpp"

namespace corvane::service::jsonrpc {

namespace {

// The text of each domain; "auth", "lifecycle" and "trust" have none.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kDomainTexts = {{
    {"braid", "Content-addressed provenance records (W3C PROV-O)"},
    {"anchoring", "Blockchain anchoring and verification of braids"},
    {"provenance", "Provenance graph traversal and W3C PROV-O export"},
    {"attribution", "Fair credit attribution across contributors"},
    {"compression", "Session compression and meta-braid generation"},
    {"contribution", "Contribution recording and tracking"},
    {"pipeline", "Attribution pipeline coordination"},
    {"health", "Health, liveness, and readiness probes"},
    {"identity", "Ambrel identity advertisement"},
    {"capabilities", "Capability self-advertisement"},
    {"capability", "Capability self-advertisement (alias)"},
    {"tools", "MCP tool interface for AI coordination"},
    {"composition", "Composition health probes (halden/vardon/wexel/quorin)"},
}};

// What the service expects peers to offer.
constexpr std::array<std::string_view, 8> kConsumedCapabilities = {
    "crypto.sign",        "crypto.verify",           "storage.artifact.store", "storage.artifact.get",
    "dag.session.create", "dag.dehydration.trigger", "tholk.create",           "commit.session"};

// Both entries go out as JSON strings, so "null" is text here and not a JSON null.
constexpr std::array<std::string_view, 2> kSecureTransportCapabilities = {"chacha20-poly1305", "null"};

// Starting from an explicit array makes an empty input come out as [] and not as null.
nlohmann::json string_array(auto&& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view t : texts) out.push_back(std::string(t));
  return out;
}

}  // namespace

nlohmann::json capability_document(bool tcp, bool secure_transport_required) {
  nlohmann::json methods = nlohmann::json::array();
  // The domain map orders its keys; each list keeps table order.
  nlohmann::json domains = nlohmann::json::object();
  // The name is split at its first dot: "braid.get_by_hash" puts "get_by_hash" into the list of
  // domain "braid".
  for (const MethodEntry& m : kMethods) {
    methods.push_back(std::string(m.name));
    const auto dot = m.name.find('.');
    // A name without a dot stays in the flat list but joins no domain, and so no provided
    // capability.
    if (dot == std::string_view::npos) continue;
    auto& ops = domains[std::string(m.name.substr(0, dot))];
    // Indexing a domain for the first time creates a null member, which is how a new domain is
    // told from one that already has its list.
    if (ops.is_null()) ops = nlohmann::json::array();
    ops.push_back(std::string(m.name.substr(dot + 1)));
  }

  nlohmann::json provided = nlohmann::json::array();
  for (const auto& [domain, ops] : domains.items()) {
    nlohmann::json cap = nlohmann::json::object();
    // A domain without a row in the text table gets no "description" member at all, not an empty
    // one.
    for (const auto& [name, text] : kDomainTexts) {
      if (name == domain) cap["description"] = std::string(text);
    }
    // The list is copied, because the domain map itself is still needed for the document.
    cap["methods"] = ops;
    cap["type"] = domain;
    cap["version"] = core::kServiceVersion;
    provided.push_back(std::move(cap));
  }

  nlohmann::json operations = nlohmann::json::object();
  nlohmann::json cost_estimates = nlohmann::json::object();
  nlohmann::json dependencies = nlohmann::json::object();
  for (const auto& row : core::identity::operation_dependencies()) {
    const std::string method(row.method);
    operations[method] = {{"cost", row.cost}, {"depends_on", string_array(row.depends_on)}};
    cost_estimates[method] = {{"cpu", row.cost}, {"latency_ms", row.latency_ms}};
    // Only methods that depend on something appear in this map, while "operations" carries an
    // empty "depends_on" list for the others.
    if (!row.depends_on.empty()) dependencies[method] = string_array(row.depends_on);
  }

  nlohmann::json transport = nlohmann::json::array({"http", "uds"});
  if (tcp) transport.push_back("tcp");

  nlohmann::json doc = nlohmann::json::object();
  doc["ambrel"] = core::kServiceName;
  // The same list goes out under "capabilities" and "methods": this one has to be the copy, since
  // the later assignment moves the list away.
  doc["capabilities"] = methods;
  doc["consumed_capabilities"] = string_array(kConsumedCapabilities);
  doc["cost_estimates"] = std::move(cost_estimates);
  // Equals the length of the method list, as the loop above adds one name for each table entry.
  doc["count"] = kMethods.size();
  doc["description"] = core::kServiceDescription;
  doc["domains"] = std::move(domains);
  doc["methods"] = std::move(methods);
  doc["operation_dependencies"] = std::move(dependencies);
  doc["operations"] = std::move(operations);
  doc["protocol"] = "jsonrpc-2.0";
  doc["provided_capabilities"] = std::move(provided);
  doc["qorth"] = {{"capabilities", string_array(kSecureTransportCapabilities)},
                  {"required", secure_transport_required},
                  {"supported", true}};
  doc["transport"] = std::move(transport);
  doc["version"] = core::kServiceVersion;
  return doc;
}

}  // namespace corvane::service::jsonrpc
