/*
 * Runs the service's bootstrap with a given configuration and a map in place of environment
 * variables, then checks the state, the error texts, the log records and what reaches a registry.
 * The tests go through boot(), which drives the coroutine to its end and hands back its result.
 * Captures are set up before the bootstrap starts, so that its first records are caught. The
 * registration test also sets variables of the process itself, and must clear them again.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../../corvane-integration/fake_registry.hpp"
#include "corvane-service/bootstrap/infant_bootstrap.hpp"
#include "log_capture.hpp"

namespace corvane::service::bootstrap {
namespace {

using testing::LogCapture;

// The lookup owns its map, so it may outlive the caller's. A missing name gives nullopt while a
// variable set to "" gives an empty string, a difference the address test relies on.
core::identity::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The configuration is a local that the coroutine may refer to; that holds because run returns
// only with the finished result.
tl::expected<Bootstrapped, BootstrapError> boot(std::string backend, std::map<std::string, std::string> vars) {
  integration::testing::Runner run;
  BootstrapConfig config;
  config.storage.backend = std::move(backend);
  return run(infant_bootstrap_with_config_and_reader(config, env(std::move(vars)), BootstrapOptions{}));
}

// No backend is named here, and the bootstrap falls back to the memory one.
TEST(InfantBootstrap, InMemoryStoreIdentityAndRecordsInOrder) {
  LogCapture logs;
  auto booted = boot("", {{"AMBREL_INSTANCE_ID", "abc"}});
  ASSERT_TRUE(booted) << booted.error().to_string();
  EXPECT_EQ(booted->agent.str(), "did:ambrel:abc");
  EXPECT_EQ(booted->state.backend_name, "memory");
  EXPECT_EQ(booted->self.instance_id, "abc");
  // Each line is the level, the target and the message with its fields, compared whole, so a
  // changed level, text or order fails the test.
  const std::vector<std::string> expected = {
      "info corvane_service::bootstrap: Infant Bootstrap: Starting with explicit configuration",
      "debug corvane_service::bootstrap: Phase 1: Establishing self-knowledge",
      "info corvane_service::bootstrap: Self-knowledge established ambrel_name=corvane instance_id=abc capabilities=[]",
      "debug corvane_service::bootstrap: Phase 2: Initializing storage from explicit config",
      "info corvane_service::factory: Initializing storage backend from config backend=memory",
      "info corvane_service::factory: Using in-memory storage backend",
      "info corvane_service::bootstrap: Storage backend initialized backend=memory",
      "debug corvane_service::bootstrap: Phase 3: Establishing default agent identity",
      "debug corvane_service::bootstrap: Phase 4: Creating application state",
      "debug corvane_service::bootstrap: No capabilities to announce — standalone mode",
      "info corvane_service::bootstrap: Infant Bootstrap complete ambrel_name=corvane default_agent=did:ambrel:abc",
  };
  // Records of other targets are left out, as the expected list covers just these two.
  std::vector<std::string> mine;
  for (const auto& line : logs.lines()) {
    if (line.find("corvane_service::bootstrap") != std::string::npos ||
        line.find("corvane_service::factory") != std::string::npos) {
      mine.push_back(line);
    }
  }
  EXPECT_EQ(mine, expected);
}

TEST(InfantBootstrap, FailuresCarryTheirTexts) {
  // Backend names are matched by case, so "Memory" is unknown although "memory" is valid. The last
  // row has a valid backend and a port above 65535, so its failure comes from self-knowledge.
  const std::tuple<std::string, std::map<std::string, std::string>, std::string> cases[] = {
      {"Memory", {}, "Storage initialization error: Internal error: Unknown storage backend: 'Memory'. Valid options: memory, oskel"},
      {"OSKEL", {}, "Storage initialization error: Internal error: Unknown storage backend: 'OSKEL'. Valid options: memory, oskel"},
      {"memory", {{"RPC_PORT", "70000"}},
       "Self-knowledge error: RPC_PORT must be a valid port number (0-65535), got: 70000"},
  };
  for (const auto& [backend, vars, text] : cases) {
    auto booted = boot(backend, vars);
    ASSERT_FALSE(booted) << backend;
    EXPECT_EQ(booted.error().to_string(), text);
  }
  // No persistent store in this build: its opening fails and says so.
  auto oskel = boot("oskel", {});
  ASSERT_FALSE(oskel);
  EXPECT_TRUE(oskel.error().to_string().starts_with("Storage initialization error: ")) << oskel.error().to_string();
}

TEST(AdvertiseAddress, HostFromTheVariableTheHostnameFileOrLocalhost) {
  // The process id keeps test runs going on at the same time from sharing the file.
  const auto file = std::filesystem::temp_directory_path() / ("corvane-hostname-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // first call reads it.
  std::ofstream(file) << "  node7\n";
  // Port 0 gives no address, even with a host set.
  EXPECT_EQ(advertise_address_with(0, env({{"AMBREL_ADVERTISE_ADDRESS", "10.0.0.5"}}), file), std::nullopt);
  EXPECT_EQ(advertise_address_with(7000, env({{"AMBREL_ADVERTISE_ADDRESS", "10.0.0.5"}}), file), "10.0.0.5:7000");
  // A variable set to empty is still used, leaving just ":7000"; the file is read when the
  // variable is unset.
  EXPECT_EQ(advertise_address_with(7000, env({{"AMBREL_ADVERTISE_ADDRESS", ""}}), file), ":7000");
  EXPECT_EQ(advertise_address_with(7000, env({}), file), "node7:7000");
  // Opening again truncates the file. White space alone trims to nothing and counts as no host
  // name.
  std::ofstream(file) << " \n\t";
  EXPECT_EQ(advertise_address_with(7000, env({}), file), "localhost:7000");
  std::filesystem::remove(file);
  EXPECT_EQ(advertise_address_with(7000, env({}), file), "localhost:7000");
}

TEST(InfantBootstrap, AnnouncesItsCapabilitiesToTheRegistry) {
  using namespace integration::discovery;
  // The reply repeats the request's id to pair with it, and picks its variant alternative by
  // position.
  integration::testing::FakeRegistry registry([](const ClientRequest& r) -> std::optional<ServerMessage> {
    return ServerMessage{r.request_id, RegistryRpcResponse(std::in_place_index<1>, RegistryResult<std::string>("ok"))};
  });
  ::setenv("DISCOVERY_ADDRESS", registry.address().c_str(), 1);
  ::setenv("AMBREL_ADVERTISE_ADDRESS", "10.0.0.5", 1);
  LogCapture logs;
  auto booted = boot("memory", {{"AMBREL_INSTANCE_ID", "i-1"}, {"AMBREL_CAPABILITIES", "signing,custom:x"},
                                {"RPC_PORT", "7000"}});
  ::unsetenv("DISCOVERY_ADDRESS");
  ::unsetenv("AMBREL_ADVERTISE_ADDRESS");
  // The variables are already unset here, so a failed assertion that leaves the test does not pass
  // them on to later ones.
  ASSERT_TRUE(booted);
  const auto seen = registry.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& info = std::get<RegisterService>(seen[0].request).info;
  EXPECT_EQ(info.id, "i-1");
  EXPECT_EQ(info.rpc_address, "10.0.0.5:7000");
  EXPECT_EQ(info.rest_address, std::nullopt);
  EXPECT_EQ(info.capabilities, (std::vector<std::string>{"signing", "custom:x"}));
  // The log shows the capabilities in their parsed form, Custom("x"), where the registry got the
  // text "custom:x".
  bool announced = false;
  for (const auto& line : logs.lines()) {
    if (line.find("Announced capabilities to discovery service capabilities=[Signing, Custom(\"x\")]") !=
        std::string::npos) {
      announced = true;
    }
  }
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace corvane::service::bootstrap
