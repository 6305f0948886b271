/*
 * Checks how a TOML document becomes a configuration: which values each field accepts, what is
 * left at its default, and how a refusal is worded and placed. Two helpers split the work, one for
 * documents that must be read and one for those that must be refused, and the tests are mostly
 * tables of documents run through them. A section may be a table, dotted keys or an array by
 * position. The network section stands apart, because its mere presence empties the capability
 * lists that it leaves out.
 */
#include <gtest/gtest.h>

#include "corvane-core/config/corvane_config.hpp"

namespace corvane::core::config {
namespace {

using identity::Capability;
using Kind = Capability::Kind;

// A failure is recorded with the rendered fault but does not stop the test: the caller goes on
// with the defaults, so its later checks may fail as a consequence. Look at the first failure.
CorvaneConfig read_ok(std::string_view doc) {
  auto c = CorvaneConfig::from_toml(doc);
  EXPECT_TRUE(c) << (c ? "" : c.error().render(doc));
  return c ? *c : CorvaneConfig{};
}

// If the document is read after all, the failure is recorded and an empty fault without a place
// comes back. Callers must therefore check the place before they use it.
ReadFault read_fault(std::string_view doc) {
  auto c = CorvaneConfig::from_toml(doc);
  EXPECT_FALSE(c) << doc;
  return c ? ReadFault{} : c.error();
}

// Every refusal of the reading rules: the exact message, and where it points
// (line and column of the value, the keys that lead to it).
TEST(ConfigReading, RefusalsNameTheRuleThePlaceAndTheKeys) {
  struct Case {
    std::string_view doc;
    std::string_view message;
    std::size_t line;
    // Counted from 1 and pointing at the value, not the key: in `name = 5` the value is at column
    // 8.
    std::size_t column;
    // Keys are joined with dots, and array elements are counted from 0, so `network.2.0` is the
    // first entry of the third element.
    std::string_view keys;
  };
  // Numbers are never converted to fit: 1.0 is refused for a size, 1 for a boolean and quoted
  // digits for a number. Durations must be strings, and just the letter s is taken off the end, so
  // `1m` is a bad digit and not a minute. In `query = [5, 60]` the second element is the timeout,
  // so the integer 60 is refused at column 13.
  const Case cases[] = {
      // Texts.
      {"name = 5", "invalid type: integer `5`, expected a string", 1, 8, "name"},
      {"instance_id = true", "invalid type: boolean `true`, expected a string", 1, 15, "instance_id"},
      {"[network]\nrpc_listen = [1]", "invalid type: sequence, expected a string", 2, 14, "network.rpc_listen"},
      {"[storage]\npath = 7", "invalid type: integer `7`, expected a string", 2, 8, "storage.path"},
      // u32.
      {"[network]\ndiscovery_retries = -1", "invalid value: integer `-1`, expected u32", 2, 21,
       "network.discovery_retries"},
      {"[network]\ndiscovery_retries = 4294967296", "invalid value: integer `4294967296`, expected u32", 2, 21,
       "network.discovery_retries"},
      {"[network]\ndiscovery_retries = 2.5", "invalid type: floating point `2.5`, expected u32", 2, 21,
       "network.discovery_retries"},
      {"[compression]\nmax_summary_depth = 4294967296", "invalid value: integer `4294967296`, expected u32", 2, 21,
       "compression.max_summary_depth"},
      {"[attribution]\nmax_depth = -1", "invalid value: integer `-1`, expected u32", 2, 13, "attribution.max_depth"},
      {"[query]\nmax_provenance_depth = \"5\"", "invalid type: string \"5\", expected u32", 2, 24,
       "query.max_provenance_depth"},
      // Sizes.
      {"[storage]\ncache_size = -1", "invalid value: integer `-1`, expected usize", 2, 14, "storage.cache_size"},
      {"[listener]\nbuffer_size = -1", "invalid value: integer `-1`, expected usize", 2, 15, "listener.buffer_size"},
      {"[query]\nmax_results = 1.0", "invalid type: floating point `1.0`, expected usize", 2, 15,
       "query.max_results"},
      // f64 and booleans.
      {"[compression]\ncoherence_threshold = \"0.7\"", "invalid type: string \"0.7\", expected f64", 2, 23,
       "compression.coherence_threshold"},
      {"[attribution]\ninheritance_decay = true", "invalid type: boolean `true`, expected f64", 2, 21,
       "attribution.inheritance_decay"},
      {"[compression]\ngenerate_summaries = 1", "invalid type: integer `1`, expected a boolean", 2, 22,
       "compression.generate_summaries"},
      {"[attribution]\ninclude_resources = \"yes\"", "invalid type: string \"yes\", expected a boolean", 2, 21,
       "attribution.include_resources"},
      // Lists.
      {"[network]\nrequired_capabilities = \"signing\"", "invalid type: string \"signing\", expected a sequence", 2,
       25, "network.required_capabilities"},
      // Durations.
      {"[network]\nconnection_timeout = 45", "invalid type: integer `45`, expected a string", 2, 22,
       "network.connection_timeout"},
      {"[network]\nconnection_timeout = \"1m\"", "invalid digit found in string", 2, 22,
       "network.connection_timeout"},
      {"[network]\nconnection_timeout = \"\"", "cannot parse integer from empty string", 2, 22,
       "network.connection_timeout"},
      {"[query]\ntimeout = \"18446744073709551616\"", "number too large to fit in target type", 2, 11,
       "query.timeout"},
      {"[listener]\nreconnect_delay = 10", "invalid type: integer `10`, expected a string", 2, 19,
       "listener.reconnect_delay"},
      // A scalar in a section's place.
      {"network = \"x\"", "invalid type: string \"x\", expected struct NetworkConfig", 1, 11, "network"},
      {"storage = \"oskel\"", "invalid type: string \"oskel\", expected struct StorageConfig", 1, 11, "storage"},
      {"compression = 1.5", "invalid type: floating point `1.5`, expected struct CompressionConfig", 1, 15,
       "compression"},
      {"query = 3", "invalid type: integer `3`, expected struct QueryConfig", 1, 9, "query"},
      {"attribution = 10", "invalid type: integer `10`, expected struct AttributionConfig", 1, 15, "attribution"},
      {"listener = false", "invalid type: boolean `false`, expected struct ListenerConfig", 1, 12, "listener"},
      // Positional forms read each element by its field's type.
      {"query = [5, 60]", "invalid type: integer `60`, expected a string", 1, 13, "query.1"},
      {"network = [\"a\", \"b\", [\"nope\"]]",
       "unknown variant `nope`, expected one of `signing`, `anchoring`, `session_events`, `discovery`, "
       "`compute`, `custom`",
       1, 23, "network.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const ReadFault f = read_fault(c.doc);
    EXPECT_EQ(f.message, c.message);
    // Must stop the test when it fails, since the next lines read through the optional.
    ASSERT_TRUE(f.place);
    EXPECT_EQ(f.place->line, c.line);
    EXPECT_EQ(f.place->column, c.column);
    EXPECT_EQ(f.key_path, c.keys);
  }
}

TEST(ConfigReading, TheFirstFaultInTheDocumentWins) {
  // The reader keeps keys sorted; the fault reported is still the first one
  // written.
  const ReadFault f = read_fault("[network]\nrest_listen = 1\nconnection_timeout = 2\n");
  // In sorted order connection_timeout comes before rest_listen, so a reader that stopped at the
  // first bad key it visits would report the integer `2` instead.
  EXPECT_EQ(f.message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(f.key_path, "network.rest_listen");
}

// A missing value, a key given twice, an unclosed header and an integer too large for TOML's 64
// bits are refused by the parser itself. The last one fails although x is an unknown key, because
// skipping applies only to a document that parses. The wording is the parser's own, so the test
// asks just for some message and a place.
TEST(ConfigReading, SyntaxFaultsCarryTheReadersPlace) {
  for (std::string_view doc : {"name = ", "name = \"a\"\nname = \"b\"", "[network\n", "x = 18446744073709551616"}) {
    SCOPED_TRACE(doc);
    const ReadFault f = read_fault(doc);
    EXPECT_FALSE(f.message.empty());
    EXPECT_TRUE(f.place);
  }
}

TEST(ConfigReading, RenderedFaultShowsTheLineAndACaretUnderTheValue) {
  const std::string_view doc = "name = \"x\"\n[network]\ndiscovery_retries = -1\n";
  const ReadFault f = read_fault(doc);
  // Rendering needs the same text that was read, because the quoted line is taken from it. The
  // caret line is indented to the value's column and is as wide as the value, two characters here.
  EXPECT_EQ(f.render(doc),
            "TOML parse error at line 3, column 21\n"
            "  |\n"
            "3 | discovery_retries = -1\n"
            "  |                     ^^\n"
            "invalid value: integer `-1`, expected u32");
  // Without a place there is no line to quote, so the key path is given after the message instead.
  const ReadFault placeless{"some fault", std::nullopt, "network.rpc_listen"};
  EXPECT_EQ(placeless.render(doc), "some fault\nin `network.rpc_listen`");
}

TEST(ConfigReading, NothingIsRequiredAndUnknownKeysAreSkipped) {
  EXPECT_EQ(read_ok(""), CorvaneConfig{});
  const auto c = read_ok(
      "Name = 5\nextra = { a = [1, 2] }\n[unknown.section]\nx = 1\n"
      "[network]\nbogus = 1979-05-27\n[query]\nmax_depth = \"x\"\n"
      "[listener]\nmax_depth = 1\n[attribution]\nbuffer_size = true\n");
  // Key names are case-sensitive, so `Name` is unknown and its integer is never checked against a
  // string. Likewise a key known in one section is unknown in another: max_depth belongs to
  // attribution, not to query or listener, and its type does not matter there. The network section
  // is left out of these checks because its presence has emptied the lists.
  EXPECT_EQ(c.name, "Corvane");
  EXPECT_EQ(c.query, QueryConfig{});
  EXPECT_EQ(c.listener, ListenerConfig{});
  EXPECT_EQ(c.attribution, AttributionConfig{});
}

// Fixes the defaults by value, so changing one in the struct must be done here as well. The
// closing check names every section except network, which does not read as its defaults when it is
// empty.
TEST(ConfigReading, DefaultsOfEverySection) {
  const CorvaneConfig c;
  EXPECT_EQ(c.name, "Corvane");
  EXPECT_FALSE(c.instance_id);
  EXPECT_EQ(c.network.required_capabilities,
            (std::vector<Capability>{Capability(Kind::Signing), Capability(Kind::Anchoring),
                                     Capability(Kind::SessionEvents)}));
  EXPECT_EQ(c.network.offered_capabilities,
            (std::vector<Capability>{Capability::custom("attribution"), Capability::custom("provenance")}));
  EXPECT_EQ(c.network.connection_timeout.count(), 10u);
  EXPECT_EQ(c.network.discovery_retries, 3u);
  EXPECT_FALSE(c.network.rpc_listen || c.network.rest_listen || c.network.discovery_bootstrap);
  EXPECT_EQ(c.storage.backend, StorageBackend());
  EXPECT_EQ(c.storage.backend.kind(), StorageBackend::Kind::Memory);
  EXPECT_FALSE(c.storage.connection_string || c.storage.path);
  EXPECT_EQ(c.storage.cache_size, 10000u);
  EXPECT_EQ(c.compression.min_vertices, 1u);
  EXPECT_EQ(c.compression.split_threshold, 100u);
  EXPECT_EQ(c.compression.hierarchical_threshold, 1000u);
  EXPECT_EQ(c.compression.coherence_threshold, 0.7);
  EXPECT_EQ(c.compression.max_braids_per_session, 100u);
  EXPECT_TRUE(c.compression.generate_summaries);
  EXPECT_EQ(c.compression.max_summary_depth, 3u);
  EXPECT_TRUE(c.compression.honor_hints);
  EXPECT_EQ(c.query.max_provenance_depth, 10u);
  EXPECT_EQ(c.query.timeout.count(), 30u);
  EXPECT_EQ(c.query.max_results, 1000u);
  EXPECT_EQ(c.attribution.max_depth, 10u);
  EXPECT_EQ(c.attribution.inheritance_decay, 0.7);
  EXPECT_EQ(c.attribution.min_share_threshold, 0.001);
  EXPECT_TRUE(c.attribution.include_resources);
  EXPECT_EQ(c.attribution.compute_weight, 0.3);
  EXPECT_EQ(c.attribution.storage_weight, 0.2);
  EXPECT_EQ(c.attribution.data_weight, 0.4);
  EXPECT_EQ(c.attribution.network_weight, 0.1);
  EXPECT_TRUE(c.listener.session_events && c.listener.anchoring && c.listener.compute);
  EXPECT_EQ(c.listener.buffer_size, 1000u);
  EXPECT_EQ(c.listener.batch_size, 100u);
  EXPECT_EQ(c.listener.reconnect_delay.count(), 5u);
  // Empty sections are their defaults too.
  EXPECT_EQ(read_ok("[storage]\n[compression]\n[query]\n[attribution]\n[listener]\n"), CorvaneConfig{});
}

// A present [network] table that leaves out a capability list has an empty
// list, in every form of the section; a missing one keeps the defaults.
TEST(ConfigReading, PresentNetworkSectionEmptiesLeftOutLists) {
  const NetworkConfig defaults;
  // A date or a time in the section's place counts as a present section without keys, just like
  // the empty table and the empty array.
  for (std::string_view doc :
       {"[network]\n", "network = {}\n", "network = []\n", "network = 1979-05-27T07:32:00Z\n",
        "network = 07:32:00\n", "[network]\nrpc_listen = \"127.0.0.1:9000\"\n",
        "network.rpc_listen = \"127.0.0.1:9000\"\n"}) {
    SCOPED_TRACE(doc);
    const auto c = read_ok(doc);
    EXPECT_TRUE(c.network.required_capabilities.empty());
    EXPECT_TRUE(c.network.offered_capabilities.empty());
    // Only the lists behave this way; the other fields keep their defaults when left out.
    EXPECT_EQ(c.network.connection_timeout, defaults.connection_timeout);
    EXPECT_EQ(c.network.discovery_retries, defaults.discovery_retries);
  }
  EXPECT_EQ(read_ok("name = \"x\"\n").network, defaults);
}

TEST(ConfigReading, SectionFormsReadAlike) {
  // Every trailing s is removed from a duration, so `45ss`, `45s` and `45` are the same. The array
  // gives the fields in order: rpc_listen, rest_listen, the required and offered lists,
  // discovery_bootstrap, connection_timeout and discovery_retries.
  const std::string_view forms[] = {
      "[network]\nrpc_listen = \"a\"\ndiscovery_retries = 7\nconnection_timeout = \"45ss\"\n",
      "network = { rpc_listen = \"a\", discovery_retries = 7, connection_timeout = \"45ss\" }\n",
      "network.rpc_listen = \"a\"\nnetwork.discovery_retries = 7\nnetwork.connection_timeout = \"45ss\"\n",
      "network = [\"a\", \"\", [], [], \"\", \"45\", 7]\n",
  };
  auto expected = read_ok(forms[0]).network;
  EXPECT_EQ(expected.rpc_listen, "a");
  EXPECT_EQ(expected.discovery_retries, 7u);
  EXPECT_EQ(expected.connection_timeout.count(), 45u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(read_ok(forms[i]).network, expected) << forms[i];
  // An array cannot skip a middle element, so the last form has to write these two as empty
  // strings. An empty string is a set value and differs from an unset one, hence the changed
  // expectation.
  expected.rest_listen = "";
  expected.discovery_bootstrap = "";
  EXPECT_EQ(read_ok(forms[3]).network, expected);
}

TEST(ConfigReading, PositionalSections) {
  // Two strings: both listen addresses, both lists empty; a third element
  // sets the required list.
  auto n = read_ok("network = [\"r\", \"s\"]").network;
  // Elements that are left off the end take the same values as keys left out of a table: empty
  // capability lists, but the default of 3 retries.
  EXPECT_EQ(n.rpc_listen, "r");
  EXPECT_EQ(n.rest_listen, "s");
  EXPECT_TRUE(n.required_capabilities.empty() && n.offered_capabilities.empty());
  EXPECT_EQ(n.discovery_retries, 3u);
  n = read_ok("network = [\"r\", \"s\", [\"compute\"]]").network;
  EXPECT_EQ(n.required_capabilities, std::vector<Capability>{Capability(Kind::Compute)});

  auto q = read_ok("query = [5]").query;
  // A short array is enough for any number of leading fields, and the rest stay at their defaults.
  EXPECT_EQ(q.max_provenance_depth, 5u);
  EXPECT_EQ(q.timeout.count(), 30u);
  EXPECT_EQ(q.max_results, 1000u);
  q = read_ok("query = [5, \"60s\", 20, 99]").query;  // the fourth element is skipped
  EXPECT_EQ(q, (QueryConfig{5, Duration(60), 20}));

  auto comp = read_ok("compression = [2, 50]").compression;
  CompressionConfig want;
  want.min_vertices = 2;
  want.split_threshold = 50;
  EXPECT_EQ(comp, want);

  auto a = read_ok("attribution = [3, 0.5]").attribution;
  EXPECT_EQ(a.max_depth, 3u);
  EXPECT_EQ(a.inheritance_decay, 0.5);
  EXPECT_EQ(a.min_share_threshold, 0.001);

  // The elements stand for session_events, anchoring and compute; the mixed values would show two
  // neighbours swapped.
  auto l = read_ok("listener = [false, true, false]").listener;
  EXPECT_FALSE(l.session_events);
  EXPECT_TRUE(l.anchoring);
  EXPECT_FALSE(l.compute);
  EXPECT_EQ(l.buffer_size, 1000u);
  EXPECT_EQ(l.batch_size, 100u);
  EXPECT_EQ(l.reconnect_delay.count(), 5u);

  EXPECT_EQ(read_ok("storage = [\"oskel\"]").storage.backend.kind(), StorageBackend::Kind::Oskel);
  // A date-time in a section's place is the section with no keys.
  EXPECT_EQ(read_ok("query = 1979-05-27").query, QueryConfig{});
}

TEST(ConfigReading, ValuesByType) {
  const auto c = read_ok(
      "[compression]\ncoherence_threshold = 1\nmax_summary_depth = 4294967295\n"
      "[attribution]\ninheritance_decay = 1\ncompute_weight = 2\nstorage_weight = 2\n"
      "data_weight = 2\nnetwork_weight = 2\nmax_depth = 4294967295\n"
      "[query]\nmax_results = 50\ntimeout = \"45\"\n"
      "[listener]\nreconnect_delay = \"10ss\"\n"
      "[storage]\ncache_size = 9223372036854775807\nconnection_string = \"\"\n");
  // An integer is accepted where a floating point value is expected, though not the other way
  // round.
  EXPECT_EQ(c.compression.coherence_threshold, 1.0);
  // The largest u32 is accepted, one below the value that the refusal table rejects.
  EXPECT_EQ(c.compression.max_summary_depth, 4294967295u);
  EXPECT_EQ(c.attribution.inheritance_decay, 1.0);
  // The four weights are kept as written, 2 each, and are neither scaled to add up to 1 nor
  // refused for exceeding it.
  EXPECT_EQ(c.attribution.compute_weight + c.attribution.storage_weight + c.attribution.data_weight +
                c.attribution.network_weight,
            8.0);
  EXPECT_EQ(c.attribution.max_depth, 4294967295u);
  EXPECT_EQ(c.query.max_results, 50u);
  EXPECT_EQ(c.query.max_provenance_depth, 10u);
  EXPECT_EQ(c.query.timeout.count(), 45u);
  EXPECT_EQ(c.listener.reconnect_delay.count(), 10u);
  // This is the largest integer that TOML's signed 64 bits hold, so a bigger size cannot be
  // written in a document.
  EXPECT_EQ(c.storage.cache_size, 9223372036854775807u);
  // An empty string is kept as a set value, while the path, which was not written, stays unset.
  EXPECT_EQ(c.storage.connection_string, "");
  EXPECT_FALSE(c.storage.path);
}

}  // namespace
}  // namespace corvane::core::config
