/*
 * Exercises discovery from the in-process registry, through caches in front of it, to a remote
 * registry reached over loopback TCP. Record and message tests pin the exact JSON, bytes and error
 * texts, then read the encoded forms back. Network tests start a registry that answers from a
 * function or holds its answers back, make calls against it, and then look at what it received.
 * Runner drives a single asynchronous call to its result, while the test of many calls at once
 * runs its own io_context. Environment variables come from a map, so the process environment plays
 * no part.
 */
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-integration/discovery/discovery_backend.hpp"
#include "corvane-integration/discovery/extract_capabilities.hpp"
#include "corvane-integration/discovery/registry_client.hpp"
#include "fake_registry.hpp"

namespace corvane::integration::discovery {
namespace {

using namespace std::chrono_literals;
using core::identity::Capability;
using testing::FakeRegistry;
using testing::Runner;

// Builds the lookup that stands in for the environment. The map is moved into the closure, so the
// lookup may outlive this call. A name that is missing gives nullopt while a name set to "" gives
// an empty text, a difference the choice of address depends on.
core::identity::EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // A map keyed by std::string with the default ordering cannot be searched with a string_view,
    // hence the temporary string.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A healthy record with one capability, an RPC address, no REST address and a default last_seen.
// The name and address are part of the bytes expected further down, so a change here changes those
// too.
DiscoveredAmbrel ambrel(std::string id, std::vector<Capability> caps = {Capability(Capability::Kind::Signing)}) {
  DiscoveredAmbrel a;
  a.id = std::move(id);
  a.name = "svc";
  a.capabilities = std::move(caps);
  a.rpc_address = "10.0.0.5:8091";
  a.healthy = true;
  return a;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // The space goes before a byte once something has been written, so the text neither starts nor
  // ends with one: 0, 250 gives "00 FA".
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

TEST(LocalDiscovery, AnnounceReplacesByIdAndLookupsUseCapabilityEquality) {
  Runner run;
  LocalDiscovery local;
  auto first = ambrel("a1");
  auto second = ambrel("a1", {Capability::custom("Render")});
  second.name = "second";
  ASSERT_TRUE(run(local.announce(first)));
  // The same identifier again replaces the whole record, capabilities included, and keeps its
  // place in the list. Three announcements therefore leave two records, with "second" still at the
  // front.
  ASSERT_TRUE(run(local.announce(second)));
  ASSERT_TRUE(run(local.announce(ambrel("b2"))));
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local.snapshot()[0].name, "second");

  // A copy of the handle shares the registry.
  LocalDiscovery copy = local;
  // The text "SIGNING" is read as the built-in capability whatever its case. Only b2 matches,
  // because the second announcement of a1 took its signing capability away.
  auto signers = run(copy.find_by_capability(*Capability::from_string("SIGNING")));
  ASSERT_TRUE(signers);
  ASSERT_EQ(signers->size(), 1u);
  EXPECT_EQ((*signers)[0].id, "b2");

  EXPECT_TRUE(second.offers(Capability::custom("Render")));
  // Custom names, unlike the built-in ones, are compared with their case.
  EXPECT_FALSE(second.offers(Capability::custom("render")));
  EXPECT_FALSE(DiscoveredAmbrel{}.offers(Capability(Capability::Kind::Signing)));

  auto none = run(local.find_one(Capability::custom("x")));
  ASSERT_FALSE(none);
  // The error shows a custom capability with its quoted name, and a built-in one by its bare name
  // as in the check below.
  EXPECT_EQ(none.error().to_string(), "no ambrel found offering capability: Custom(\"x\")");
  auto events = run(local.find_one(Capability(Capability::Kind::SessionEvents)));
  EXPECT_EQ(events.error().to_string(), "no ambrel found offering capability: SessionEvents");
}

// The record had no serialised form at all, so a reader could not name it in
// its errors.
TEST(DiscoveredAmbrel, ReadsBackFromItsSerialisedFormsAndNamesItselfWhenItCannot) {
  auto a = ambrel("a1", {Capability(Capability::Kind::SessionEvents), *Capability::from_string("custom:X y")});
  a.rest_address = "10.0.0.5:80";
  // A fixed time makes the whole text predictable. It is written in nanoseconds, so 1,700,000,000
  // seconds become 1700000000000000000; ServiceInfo counts in whole seconds instead.
  a.last_seen = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  a.healthy = false;
  const std::string text = core::encoding::to_json_text(a);
  EXPECT_EQ(text,
            R"({"id":"a1","name":"svc","capabilities":["session_events","custom:X y"],"rpc_address":"10.0.0.5:8091",)"
            R"("rest_address":"10.0.0.5:80","last_seen":1700000000000000000,"healthy":false})");
  auto back = core::encoding::from_json_text<DiscoveredAmbrel>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
  // The compact form has to give back the same record as the JSON, including the absent or present
  // addresses and the case and space inside the custom capability.
  auto compact = core::encoding::from_compact<DiscoveredAmbrel>(core::encoding::to_compact(a));
  ASSERT_TRUE(compact) << compact.error().to_string();
  EXPECT_EQ(*compact, a);

  // Each input is paired with a fragment its error must contain: the struct's name for a value of
  // the wrong type, the field's name for a missing one, and the capability for an empty text.
  const std::pair<std::string, std::string> refused[] = {
      {"5", "struct DiscoveredAmbrel"},
      {R"({"id":"a1"})", "missing field `name`"},
      {R"({"id":"a1","name":"n","capabilities":[""],"last_seen":0,"healthy":true})", "invalid capability"},
  };
  for (const auto& [input, names] : refused) {
    auto r = core::encoding::from_json_text<DiscoveredAmbrel>(input);
    ASSERT_FALSE(r) << input;
    EXPECT_NE(r.error().to_string().find(names), std::string::npos) << r.error().to_string();
  }
}

TEST(DiscoveryError, DisplayTexts) {
  EXPECT_EQ(DiscoveryError::connection_failed("h:1", "refused").to_string(), "connection failed to h:1: refused");
  EXPECT_EQ(DiscoveryError::unavailable("r").to_string(), "discovery service unavailable: r");
  // From one second up the time is shown in seconds with a fraction, so 1500 ms reads 1.5s; 250 ms
  // stays in milliseconds.
  EXPECT_EQ(DiscoveryError::timed_out(1500ms).to_string(), "discovery timeout after 1.5s");
  EXPECT_EQ(DiscoveryError::timed_out(250ms).to_string(), "discovery timeout after 250ms");
}

TEST(CachedDiscovery, AnnounceReachesTheLeafPastEveryCacheAndLookupsAreRemembered) {
  Runner run;
  // Copies of this handle share one registry, so what reaches the leaf behind both caches can be
  // counted here.
  LocalDiscovery local;
  auto leaf = std::make_shared<const DiscoveryBackend>(local);
  auto middle = std::make_shared<const DiscoveryBackend>(CachedDiscovery(leaf, 1h));
  // The chain is outer cache, middle cache, local registry. With an hour to live, no answer can
  // expire while the test runs.
  CachedDiscovery outer(middle, 1h);
  // The backend holds a copy of outer, and the count read from outer still changes with lookups
  // made through the backend: copies of a cache share their entries.
  const DiscoveryBackend backend(outer);

  ASSERT_TRUE(run(backend.announce(ambrel("a1"))));
  EXPECT_EQ(local.size(), 1u);
  // An announcement passes through both caches and leaves no entry in either; only lookups fill
  // them.
  EXPECT_EQ(outer.cached_entries(), 0u);
  EXPECT_EQ(std::get<CachedDiscovery>(middle->value()).cached_entries(), 0u);

  auto found = run(backend.find_by_capability(Capability(Capability::Kind::Signing)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(outer.cached_entries(), 1u);
  // A record announced later is not seen until the remembered answer expires.
  ASSERT_TRUE(run(local.announce(ambrel("b2"))));
  // The cache still gives its old answer of one record, while the registry asked directly already
  // has two.
  EXPECT_EQ(run(backend.find_by_capability(Capability(Capability::Kind::Signing)))->size(), 1u);
  EXPECT_EQ(run(local.find_by_capability(Capability(Capability::Kind::Signing)))->size(), 2u);
}

TEST(RegistryProtocol, RegisterServiceBytesMatchTheFamilyExample) {
  auto record = ambrel("a1");
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ClientRequest request;
  // The time of registration is passed in, not read from the clock, which keeps the encoded bytes
  // the same on every run.
  request.request = RegisterService{ServiceInfo::from_ambrel(record, at)};
  auto message = encode_client_message(ClientMessage(request));
  // Envelope: variant 0, deadline 0s 0ns, 16 trace bytes, span 0, not sampled, id 0.
  const std::size_t envelope = 1 + 2 + 16 + 1 + 1 + 1;
  ASSERT_GT(message.size(), envelope);
  std::vector<std::uint8_t> body(message.begin() + envelope, message.end());
  // The record's texts and the version text that ServiceInfo adds are all part of this body, so a
  // new version changes these bytes and possibly the length checked below.
  EXPECT_EQ(hex(body),
            "01 02 61 31 03 73 76 63 06 30 2E 37 2E 36 31 01 0D 31 30 2E 30 2E 30 2E 35 3A 38 30 39 31 00 01 07 73 "
            "69 67 6E 69 6E 67 FC 00 F1 53 65 01");
  EXPECT_EQ(body.size(), 46u);

  // No capabilities: one 00 byte; a small last_seen takes one byte.
  auto bare = ServiceInfo::from_ambrel(ambrel("a1", {}), std::chrono::system_clock::time_point(std::chrono::seconds(250)));
  auto bytes = core::encoding::to_compact(bare);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end())), "00 FA 01");

