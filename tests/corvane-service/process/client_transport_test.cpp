/*
 * Exercises the client side of JSON-RPC transport against real loopback sockets: announcing to an
 * orchestrator, probing liveness, enforcing limits and finding endpoints. A test starts a peer on
 * its own thread with a canned reply, drives the client coroutine to its end on the test's thread,
 * then looks at the result, the log or the request the peer stored. The peer listens before its
 * constructor returns, so a client may connect at once. Endpoint lookups read variables from a
 * map, and the socket tests work in a private temporary directory.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-service/transport/client_transport.hpp"
#include "corvane-service/transport/wendrake_announce.hpp"
#include "log_capture.hpp"

namespace corvane::service::transport {
namespace {

using namespace std::chrono_literals;
using core::identity::TransportEndpoint;

// A missing name gives nullopt, which differs from a variable set to "".
core::identity::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Blocks the calling thread until the operation has ended, then returns its value or throws its
// exception. The optional lets T lack a default constructor.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr failure;
  // The lambda refers to locals of this function, which is sound because ioc.run() returns before
  // they go. An exception reaches the completion handler, which keeps it for rethrowing; out stays
  // empty then.
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// run() stores a value, and an optional of void does not exist, so the operation is wrapped in one
// that returns true. It is passed as a parameter to live in the wrapper's own coroutine frame.
void run_to_end(boost::asio::awaitable<void> op) {
  run([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(op)));
}

// A peer on a loopback port that reads one request line per connection and
// writes `reply` (then closes), or stays silent while `reply` is nullopt.
class FakePeer {
 public:
  // Port 0 lets the system pick a free port, so peers do not collide.
  explicit FakePeer(std::optional<std::string> reply)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
    // Started in the body, when the members the thread uses have been constructed.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      std::string line;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n', ec);
      {
        // Stored before the reply is written, so a client that has read the reply finds its
        // request here. The lock is needed because the test reads the string from another thread.
        std::lock_guard lock(mutex_);
        request_ = line;
      }
      // An empty reply is still a reply: nothing is written and the socket closes, which the
      // client sees as an end of stream. With nullopt the socket stays open until the destructor
      // sets stop_.
      if (reply_) {
        boost::asio::write(socket, boost::asio::buffer(*reply_), ec);
        return;
      }
      while (!stop_) std::this_thread::sleep_for(20ms);
    });
  }
  // The flag ends a silent peer's wait and the connection ends a blocked accept, so whichever the
  // thread is in, the join returns. When the peer was already served, the extra connection just
  // stays in the queue.
  ~FakePeer() {
    stop_ = true;
    // Wake an accept that never got its connection.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  [[nodiscard]] TransportEndpoint endpoint() const {
    return {TransportEndpoint::Tcp{"127.0.0.1", acceptor_.local_endpoint().port()}};
  }
  [[nodiscard]] std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<std::string> reply_;
  mutable std::mutex mutex_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The announcement reports its outcome only in the log: the orchestrator's
// answer picks the line (info for a "result", warn for an "error" alone,
// nothing for neither), and a call that fails or goes unanswered within its
// limit ends in the debug line instead of waiting for ever.
TEST(Announcement, TheOrchestratorsAnswerPicksTheLogLine) {
  // Log lines are compared whole, starting with the level and this target.
  const std::string target = "corvane_service::wendrake_announce: ";
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // nothing: the orchestrator stays silent
    std::string line;                  // "{endpoint}" stands for its display form; empty: no line
  };
  // The second row has both "result" and "error" and expects the info line, so a result outweighs
  // an error. Its missing counts are logged as None. An array holding an object with a "result" is
  // not an answer and logs nothing.
  const Case cases[] = {
      {"result", R"({"jsonrpc":"2.0","result":{"capabilities_registered":3,"methods_registered":40},"id":1})" "\n",
       "info " + target + "ambrel.announce: registered with Wendrake API wendrake_endpoint={endpoint} "
       "capabilities_registered=Some(3) methods_registered=Some(40)"},
      {"result without counts", "{\"result\":true,\"error\":1}\n",
       "info " + target + "ambrel.announce: registered with Wendrake API wendrake_endpoint={endpoint} "
       "capabilities_registered=None methods_registered=None"},
      {"error", R"({"error":{"code":-32601,"message":"no"},"id":1})" "\n",
       "warning " + target + "ambrel.announce: Wendrake API returned error (non-fatal) wendrake_endpoint={endpoint} "
       R"(error={"code":-32601,"message":"no"})"},
      {"neither", "{\"id\":1}\n", ""},
      {"not an object", "[{\"result\":1}]\n", ""},
      {"silent", std::nullopt,
       "debug " + target + "ambrel.announce: failed to reach Wendrake API — standalone mode "
       "wendrake_endpoint={endpoint} error=JSON-RPC response timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer orchestrator(c.reply);
    const auto endpoint = orchestrator.endpoint();
    const std::string json = fmt::format(R"({{"transport":"tcp","host":"127.0.0.1","port":{}}})",
                                         std::get<TransportEndpoint::Tcp>(endpoint.value).port);
    // Made anew for each case, so its lines come from this announcement alone.
    testing::LogCapture logs;
    // The first limit covers connecting and writing, the second the wait for the answer: the
    // silent peer ends the call after 300 ms.
    run_to_end(announce_to_wendrake_api_with(TransportEndpoint{TransportEndpoint::Tcp{"127.0.0.1", 9850}}, "0.7.61",
                                      env({{"WENDRAKE_API_ENDPOINT", json}}), CallLimits{5s, 300ms}));
    // The peer has stored the request even in the silent case, as it reads before it decides
    // whether to answer.
    auto request = nlohmann::json::parse(orchestrator.request());
    EXPECT_EQ(request["method"], "ambrel.announce");
    EXPECT_EQ(request["params"]["endpoint"]["port"], 9850);
    std::vector<std::string> expected;
    if (!c.line.empty()) {
      std::string line = c.line;
      // The port is known only at run time, so the placeholder is replaced here; 10 is the length
      // of "{endpoint}".
      line.replace(line.find("{endpoint}"), 10, endpoint.to_string());
      expected.push_back(line);
    }
    // An empty list demands that nothing at all was logged.
    EXPECT_EQ(logs.lines(), expected);
  }

  // Nobody listens: the failure line names the system's refusal.
  std::uint16_t closed = 0;
  {
    // Binding finds a free port and leaving the scope closes it again, so a connection to it is
    // refused.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  testing::LogCapture logs;
  run_to_end(announce_to_wendrake_api_with(
      TransportEndpoint{TransportEndpoint::Tcp{"127.0.0.1", 9850}}, "0.7.61",
      env({{"WENDRAKE_API_ENDPOINT", fmt::format(R"({{"transport":"tcp","host":"127.0.0.1","port":{}}})", closed)}}),
      CallLimits{5s, 5s}));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("debug " + target + "ambrel.announce: failed to reach Wendrake API — standalone mode "))
      << lines[0];
  EXPECT_NE(lines[0].find("error=Connection refused"), std::string::npos) << lines[0];
}

// Connecting and writing were unbounded: a peer whose socket takes nothing
// more kept the call waiting for ever. The write now ends at its limit.
TEST(ClientTransport, ConnectingAndWritingEndAtTheirLimit) {
  // A peer that accepts and never reads, with a small receive buffer: a
  // request larger than both sides' buffers cannot be written.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Set on the listening socket so that the accepted one starts with the small buffer.
  acceptor.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  const TransportEndpoint endpoint{TransportEndpoint::Tcp{"127.0.0.1", acceptor.local_endpoint().port()}};
  // Keeps the accepted socket open. Were it closed, the write would fail with a connection error
  // before reaching its limit.
  std::optional<boost::asio::ip::tcp::socket> held;
  // Accepting blocks, and this thread is about to be busy running the client.
  std::thread accepting([&] { held.emplace(acceptor.accept()); });
  nlohmann::json big = nlohmann::json::object();
  // 12 MiB, far more than the 4096 bytes asked for on the receiving side plus what the sender's
  // buffer takes.
  big["pad"] = std::string(12 * 1024 * 1024, 'x');
  // The answer's limit is 30 s, so an end after 300 ms can come only from the write.
  auto r = run(send_jsonrpc(endpoint, std::move(big), CallLimits{300ms, 30s}));
  accepting.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::TimedOut);
  EXPECT_EQ(r.error().text, "JSON-RPC write timeout");
}

TEST(CapabilityEndpoint, NamedByTheUpperCasedCapability) {
  const std::string tcp = R"({"transport":"tcp","host":"10.0.0.1","port":9100})";
  EXPECT_EQ(resolve_capability_endpoint_with("security", env({{"CAPABILITY_SECURITY_ENDPOINT", tcp}})),
            (TransportEndpoint{TransportEndpoint::Tcp{"10.0.0.1", 9100}}));
  // A dash becomes an underscore, as a variable's name is built from the capability.
  EXPECT_TRUE(resolve_capability_endpoint_with("session-events", env({{"CAPABILITY_SESSION_EVENTS_ENDPOINT", tcp}})));
  // Upper-casing follows Unicode, where one letter may become two: "straße" turns into "STRASSE".
  EXPECT_TRUE(resolve_capability_endpoint_with("straße", env({{"CAPABILITY_STRASSE_ENDPOINT", tcp}})));
  // An empty capability leaves the two underscores side by side.
  EXPECT_TRUE(resolve_capability_endpoint_with("", env({{"CAPABILITY__ENDPOINT", tcp}})));
  // Text that is not JSON, an unknown transport and an unset variable all give no endpoint rather
  // than an exception.
  EXPECT_FALSE(resolve_capability_endpoint_with("security", env({{"CAPABILITY_SECURITY_ENDPOINT", "{"}})));
  EXPECT_FALSE(resolve_capability_endpoint_with("security",
                                                env({{"CAPABILITY_SECURITY_ENDPOINT", R"({"transport":"x"})"}})));
  EXPECT_FALSE(resolve_capability_endpoint_with("security", env({})));
}

TEST(LivenessProbe, AnswersOfPeers) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::optional<IoError::Kind> error;  // nothing: alive
    std::string text;
  };
  // A null result still counts as alive, since the member's presence decides. A line without its
  // end is accepted when the peer closes, but a close with no bytes is an UnexpectedEof. An empty
  // text in a failing row means that only the kind is compared.
  const Case cases[] = {
      {"result null", R"({"jsonrpc":"2.0","result":null,"id":1})" "\n", std::nullopt, ""},
      {"crlf", "{\"result\":{}}\r\n", std::nullopt, ""},
      {"no line end, then close", R"({"result":1})", std::nullopt, ""},
      {"only the first line counts", "{\"result\":1}\nnot json\n", std::nullopt, ""},
      {"error only", R"({"error":{"code":-32601,"message":"m"},"id":1})" "\n", IoError::Kind::InvalidData,
       "no result in liveness response"},
      {"not an object", "[1]\n", IoError::Kind::InvalidData, "no result in liveness response"},
      {"empty line", "\n", IoError::Kind::Other, ""},
      {"closed without answer", "", IoError::Kind::UnexpectedEof, "remote closed connection without response"},
      {"not UTF-8", "\xff\n", IoError::Kind::InvalidData, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer(c.reply);
    auto outcome = run(try_liveness_probe(peer.endpoint()));
    // The whole request is compared, line end included. Its members are in alphabetical order
    // because nlohmann's default object sorts its keys.
    EXPECT_EQ(peer.request(), R"({"id":1,"jsonrpc":"2.0","method":"health.liveness","params":{}})" "\n");
    if (!c.error) {
      EXPECT_TRUE(outcome) << outcome.error().text;
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, *c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(outcome.error().text, c.text);
    }
  }
}

TEST(LivenessProbe, SilentPeersLongAnswersAndEndpointsThatCannotBeReached) {
  {
    // The probe with a limit reports silence as an outcome of its own, Elapsed.
    FakePeer silent(std::nullopt);
    auto r = run(liveness_within(silent.endpoint(), 200ms));
    EXPECT_EQ(r.outcome, ProbeOutcome::Elapsed);
  }
  {
    // The same silence through send_jsonrpc is an error with a kind and a text instead.
    FakePeer silent(std::nullopt);
    auto timed = run(send_jsonrpc(silent.endpoint(), nlohmann::json::object(), 100ms));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), (IoError{IoError::Kind::TimedOut, "JSON-RPC response timeout"}));
  }
  {
    // Leading spaces are valid JSON, so this line would parse as the number 1; it is refused for
    // its length, 11 characters over kMaxAnswerLine before the line end.
    FakePeer huge(std::string(kMaxAnswerLine + 10, ' ') + "1\n");
    auto r = run(send_jsonrpc(huge.endpoint(), nlohmann::json::object(), 30s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (IoError{IoError::Kind::InvalidData, "JSON-RPC response line too long"}));
  }
  // This transport is turned down with a text naming the peer and the capability.
  auto mesh = run(try_liveness_probe(TransportEndpoint{TransportEndpoint::MeshRelay{"p1", "signing"}}));
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error(),
            (IoError{IoError::Kind::Unsupported, "mesh_relay transport not yet implemented (peer=p1, cap=signing)"}));
  // Only the kind is compared here, the system's own failure to reach a socket path that does not
  // exist.
  auto missing = run(try_liveness_probe(TransportEndpoint{TransportEndpoint::Uds{"/nonexistent/dir/peer.sock"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::System);
}

TEST(Announcement, PayloadMembersInKeyOrder) {
  const auto own = TransportEndpoint{TransportEndpoint::Tcp{"::1", 9850}};
  const std::string text = build_announce_payload(own, "0.7.61").dump();
  const std::string params_begin =
      R"({"id":1,"jsonrpc":"2.0","method":"ambrel.announce","params":{"ambrel":"corvane","attestation":null,)"
      R"("capabilities":["provenance","attribution","braid"],)"
      R"("cost_hints":{"attribution":8.0,"braid":12.0,"provenance":10.0},)"
      R"("endpoint":{"host":"::1","port":9850,"transport":"tcp"},)"
      R"("latency_estimates":{"attribution":10,"braid":20,"provenance":15},"methods":["braid.create","braid.get",)";
  EXPECT_TRUE(text.starts_with(params_begin)) << text;
  // fmt halves the four braces to two, which close "params" and the request. The process id is
  // filled in at run time.
  const std::string end = fmt::format(R"("auth.peer_info"],"pid":{},"signal_tiers":["wexel"],"version":"0.7.61"}}}})",
                                      ::getpid());
  EXPECT_TRUE(text.ends_with(end)) << text;
  EXPECT_EQ(build_announce_payload(own, "0.7.61")["params"]["methods"].size(), 40u);
}

// Gives each test its own directory and removes it afterwards, also when an assertion failed.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep runs and tests apart. The mode set below
    // matters: the resolver refuses a socket whose directory others may write to.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-announce-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Makes a plain file with one byte, creating missing parent directories. The resolver accepts
  // such a file where a socket is expected, so no listener is needed.
  std::filesystem::path touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p).put('x');
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(SocketDir, OrchestratorEndpointResolution) {
  const auto socket = touch(dir_ / "api.sock");
  // An endpoint variable that cannot be parsed is passed over, and the socket variable is used.
  EXPECT_EQ(resolve_wendrake_api_endpoint_with(
                env({{"WENDRAKE_API_ENDPOINT", "not json"}, {"WENDRAKE_API_SOCKET", socket.string()}})),
            (TransportEndpoint{TransportEndpoint::Uds{socket.string()}}));
  // With both variables usable, the endpoint wins over the socket.
  EXPECT_EQ(resolve_wendrake_api_endpoint_with(
                env({{"WENDRAKE_API_ENDPOINT", R"({"transport":"tcp","host":"h","port":1})"},
                     {"WENDRAKE_API_SOCKET", socket.string()}})),
            (TransportEndpoint{TransportEndpoint::Tcp{"h", 1}}));

  // The family's socket file in the socket directories, in their order.
  const auto alpha = touch(dir_ / "sockets" / "wendrake-api-alpha.sock");
  // The named socket does not exist, so the search goes on to the family's file, whose name ends
  // in the family id.
  EXPECT_EQ(resolve_wendrake_api_endpoint_with(env({{"WENDRAKE_API_SOCKET", (dir_ / "gone.sock").string()},
                                                    {"TESSMARK_FAMILY_ID", "alpha"},
                                                    {"ORBISK_SOCKET_DIR", (dir_ / "sockets").string()}})),
            (TransportEndpoint{TransportEndpoint::Uds{alpha.string()}}));
  const auto tessmark = touch(dir_ / "xdg" / "orbisk" / "wendrake-api-Tessmark.sock");
  // Without a family id the file name ends in "Tessmark". The other directory holds just the alpha
  // file, so the match comes from "orbisk" under XDG_RUNTIME_DIR.
  EXPECT_EQ(resolve_wendrake_api_endpoint_with(env({{"XDG_RUNTIME_DIR", (dir_ / "xdg").string()},
                                                    {"ORBISK_SOCKET_DIR", (dir_ / "sockets").string()}})),
            (TransportEndpoint{TransportEndpoint::Uds{tessmark.string()}}));
  // The unlikely family id keeps a socket that happens to exist on the machine from being found.
  EXPECT_FALSE(resolve_wendrake_api_endpoint_with(env({{"ORBISK_SOCKET_DIR", (dir_ / "none").string()},
                                                       {"TESSMARK_FAMILY_ID", "zz-no-such-family"}})));

  // A socket in a directory others may write to is not trusted.
  const auto shared = touch(dir_ / "shared" / "api.sock");
  ::chmod((dir_ / "shared").c_str(), 0777);
  // The file exists and was named outright, so the directory's 0777 mode is what rules it out.
  EXPECT_FALSE(resolve_wendrake_api_endpoint_with(
      env({{"WENDRAKE_API_SOCKET", shared.string()}, {"TESSMARK_FAMILY_ID", "zz-no-such-family"}})));
}

}  // namespace
}  // namespace corvane::service::transport
