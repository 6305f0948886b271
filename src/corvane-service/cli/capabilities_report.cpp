/*
 * Groups the method-name table by domain, adds fixed lists of consumed capabilities and
 * dependencies, and renders the result as text. Building and formatting are separate, and neither
 * prints anything, so a caller can use the data without the text.
 */
#include "corvane-service/cli/capabilities_report.hpp"

#include <map>

#include <fmt/format.h>

#include "corvane-core/version.hpp"
#include "corvane-service/cli/method_names.hpp"

namespace corvane::service::cli {

CapabilitiesReport capabilities_report(std::string_view version) {
  CapabilitiesReport r;
  r.name = std::string(core::kServiceName);
  r.version = std::string(version);
  r.description = std::string(core::kServiceDescription);
  std::map<std::string, std::vector<std::string>, std::less<>> by_domain;  // std::string compares bytes
  for (std::string_view method : kMethodNames) {
    // Only the first dot splits: "dag.session.create" gives domain "dag" and method
    // "session.create". A name without a dot is left out, and so is missing from the printed total
    // too.
    const auto dot = method.find('.');
    if (dot == std::string_view::npos) continue;
    by_domain[std::string(method.substr(0, dot))].emplace_back(method.substr(dot + 1));
  }
  // Walking the map yields the ascending domain order the report promises. The key is const and is
  // copied; the method list is moved.
  for (auto& [domain, methods] : by_domain) r.domains.push_back({domain, std::move(methods)});
  r.consumed = {"crypto.sign",        "crypto.verify",           "storage.artifact.store", "storage.artifact.get",
                "dag.session.create", "dag.dehydration.trigger", "tholk.create",           "commit.session"};
  for (const char* name : {"crypto.sign", "discovery.register", "dag.session.create", "tholk.create"}) {
    r.dependencies.push_back({name, false, "skip"});
  }
  return r;
}

std::string format_capabilities_report(const CapabilitiesReport& report) {
  std::string out = fmt::format("{} v{} — {}\n\n", report.name, report.version, report.description);
  std::size_t total = 0;
  for (const auto& d : report.domains) total += d.methods.size();
  out += fmt::format("Capabilities ({} methods):\n", total);
  for (const auto& d : report.domains) {
    out += fmt::format("  {}:\n", d.domain);
    // Joining the two parts with a dot restores the full method name.
    for (const auto& m : d.methods) out += fmt::format("    - {}.{}\n", d.domain, m);
  }
  out += "\nConsumed capabilities:\n";
  for (const auto& c : report.consumed) out += fmt::format("  - {}\n", c);
  out += "\nDependencies:\n";
  for (const auto& d : report.dependencies) {
    out += fmt::format("  - {} (required: {}, fallback: {})\n", d.name, d.required, d.fallback);
  }
  return out;
}

}  // namespace corvane::service::cli
