/*
 * Checks how command-line text and environment values become server settings, first by calling the
 * parsing functions in-process and then by running the built executable as a child process. The
 * in-process tests go in the order the data takes: address and port text, then whole argument
 * lists, then the prepared configuration, which reads its environment through a lookup passed in
 * as an argument. Bad input comes back as a value holding an exit code and text, so these tests
 * can inspect a refusal without the process ending. The child-process tests then pin what a user
 * sees: exit code, standard output and standard error.
 */
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "corvane-service/cli/capabilities_report.hpp"
#include "corvane-service/cli/command_line.hpp"
#include "corvane-service/cli/socket_addr.hpp"

namespace corvane::service::cli {
namespace {

using testing::run_corvane;

// The map is moved into the closure, so the returned lookup owns its variables and stays usable
// after this call. A name that is not in the map gives nullopt, which keeps an unset variable
// distinct from one set to an empty value.
core::identity::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // A std::map with the default comparison can only be searched by its own key type, hence the
    // std::string built from the view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SocketAddrArgs, PortsAndNumericAddressesOnly) {
  const std::pair<std::string, std::string> good[] = {
      {"9850", "127.0.0.1:9850"},       {"+9850", "127.0.0.1:9850"},     {"09850", "127.0.0.1:9850"},
      {"0", "127.0.0.1:0"},             {"0.0.0.0:9850", "0.0.0.0:9850"}, {"[::1]:9850", "[::1]:9850"},
      {"65535", "127.0.0.1:65535"},     {"[0:0::1]:1", "[::1]:1"},
  };
  for (const auto& [text, shown] : good) {
    auto a = parse_tcp_port_arg(text);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds an address.
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(a->to_string(), shown);
  }
  EXPECT_TRUE(parse_tcp_port_arg("[::1]:9850")->v6);
  for (std::string text : {"65536", "localhost:9850", "", "1.2.3:80", "1.2.3.4", "::1:80", "1.2.3.4:+80",
                           "1.2.3.4:65536", "[::1]", "01.2.3.4:80", " 80"}) {
    auto a = parse_tcp_port_arg(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error(), "invalid address '" + text + "': invalid socket address syntax");
  }
  // The loopback shorthand belongs to parse_tcp_port_arg; the plain address parser insists on a
  // host.
  EXPECT_FALSE(parse_socket_addr("9850"));
}

// The HTTP port shorthand went through the parser's integer reading, which
// also takes hexadecimal ("0x1F90" bound 8080), octal ("010" bound 8) and
// leading blanks: only decimal digits name a port.
TEST(CommandLine, HttpPortIsReadAsDecimalDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;  // nothing: refused with 2
  };
  // A leading zero does not change the base: "010" is 10 and "043264" is 43264. Values out of
  // range are refused, not wrapped: 65536 would become 0 in 16 bits, and the twenty nines exceed
  // even 64 bits.
  const Case cases[] = {
      {"8080", 8080},   {"0", 0},           {"65535", 65535},   {"+80", 80},        {"010", 10},
      {"043264", 43264}, {"0x1F90", std::nullopt}, {"0X10", std::nullopt}, {"0o17", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt}, {"-1", std::nullopt}, {"65536", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"8e3", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_command_line({"server", "--http-port", c.text});
    // This asks whether a port is expected, not whether it is nonzero, so the "0" row takes the
    // accepting branch and must yield port 0.
    if (c.port) {
      ASSERT_TRUE(std::holds_alternative<ServerArgs>(parsed));
      EXPECT_EQ(std::get<ServerArgs>(parsed).http_port, c.port);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed));
    const auto& exit = std::get<ExitNow>(parsed);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    // The refused text is quoted unchanged, blanks included: " 80" leaves two spaces after the
    // equals sign.
    EXPECT_NE(exit.err.find(std::string("Could not convert: --http-port = ") + c.text), std::string::npos) << exit.err;
  }
}

