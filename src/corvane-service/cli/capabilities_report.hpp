#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::service::cli {

struct DomainCapabilities {
  std::string domain;                // a method name's part before its first "."
  std::vector<std::string> methods;  // the parts after it, in advertised order
};

struct DependencyInfo {
  std::string name;
  bool required = false;
  std::string fallback;
};

// What the service offers and needs, without any network access.
struct CapabilitiesReport {
  std::string name;
  std::string version;
  std::string description;
  std::vector<DomainCapabilities> domains;  // ascending byte order of the domain
  std::vector<std::string> consumed;
  std::vector<DependencyInfo> dependencies;
};

[[nodiscard]] CapabilitiesReport capabilities_report(std::string_view version);
[[nodiscard]] std::string format_capabilities_report(const CapabilitiesReport& report);

}  // namespace corvane::service::cli