  auto back = decode_client_message(message);
  ASSERT_TRUE(back) << back.error().to_string();
  // Decoding starts from the whole message, so the envelope has to survive the round trip as well
  // as the body.
  EXPECT_EQ(std::get<ClientRequest>(*back), request);
}

TEST(RegistryProtocol, AnswersDecodeAndBrokenOnesAreRefused) {
  auto ok = decode_server_message(std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x00, 0x03, 0x72, 0x2D, 0x31});
  ASSERT_TRUE(ok);
  // Alternative 1 is the answer to a registration, the same index answer_register() uses.
  EXPECT_EQ(std::get<1>(std::get<RegistryRpcResponse>(ok->outcome)), RegistryResult<std::string>("r-1"));

  auto refused =
      decode_server_message(std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x01, 0x01, 0x03, 0x64, 0x75, 0x70});
  ASSERT_TRUE(refused);
  const auto& result = std::get<1>(std::get<RegistryRpcResponse>(refused->outcome));
  // Two layers are kept apart here: the message decoded and the call itself went through, yet the
  // registry's own result inside it is a refusal.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "registration failed: dup");

  const std::vector<std::vector<std::uint8_t>> broken = {
      {},                                          // nothing
      {0x00, 0x00, 0x01, 0x00, 0x03, 0x72},        // text cut short
      {0x00, 0x00, 0x04},                          // no fifth operation
      {0x00, 0x00, 0x01, 0x01, 0x03, 0x01, 0x61},  // no fourth error kind
      {0x00, 0x00, 0x01, 0x00, 0x01, 0xFF, 0x00},  // not UTF-8
      {0x00, 0x00, 0x01, 0x00, 0x01, 0x61, 0x00},  // a byte left over
      {0x00, 0x00, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},  // a huge list count
  };
  // Every broken input must come back as an error. For the huge count, a decoder that reserved
  // room for that many entries before reading them would throw instead.
  for (const auto& bytes : broken) EXPECT_FALSE(decode_server_message(bytes)) << hex(bytes);
}

