/*
 * Builds the service's record of itself from environment variables or from fixed defaults. All
 * reading goes through lookup_utf8, so the UTF-8 rule holds for whichever lookup is passed in.
 * Name, identifier and capabilities cannot fail, but a malformed port ends the build and returns
 * the variable with its raw value.
 */
#include "corvane-core/identity/self_knowledge.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "corvane-core/text/trim.hpp"

namespace corvane::core::identity {

namespace {

constexpr std::string_view kDefaultName = "corvane";

// A new random version-4 UUID in its hyphenated lower-case form.
std::string new_instance_id() {
  // A generator for each call avoids state shared between threads.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The comma-separated list: each entry trimmed of Unicode white space; entries
// left empty are skipped.
std::vector<Capability> parse_capabilities(std::string_view list) {
  std::vector<Capability> out;
  while (true) {
    const std::size_t comma = list.find(',');
    // At the last entry comma is npos, so substr takes all that remains. "a, ,b," yields a and b:
    // the blank entry and the one after the final comma are empty, and from_string returns nothing
    // for them.
    const std::string_view entry = text::trim_white_space(list.substr(0, comma));
    if (auto capability = Capability::from_string(entry)) out.push_back(std::move(*capability));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The whole text as a port: an optional "+", then one or more decimal digits
// worth at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit so that value cannot overflow: it is at most 65535 before a step
    // and so at most 655359 after it. "65536" fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string BootstrapEnvError::to_string() const {
  return variable + " must be a valid port number (0-65535), got: " + value;
}

tl::expected<SelfKnowledge, BootstrapEnvError> SelfKnowledge::from_reader(const EnvLookup& lookup) {
  SelfKnowledge out;
  auto name = lookup_utf8(lookup, "AMBREL_NAME");
  // Only an unset variable takes the default; a name set to the empty string stays empty. The same
  // holds for the identifier below.
  out.name = name ? std::move(*name) : std::string(kDefaultName);
  auto instance_id = lookup_utf8(lookup, "AMBREL_INSTANCE_ID");
  out.instance_id = instance_id ? std::move(*instance_id) : new_instance_id();
  if (auto list = lookup_utf8(lookup, "AMBREL_CAPABILITIES"); list && !list->empty()) {
    out.capabilities = parse_capabilities(*list);
  }
  auto rpc_port = parse_port_from(lookup, "RPC_PORT");
  if (!rpc_port) return tl::unexpected(std::move(rpc_port.error()));
  out.rpc_port = *rpc_port;
  auto rest_port = parse_port_from(lookup, "REST_PORT");
  if (!rest_port) return tl::unexpected(std::move(rest_port.error()));
  out.rest_port = *rest_port;
  out.started_at = Clock::now();
  return out;
}

tl::expected<SelfKnowledge, BootstrapEnvError> SelfKnowledge::from_env() { return from_reader(process_env()); }

SelfKnowledge SelfKnowledge::defaults() {
  SelfKnowledge out;
  out.name = std::string(kDefaultName);
  out.instance_id = new_instance_id();
  out.started_at = Clock::now();
  return out;
}

tl::expected<std::uint16_t, BootstrapEnvError> SelfKnowledge::parse_port_from(const EnvLookup& lookup,
                                                                               std::string_view variable) {
  auto value = lookup_utf8(lookup, variable);
  // Unset gives port 0, but a variable set to the empty string goes on to parse_port and is an
  // error.
  if (!value) return std::uint16_t{0};
  if (auto port = parse_port(*value)) return *port;
  // parse_port only viewed the text, so it is still whole and can be moved into the error.
  return tl::unexpected(BootstrapEnvError{std::string(variable), std::move(*value)});
}

bool SelfKnowledge::offers(const Capability& capability) const {
  for (const auto& listed : capabilities) {
    // Custom names compare byte for byte, so a difference in case means the capability is not
    // offered.
    if (listed == capability) return true;
  }
  return false;
}

SelfKnowledge::Clock::duration SelfKnowledge::uptime_at(Clock::time_point now) const {
  // The system clock can be set back after start-up; without this the uptime would be negative.
  if (now < started_at) return Clock::duration::zero();
  return now - started_at;
}

}  // namespace corvane::core::identity