// Pins which setting wins when several speak about the same address, and which error is reported
// when several are wrong.
TEST(ServerConfig, PreparedFromTheOptions) {
  ServerArgs args;
  args.http_port = 8080;
  args.http_address = "0.0.0.0:9000";
  args.port = "0";
  auto c = prepare_server_config(args, env({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->http_address, "127.0.0.1:8080");
  EXPECT_EQ(c->tcp_address->to_string(), "127.0.0.1:0");
  EXPECT_FALSE(c->tcp_only);

  // Letter case is ignored in the mode, but spelling is exact: a hyphen for the underscore or a
  // trailing blank leaves TCP-only off.
  for (auto [mode, expected] : std::initializer_list<std::pair<const char*, bool>>{
           {"TCP_Only", true}, {"tcp_only", true}, {"tcp-only", false}, {"tcp_only ", false}, {"", false}}) {
    EXPECT_EQ(prepare_server_config(ServerArgs{}, env({{"AMBREL_BIND_MODE", mode}}))->tcp_only, expected) << mode;
  }

  // A uds endpoint overrides the socket option with its own path.
  ServerArgs uds;
  uds.socket = "/tmp/mine.sock";
  uds.transport_endpoint = R"({"transport":"uds","path":"/run/x.sock"})";
  auto u = prepare_server_config(uds, env({}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->socket, "/run/x.sock");

  // A tcp endpoint leaves the socket option alone and is kept in transport_endpoint. It does not
  // fill tcp_address, which stays empty without a port option.
  ServerArgs tcp;
  tcp.socket = "/tmp/mine.sock";
  tcp.transport_endpoint = R"({"transport":"tcp","host":"127.0.0.1","port":9100})";
  auto t = prepare_server_config(tcp, env({}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->socket, "/tmp/mine.sock");
  EXPECT_FALSE(t->tcp_address);
  EXPECT_TRUE(t->transport_endpoint);

  // With both options bad, the port is reported and the endpoint is not mentioned; comparing the
  // whole text proves that only one error is printed.
  ServerArgs both_bad;
  both_bad.port = "localhost:9850";
  both_bad.transport_endpoint = "{";
  auto b = prepare_server_config(both_bad, env({}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, 2);
  EXPECT_EQ(b.error().err, "Error: --port invalid address 'localhost:9850': invalid socket address syntax\n");

  // This text is well-formed JSON, yet its refusal carries the same "invalid JSON" prefix as a
  // syntax error. Only the prefix is compared, leaving the detail after it free to change.
  ServerArgs bad_endpoint;
  bad_endpoint.transport_endpoint = R"({"transport":"carrier"})";
  auto e = prepare_server_config(bad_endpoint, env({}));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().err.starts_with("Error: TRANSPORT_ENDPOINT invalid JSON: ")) << e.error().err;
}

TEST(CommandLine, ShortAndLongOptionsAreTheSame) {
  auto a = parse_command_line({"server", "-s", "oskel", "-l", "debug", "--no-rpc", "--storage-path", "/d"});
  auto b = parse_command_line({"server", "--storage", "oskel", "--log-level", "debug", "--no-rpc", "--storage-path",
                               "/d"});
  ASSERT_TRUE(std::holds_alternative<ServerArgs>(a));
  const auto& s = std::get<ServerArgs>(a);
  // If the long form failed to parse, std::get would throw and the test would fail here.
  const auto& l = std::get<ServerArgs>(b);
  EXPECT_EQ(s.storage, "oskel");
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_TRUE(s.no_rpc);
  EXPECT_EQ(s.storage_path, "/d");
  EXPECT_EQ(l.storage, s.storage);
  EXPECT_EQ(l.log_level, s.log_level);
  EXPECT_TRUE(std::holds_alternative<CapabilitiesCommand>(parse_command_line({"capabilities"})));
  // The address is kept as text at this stage: "h:1" passes although its host is not numeric.
  EXPECT_EQ(std::get<StatusCommand>(parse_command_line({"status", "--address", "h:1"})).address, "h:1");
}

// The program as a user runs it.
TEST(CorvaneBinary, HelpVersionAndRejectedCommandLines) {
  // The version is written out here, in kReport and in the Capabilities test, so a version change
  // must touch all of them together.
  auto version = run_corvane({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "corvane 0.7.61\n");
  EXPECT_EQ(run_corvane({"-V"}).out, "corvane 0.7.61\n");

  // Running with no arguments is an error, so the usage text goes to standard error with code 2;
  // asking for help puts it on standard output with code 0.
  auto none = run_corvane({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Corvane — semantic provenance and attribution layer"), std::string::npos);
  EXPECT_NE(none.err.find("capabilities"), std::string::npos);

  auto help = run_corvane({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Start the `Corvane` service (REST + JSON-RPC + rpc)"), std::string::npos);

  // The two help flags differ for a subcommand: -h gives the summary of an option without its
  // closing full stop, and --help adds the paragraphs that follow it.
  auto short_help = run_corvane({"server", "-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_NE(short_help.out.find("TCP JSON-RPC bind address (newline-delimited framing, opt-in)"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Per Halden Atomic portability standard"), std::string::npos);
  EXPECT_NE(short_help.out.find("CORVANE_HTTP_PORT"), std::string::npos);
  EXPECT_NE(short_help.out.find("127.0.0.1:0"), std::string::npos);
  auto long_help = run_corvane({"server", "--help"});
  EXPECT_EQ(long_help.code, 0);
  EXPECT_NE(long_help.out.find("TCP JSON-RPC bind address (newline-delimited framing, opt-in).\n"), std::string::npos);
  EXPECT_NE(long_help.out.find("Per Halden Atomic portability standard: TCP is opt-in only."), std::string::npos);
  EXPECT_NE(long_help.out.find(R"(`{"transport":"tcp","host":"127.0.0.1","port":9100}`.)"), std::string::npos);
  EXPECT_EQ(run_corvane({"help", "server"}).code, 0);

  struct Rejected {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err_begins;
  };
  // Environment values go through the same decimal reading as the option, and the error names
  // --http-port even when the value came from CORVANE_HTTP_PORT. A repeated --port is refused; the
  // last one does not win.
  const Rejected rejected[] = {
      {{"server", "--port", "65536"}, {}, "Error: --port invalid address '65536': invalid socket address syntax\n"},
      {{"server", "--port", "1", "--port", "2"}, {}, "--port"},
      {{"server", "--http-port", "70000"}, {}, ""},
      {{"server"}, {{"CORVANE_HTTP_PORT", "x"}}, ""},
      {{"server"}, {{"CORVANE_HTTP_PORT", "0x1F90"}}, "Could not convert: --http-port = 0x1F90"},
      {{"server"}, {{"CORVANE_HTTP_PORT", " 80"}}, "Could not convert: --http-port =  80"},
      {{"server", "--transport-endpoint", "{"}, {}, "Error: TRANSPORT_ENDPOINT invalid JSON: "},
      {{"status"}, {{"CORVANE_HTTP_ADDRESS", std::nullopt}}, ""},
      {{"launch"}, {}, ""},
      {{"server", "--bogus"}, {}, ""},
  };
  for (const auto& r : rejected) {
    auto result = run_corvane(r.args, r.env);
    // back() needs at least one argument in each row, so the run without arguments is checked
    // separately above.
    EXPECT_EQ(result.code, 2) << r.args.back();
    EXPECT_EQ(result.out, "") << r.args.back();
    // An empty prefix matches any text, so the second condition is what still requires a message
    // on standard error.
    EXPECT_TRUE(result.err.starts_with(r.err_begins) && !result.err.empty()) << result.err;
  }
  // The table compares only beginnings; this run shows that nothing follows the message.
  EXPECT_EQ(run_corvane({"server", "--port", "65536"}).err,
            "Error: --port invalid address '65536': invalid socket address syntax\n");
}

// The method total in the heading must agree with the entries below it: 40 methods in 16 groups.
// Groups are in alphabetical order, but methods inside a group are not: auth.mode comes before
// auth.check.
constexpr std::string_view kReport =
    "corvane v0.7.61 — Semantic provenance and attribution layer — braids, PROV-O, fair credit\n"
    "\n"
    "Capabilities (40 methods):\n"
    "  anchoring:\n"
    "    - anchoring.anchor\n"
    "    - anchoring.verify\n"
    "  attribution:\n"
    "    - attribution.chain\n"
    "    - attribution.calculate_rewards\n"
    "    - attribution.top_contributors\n"
    "    - attribution.witness\n"
    "  auth:\n"
    "    - auth.mode\n"
    "    - auth.check\n"
    "    - auth.peer_info\n"
    "  braid:\n"
    "    - braid.create\n"
    "    - braid.get\n"
    "    - braid.get_by_hash\n"
    "    - braid.query\n"
    "    - braid.delete\n"
    "    - braid.commit\n"
    "    - braid.anchor\n"
    "  capabilities:\n"
    "    - capabilities.list\n"
    "  capability:\n"
    "    - capability.list\n"
    "  composition:\n"
    "    - composition.halden_health\n"
    "    - composition.vardon_health\n"
    "    - composition.wexel_health\n"
    "    - composition.quorin_health\n"
    "  compression:\n"
    "    - compression.compress_session\n"
    "    - compression.create_meta_braid\n"
    "  contribution:\n"
    "    - contribution.record\n"
    "    - contribution.record_session\n"
    "    - contribution.record_dehydration\n"
    "    - contribution.record_provenance\n"
    "  health:\n"
    "    - health.check\n"
    "    - health.liveness\n"
    "    - health.readiness\n"
    "  identity:\n"
    "    - identity.get\n"
    "  lifecycle:\n"
    "    - lifecycle.status\n"
    "  pipeline:\n"
    "    - pipeline.attribute\n"
    "  provenance:\n"
    "    - provenance.graph\n"
    "    - provenance.export_provo\n"
    "    - provenance.export_graph_provo\n"
    "  tools:\n"
    "    - tools.list\n"
    "    - tools.call\n"
    "  trust:\n"
    "    - trust.event\n"
    "\n"
    "Consumed capabilities:\n"
    "  - crypto.sign\n"
    "  - crypto.verify\n"
    "  - storage.artifact.store\n"
    "  - storage.artifact.get\n"
    "  - dag.session.create\n"
    "  - dag.dehydration.trigger\n"
    "  - tholk.create\n"
    "  - commit.session\n"
    "\n"
    "Dependencies:\n"
    "  - crypto.sign (required: false, fallback: skip)\n"
    "  - discovery.register (required: false, fallback: skip)\n"
    "  - dag.session.create (required: false, fallback: skip)\n"
    "  - tholk.create (required: false, fallback: skip)\n";

TEST(Capabilities, TheReportByteForByte) {
  EXPECT_EQ(format_capabilities_report(capabilities_report("0.7.61")), kReport);
  // The 75 lines are 3 of heading, 16 groups, 40 methods, 10 for the consumed section with its
  // blank line and title, and 6 for the dependencies. Adding a method changes both this number and
  // the 40 in the text.
  EXPECT_EQ(std::count(kReport.begin(), kReport.end(), '\n'), 75);
  auto r = run_corvane({"capabilities"}, {{"PATH", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(r.code, 0);
  // The in-process call was handed its version, while the executable supplies its own, so equality
  // here also ties the built version to the expected text.
  EXPECT_EQ(r.out, kReport);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace corvane::service::cli