TEST(RegistryProtocol, RequestsAndResultsHaveTheirBytesAndRefusalTexts) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<RegistryRpcRequest, std::string> requests[] = {
      {DiscoverServices{"signing"}, "00 07 73 69 67 6E 69 6E 67"},
      {UnregisterService{"a1"}, "02 02 61 31"},
      {RegistryHealth{}, "03"},
  };
  // Encoding is compared with fixed bytes before decoding, since a round trip alone would also
  // pass if both directions changed together. For UnregisterService{"a1"} the bytes are the
  // operation's index 2, the length 2 and the two letters.
  for (const auto& [request, expected] : requests) {
    const auto bytes = encode_registry_request(request);
    EXPECT_EQ(hex(bytes), expected);
    auto back = decode_registry_request(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, request);
  }
  // A default result is a success, so the first row is an empty list and the third an empty
  // answer. The rows built with tl::unexpect carry an error, and the byte after the operation's
  // index changes from 00 to 01.
  const std::pair<RegistryRpcResponse, std::string> responses[] = {
      {RegistryResult<std::vector<ServiceInfo>>(), "00 00 00"},
      {RegistryResult<std::string>("r-1"), "01 00 03 72 2D 31"},
      {RegistryResult<Unit>(), "02 00"},
      {RegistryResult<Unit>(tl::unexpect, RegistryError{RegistryError::Kind::NotFound, "x"}), "02 01 00 01 78"},
      {RegistryResult<bool>(true), "03 00 01"},
      {RegistryResult<bool>(tl::unexpect, RegistryError{RegistryError::Kind::Internal, ""}), "03 01 02 00"},
  };
  for (const auto& [response, expected] : responses) {
    const auto bytes = encode_registry_response(response);
    EXPECT_EQ(hex(bytes), expected);
    auto back = decode_registry_response(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, response);
  }

  // The expected messages are put together from a cause and the type being read. There are four
  // operations, so index 4 is the first one refused.
  const std::string end = "io error: unexpected end of file";
  const std::string left = "Slice had bytes remaining after deserialization";
  // A message that cannot be read names the type it was reading, the
  // innermost one that failed.
  const std::string req = " (expected enum RegistryRpcRequest)";
  const std::string resp = " (expected enum RegistryRpcResponse)";
  const std::pair<Bytes, std::string> bad_requests[] = {
      {{}, end + req},
      {{0x04}, "invalid value: integer `4`, expected variant index 0 <= i < 4" + req},
      {{0x03, 0x00}, left + req},
      {{0x00, 0x02, 0x61}, end + " (expected struct variant RegistryRpcRequest::DiscoverServices)"},
      {{0x01, 0x01, 0x61}, end + " (expected struct variant RegistryRpcRequest::RegisterService)"},
      {{0x02, 0x01, 0xFF}, "invalid UTF-8"},
  };
  for (const auto& [bytes, message] : bad_requests) {
    // This row's text is only a marker. The message is checked by its ending, which names the
    // variant being read, and its wording before that is left open; the continue keeps it from the
    // exact comparison below.
    if (message == "invalid UTF-8") {
      const auto got = decode_registry_request(bytes).error().message();
      EXPECT_TRUE(got.ends_with(" (expected struct variant RegistryRpcRequest::UnregisterService)")) << got;
      continue;
    }
    EXPECT_EQ(decode_registry_request(bytes).error().message(), message) << hex(bytes);
  }
  // A failure deep inside an answer names the inner type, such as RegistryError or ServiceInfo,
  // and not the answer around it. A boolean must be 0 or 1; a 2 is refused and not taken as true.
  const std::pair<Bytes, std::string> bad_responses[] = {
      {{0x01, 0x02}, "invalid value: integer `2`, expected variant index 0 <= i < 2" + resp},
      {{0x01, 0x01, 0x03, 0x00}, "invalid value: integer `3`, expected variant index 0 <= i < 3 (expected enum RegistryError)"},
      {{0x01, 0x01, 0x01}, end + " (expected enum RegistryError)"},
      {{0x03, 0x00, 0x02}, "invalid u8 while decoding bool, expected 0 or 1, found 2" + resp},
      {{0x02, 0x00, 0x00}, left + resp},
      {{0x00, 0x00}, end + " (expected struct ServiceInfo)"},
      {{0x00, 0x00, 0x01, 0x01, 0x61}, end + " (expected struct ServiceInfo)"},
      {{0x04}, "invalid value: integer `4`, expected variant index 0 <= i < 4" + resp},
  };
  for (const auto& [bytes, message] : bad_responses) {
    EXPECT_EQ(decode_registry_response(bytes).error().message(), message) << hex(bytes);
  }
}

TEST(ServiceInfo, ToAmbrelReadsCapabilityTexts) {
  ServiceInfo info;
  info.id = "x";
  // The empty text is not a capability and is dropped, so three texts give two capabilities.
  // Reading a DiscoveredAmbrel from JSON is stricter: there an empty capability refuses the whole
  // record.
  info.capabilities = {"", "signing", "custom:x"};
  info.last_seen = 42;
  auto a = info.to_ambrel();
  ASSERT_EQ(a.capabilities.size(), 2u);
  EXPECT_EQ(a.capabilities[0], Capability(Capability::Kind::Signing));
  EXPECT_EQ(a.capabilities[1], Capability::custom("x"));
  EXPECT_EQ(a.last_seen.time_since_epoch(), std::chrono::seconds(42));
  // This many seconds do not fit the clock's signed count. The converted time must still lie after
  // the epoch and not wrap round to before it.
  info.last_seen = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(info.to_ambrel().last_seen, std::chrono::system_clock::time_point{});
}

TEST(CreateDiscovery, ChoosesTheFirstSetVariableAndFallsBackToLocal) {
  Runner run;
  // It answers nothing, which is enough here: a backend counts as a registry once the connection
  // is made.
  FakeRegistry registry([](const ClientRequest&) { return std::nullopt; });
  {
    auto backend = run(create_discovery_with_reader(table({{"DISCOVERY_BOOTSTRAP", registry.address()}})));
    EXPECT_TRUE(backend.is_registry());
  }
  {
    // The empty value wins over the reachable one and cannot be connected.
    auto backend = run(create_discovery_with_reader(
        table({{"DISCOVERY_ADDRESS", ""}, {"UNIVERSAL_ADAPTER_ADDRESS", registry.address()}})));
    EXPECT_TRUE(backend.is_local());
  }
  EXPECT_TRUE(run(create_discovery_with_reader(table({}))).is_local());
  // Asked for directly, the registry reports the missing address as an error;
  // create_discovery_with_reader turns the same situation into a local backend.
  auto none = run(RegistryDiscovery::from_reader(table({})));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "discovery service unavailable: No discovery address found. Set DISCOVERY_ADDRESS or "
            "UNIVERSAL_ADAPTER_ADDRESS environment variable");
  // Nothing listening: the system's refusal.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port. The number is read while the acceptor is open, and
    // the end of the block closes it, so the connection below finds no listener.
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  auto refused = run(RegistryDiscovery::from_reader(table({{"DISCOVERY_ADDRESS", closed}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DiscoveryError::Kind::ConnectionFailed);
  // Only the start of the text is fixed, because the reason after it comes from the system.
  EXPECT_TRUE(refused.error().to_string().starts_with("connection failed to " + closed + ": "));
}

// The client matches answers to calls by identifier, so the request's own must be echoed. Index 1
// makes this the answer to a registration.
ServerMessage answer_register(std::uint64_t id, RegistryResult<std::string> result) {
  return ServerMessage{id, RegistryRpcResponse(std::in_place_index<1>, std::move(result))};
}

// Separates a registry that says no from a registry that cannot be used. A refusal is returned as
// an error and nothing is stored; silence, a transport failure or an answer of the wrong kind lets
// the announcement succeed and puts the record in the local fallback.
TEST(RegistryDiscovery, AnnounceRegistersAndMapsEveryOutcome) {
  Runner run;
  struct Case {
    const char* name;
    FakeRegistry::Answer answer;
    bool succeeds;
    std::size_t in_fallback;
    std::string error;
  };
  const Case cases[] = {
      {"accepted", [](const ClientRequest& r) { return answer_register(r.request_id, "r-1"); }, true, 0, ""},
      {"refused",
       [](const ClientRequest& r) {
         return answer_register(r.request_id,
                                tl::unexpected(RegistryError{RegistryError::Kind::RegistrationFailed, "dup"}));
       },
       false, 0, "discovery service unavailable: registration failed: dup"},
      {"silent", [](const ClientRequest&) { return std::nullopt; }, true, 1, ""},
      {"rpc failure",
       [](const ClientRequest& r) { return ServerMessage{r.request_id, TransportFailure{40, "boom"}}; }, true, 1, ""},
      {"wrong variant",
       [](const ClientRequest& r) {
         return ServerMessage{r.request_id, RegistryRpcResponse(std::in_place_index<3>, RegistryResult<bool>(true))};
       },
       true, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry(c.answer);
    RegistrySettings settings;
    // Bounds the silent case, which ends only when this deadline passes, and is the upper limit
    // for the deadline checked in the request below.
    settings.call_deadline = 300ms;
    auto discovery = run(RegistryDiscovery::from_reader(table({{"DISCOVERY_ADDRESS", registry.address()}}), settings));
    ASSERT_TRUE(discovery);
    auto outcome = run(discovery->announce(ambrel("a1")));
    EXPECT_EQ(outcome.has_value(), c.succeeds);
    if (!outcome) {
      EXPECT_EQ(outcome.error().to_string(), c.error);
    }
    EXPECT_EQ(discovery->fallback().size(), c.in_fallback);

    const auto seen = registry.requests();
    // One announcement sends one request, also when it fails: there is no second attempt.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_id, 0u);
    // The request carries a span number of its own, but an all-zero trace identifier and no
    // sampling.
    EXPECT_NE(seen[0].trace.span_id, 0u);
    EXPECT_FALSE(seen[0].trace.sampled);
    EXPECT_EQ(seen[0].trace.trace_id, (std::array<std::uint8_t, 16>{}));
    // The deadline travels as the time that is left, so it is above zero and at most the 300 ms of
    // the settings.
    EXPECT_GT(seen[0].deadline, 0ns);
    EXPECT_LE(seen[0].deadline, 300ms);
    const auto& info = std::get<RegisterService>(seen[0].request).info;
    EXPECT_EQ(info.version, "0.7.61");
    EXPECT_EQ(info.capabilities, std::vector<std::string>{"signing"});
  }
}

TEST(RegistryDiscovery, AfterALostConnectionEveryAnnounceLandsInTheFallback) {
  Runner run;
  // This registry closes the connection after the first request, without answering it.
  FakeRegistry registry([](const ClientRequest&) { return std::nullopt; }, /*hang_up=*/true);
  auto discovery = run(RegistryDiscovery::from_reader(table({{"DISCOVERY_ADDRESS", registry.address()}})));
  ASSERT_TRUE(discovery);
  ASSERT_TRUE(run(discovery->announce(ambrel("a1"))));
  ASSERT_TRUE(run(discovery->announce(ambrel("b2"))));
  EXPECT_EQ(discovery->fallback().size(), 2u);
  EXPECT_EQ(registry.requests().size(), 1u);  // the client does not reconnect
  // Both announcements took an identifier, 0 and 1, although only the first request reached the
  // registry.
  EXPECT_EQ(discovery->client()->next_request_id(), 2u);
}

TEST(RegistryClient, ACallPastItsDeadlineIsCancelledAndTheConnectionGoesOn) {
  Runner run;
  // The return type is spelled out because the two branches return different types, which a lambda
  // cannot deduce.
  FakeRegistry registry([](const ClientRequest& r) -> std::optional<ServerMessage> {
    if (r.request_id == 0) return std::nullopt;  // the first request is never answered
    return answer_register(r.request_id, "r-" + std::to_string(r.request_id));
  });
  auto client = run(RegistryRpcClient::connect(registry.address(), 5s));
  ASSERT_TRUE(client) << client.error();
  // The short deadline is sure to pass, as request 0 gets no answer. The generous one on the next
  // call shows that the same connection still carries requests.
  auto late = run((*client)->register_service(ServiceInfo{}, 200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "deadline exceeded");
  auto next = run((*client)->register_service(ServiceInfo{}, 10s));
  ASSERT_TRUE(next) << next.error().text;
  // The text is made from the request's identifier, so "r-1" proves that this is the answer to the
  // second call.
  EXPECT_EQ(*next, RegistryResult<std::string>("r-1"));
  // Giving up on a call also tells the registry: it gets a cancellation for request 0, and none
  // for the answered request 1.
  EXPECT_EQ(registry.cancels(), std::vector<std::uint64_t>{0});
}

// A registry that holds every answer back until `hold` requests are
// unanswered, then answers them newest first; later requests are answered
// at once. It notes whether a request ever came while `hold` were unanswered.
class HoldingRegistry {
 public:
  // The port is bound in the initialisers, so address() is usable as soon as the object exists.
  // The coroutine is spawned before the thread starts, because run() returns at once when there is
  // no work.
  explicit HoldingRegistry(std::size_t hold)
      : hold_(hold), acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(ioc_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The loop must stop before the join, or the join could wait for ever on a pending read. The
  // join must come before the members go, since the thread uses them and a thread destroyed while
  // joinable ends the program.
  ~HoldingRegistry() {
    ioc_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  [[nodiscard]] bool over_limit() const { return over_limit_; }
  [[nodiscard]] std::size_t most_unanswered() const { return most_; }

 private:
  // Serves one connection in two phases. With hold at 3, requests 0, 1 and 2 are kept, the third
  // one triggers the answers 2, 1, 0, and from then on each request is answered as it comes. A
  // failed read or write, or a message that does not decode, ends the serving.
  boost::asio::awaitable<void> serve() {
    auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    std::vector<ClientRequest> held;
    bool released = false;
    for (;;) {
      auto frame = co_await net::read_frame(socket);
      if (!frame) co_return;
      auto message = decode_client_message(*frame);
      if (!message) co_return;
      auto* request = std::get_if<ClientRequest>(&*message);
      // Messages that are not requests, such as cancellations, get no answer.
      if (request == nullptr) continue;
      if (released) {
        const auto replied = co_await reply(socket, *request);
        if (!replied) co_return;
        continue;
      }
      if (held.size() >= hold_) over_limit_ = true;
      held.push_back(std::move(*request));
      // Highest number of requests held at once, kept in an atomic because this thread writes it
      // and the test's thread reads it.
      most_ = std::max(most_.load(), held.size());
      if (held.size() < hold_) continue;
      released = true;
      // Answering in reverse order means a client that paired answers with calls by arrival would
      // hand out the wrong texts.
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        const auto replied = co_await reply(socket, *it);
        if (!replied) co_return;
      }
    }
  }
  static boost::asio::awaitable<bool> reply(boost::asio::ip::tcp::socket& socket, const ClientRequest& r) {
    // Works for registrations only: std::get throws for another operation. The service's
    // identifier is put into the answer so that the caller can tell whose it is.
    const auto& info = std::get<RegisterService>(r.request).info;
    const auto bytes = encode_server_message(answer_register(r.request_id, "ok-" + info.id));
    co_return static_cast<bool>(co_await net::write_frame(socket, bytes));
  }

  const std::size_t hold_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> over_limit_{false};
  std::atomic<std::size_t> most_{0};
};

TEST(RegistryClient, AtMostAThousandRequestsInFlightAndAnswersMatchedInAnyOrder) {
  // Five calls more than the client may have open, so the last ones have to wait until answers
  // make room.
  constexpr std::size_t kCalls = RegistryRpcClient::kMaxInFlight + 5;
  // The registry releases nothing until it holds the full limit. A client that stopped sending
  // earlier would wait until its deadlines passed.
  HoldingRegistry registry(RegistryRpcClient::kMaxInFlight);
  boost::asio::io_context ioc;
  // Declared outside the connecting coroutine, because that one ends after starting the calls and
  // they still need the client.
  std::shared_ptr<RegistryRpcClient> client;
  std::vector<std::string> answers(kCalls);
  std::size_t done = 0;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto connected = co_await RegistryRpcClient::connect(registry.address(), 5s);
        // A failed connection leaves no work behind, so run() returns and the check of done
        // reports it.
        if (!connected) co_return;
        client = *connected;
        auto executor = co_await boost::asio::this_coro::executor;
        for (std::size_t i = 0; i < kCalls; ++i) {
          boost::asio::co_spawn(
              executor,
              [&, i]() -> boost::asio::awaitable<void> {
                ServiceInfo info;
                info.id = std::to_string(i);
                auto outcome = co_await client->register_service(std::move(info), 60s);
                // The three outcomes get different texts, so a mismatch shows whether the
                // transport failed, the registry refused or the wrong answer came.
                answers[i] = !outcome ? "rpc: " + outcome.error().text
                                      : (*outcome ? **outcome : "refused: " + outcome->error().to_string());
                // A plain counter is enough, as all these coroutines run on the one thread inside
                // run(). The last call stops the loop, whatever the client still has pending.
                if (++done == kCalls) ioc.stop();
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  ioc.run();
  ASSERT_EQ(done, kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], "ok-" + std::to_string(i));
  EXPECT_FALSE(registry.over_limit());
  // The limit is reached in full and not only respected: the client does send that many without
  // waiting for an answer.
  EXPECT_EQ(registry.most_unanswered(), RegistryRpcClient::kMaxInFlight);
}

TEST(ExtractCapabilities, ReadsMethodsCapabilitiesOrDomains) {
  auto parse = [](std::string_view text) { return *core::encoding::parse_json(text); };
  using V = std::vector<std::string>;
  // The list may sit under "result". The names come back sorted, and the repeated "b" appears
  // once.
  EXPECT_EQ(extract_capabilities(parse(R"({"result":{"methods":["b","a","b"]}})")), (V{"a", "b"}));
  // Entries that are not texts are skipped, and the others are kept.
  EXPECT_EQ(extract_capabilities(parse(R"({"capabilities":["z",1,"y"]})")), (V{"y", "z"}));
  // Each domain is joined to its operations with a dot, as in "braid.get". A domain whose value is
  // not a list adds nothing.
  EXPECT_EQ(extract_capabilities(parse(R"({"domains":{"braid":["get","create"],"x":5}})")),
            (V{"braid.create", "braid.get"}));
  // A "methods" key that is present but not a list still decides the matter: the result is empty,
  // and "capabilities" is not tried.
  EXPECT_EQ(extract_capabilities(parse(R"({"methods":3,"capabilities":["z"]})")), V{});
  EXPECT_EQ(extract_capabilities(parse(R"([1,2])")), V{});
}

}  // namespace
}  // namespace corvane::integration::discovery
