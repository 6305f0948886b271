// Deleting and replacing a stored braid that the memory budget cannot read
// back, over JSON-RPC, REST and the typed RPC, on the persistent store
// opened again under the smallest budget.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../corvane-store-oskel/temp_dir.hpp"
#include "budget_waits.hpp"
#include "corvane-core/braid/braid_footprint.hpp"
#include "corvane-service/net/memory_budget.hpp"
#include "corvane-store-oskel/oskel_store.hpp"
#include "corvane-store-oskel/record_codec.hpp"
#include "corvane-store-oskel/tables.hpp"
#include "http/state_over.hpp"
#include "oskel/db/database.hpp"
#include "rpc_harness.hpp"

namespace corvane::service::testing {
namespace {

using http::testing::Client;
using http::testing::Reply;
using http::testing::rpc_call;
using rpc::CorvaneRpcRequest;
using rpc::CorvaneRpcResponse;
using store_oskel::Bytes;

constexpr std::size_t kBudget = net::kMinimumMemoryBudget;
constexpr std::string_view kHash = "sha256:large-braid";
constexpr std::string_view kId = "urn:braid:sha256:large-braid";

// The braid of content hash kHash, bob's, private to alice or without
// privacy terms, as the record a server with a larger budget stored: its
// description alone decodes to more than the whole budget.
struct LargeBraid {
  core::braid::Braid braid;  // the braid without its description
  std::string record;        // the record, description included
};
LargeBraid large_braid(bool private_to_alice) {
  auto built = core::braid::Braid::builder()
                   .data_hash(core::types::ContentHash(std::string(kHash)))
                   .mime_type("text/plain")
                   .with_size(1)
                   .attributed_to(core::agents::Did("did:key:bob"))
                   .build();
  LargeBraid large{std::move(built).value(), {}};
  large.braid.metadata.tags = {core::types::SharedText("large")};
  if (private_to_alice) {
    large.braid.metadata.privacy.emplace();
    large.braid.metadata.privacy->visibility = core::privacy::PrivacyLevel::Kind::Private;
    large.braid.metadata.privacy->granted_access = {core::agents::Did("did:key:alice")};
  }
  large.record = store_oskel::serialize_braid(large.braid, core::memory::unlimited()).value();
  const std::string none = R"("description":null)";
  large.record.replace(large.record.find(none), none.size(),
                       R"("description":")" + std::string(kBudget + kBudget / 4, 'd') + "\"");
  return large;
}

// Which one text of a braid is as large as the budget.
enum class Huge { Tag, EscapedTag, Agent, EscapedAgent };

// The braid of content hash kHash, public, with one tag or its agent just
// past all a connection may hold (the budget and its own allowance):
// without escapes, or with one (a text the record holds escaped is read
// otherwise than one it holds as it is).
LargeBraid braid_with_huge(Huge which) {
  const std::string huge(kBudget + net::kConnectionAllowance, 'h');
  const std::string text = which == Huge::EscapedTag || which == Huge::EscapedAgent ? "\n" + huge : huge;
  const bool tag = which == Huge::Tag || which == Huge::EscapedTag;
  auto built = core::braid::Braid::builder()
                   .data_hash(core::types::ContentHash(std::string(kHash)))
                   .mime_type("text/plain")
                   .with_size(1)
                   .attributed_to(core::agents::Did(tag ? std::string("did:key:bob") : "did:key:" + text))
                   .build();
  LargeBraid large{std::move(built).value(), {}};
  large.braid.metadata.tags = {core::types::SharedText("small")};
  if (tag) large.braid.metadata.tags.emplace_back(text);
  large.record = store_oskel::serialize_braid(large.braid, core::memory::unlimited()).value();
  return large;
}

// The service over the persistent store holding the large braid, stored
// before the store was opened under the smallest budget, with the engine's
// caches that budget sizes (as the service sizes them); its connections,
// HTTP and typed, draw on that budget.
class LargeBraidService {
 public:
  explicit LargeBraidService(const LargeBraid& large) : large_(large) {
    {
      auto first = store_oskel::OskelStore::open({path_}).value();
      restore(*first);
    }
    store_oskel::OskelConfig config(path_);
    config.read_cache_bytes = kBudget / 16;
    config.write_buffer_bytes = kBudget / 32;
    store_ = store_oskel::OskelStore::open(config).value();
    auto backend = backend::BraidBackend::persistent(store_, pool_.get_executor());
    backend.set_stored_limit(kBudget / backend::BraidBackend::kStoredShare);
    state_ = std::make_unique<app::AppState>(http::testing::state_over(
        std::make_shared<const backend::BraidBackend>(std::move(backend)), gate::EnforcementMode::Permissive));
    http::ServerOptions options = http::testing::TestServer::short_timeouts();
    options.memory = budget_;
    http_ = std::make_unique<http::testing::TestServer>(http::testing::create_router(*state_, {}), options);
    rpc::RpcListenerOptions typed;
    typed.connection.memory = budget_;
    typed.connection.client_wait = std::chrono::seconds(60);
    rpc_ = std::make_unique<RpcHarness>(state_->clone(), typed, pool_.get_executor());
  }
  ~LargeBraidService() {
    // The pool's jobs end before the servers' contexts, which they hand
    // their results to, go.
    http_->shutdown();
    (void)rpc_->stop();
    pool_.join();
    rpc_.reset();
    http_.reset();
  }

  // Stores the large braid again: its index rows through a put, its record
  // as it was written.
  void restore() { restore(*store_); }

  // What is stored under the braid's identifier: "large", "none", or the
  // agent of the braid that replaced it.
  std::string stored() const {
    auto txn = store_->database()->begin_read();
    auto braids = txn->open_table(store_oskel::kBraids);
    auto found = braids->get(store_oskel::bytes_of(kId));
    if (!*found) return "none";
    const Bytes bytes = (*found)->bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text == large_.record) return "large";
    auto braid = store_oskel::deserialize_braid(bytes);
    return braid ? braid->was_attributed_to.str() : "undecodable";
  }

  [[nodiscard]] Client http_client() const { return http_->client(); }
  [[nodiscard]] rpc::RpcClient rpc_client() const { return rpc_->connect(); }
  [[nodiscard]] const net::MemoryBudget& budget() const { return *budget_; }

 private:
  void restore(store_oskel::OskelStore& store) const {
    ASSERT_TRUE(store.put(large_.braid, core::memory::unlimited()));
    auto txn = store.database()->begin_write();
    {
      auto braids = txn->open_table(store_oskel::kBraids);
      ASSERT_TRUE(braids->insert(store_oskel::bytes_of(kId), store_oskel::bytes_of(large_.record)).has_value());
    }
    ASSERT_TRUE(std::move(*txn).commit().has_value());
  }

  const LargeBraid& large_;
  store_oskel::testing::TempDir dir_;
  std::string path_ = dir_.file("braids.oskel");
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<net::MemoryBudget> budget_ = net::MemoryBudget::create(kBudget);
  std::shared_ptr<store_oskel::OskelStore> store_;
  std::unique_ptr<app::AppState> state_;
  std::unique_ptr<http::testing::TestServer> http_;
  std::unique_ptr<RpcHarness> rpc_;
};

enum class Front { JsonRpc, Rest, Typed };
enum class Change { Delete, Create };

// What a change answered, written the same way for every front end: "true"
// or "false" for a delete's flag, "created", or the error's text.
std::string change_over(LargeBraidService& service, Front front, Change change, std::string_view token) {
  const std::string credentials = token.empty() ? "" : R"(,"_bearer_token":")" + std::string(token) + "\"";
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  switch (front) {
    case Front::JsonRpc: {
      Client client = service.http_client();
      const auto answer =
          change == Change::Delete
              ? rpc_call(client, "braid.delete", R"({"id":")" + std::string(kId) + "\"" + credentials + "}")
              : rpc_call(client, "braid.create",
                         R"({"data_hash":")" + std::string(kHash) + R"(","mime_type":"text/plain","size":1)" +
                             credentials + "}");
      if (answer.contains("error")) return answer["error"]["message"].get<std::string>();
      if (change == Change::Delete) return answer["result"].dump();
      return "created";
    }
    case Front::Rest: {
      Client client = service.http_client();
      const Reply reply =
          change == Change::Delete
              ? client.request("DELETE", "/api/v1/braids/" + std::string(kId), {}, headers)
              : client.post_json("/api/v1/braids",
                                 R"({"data_hash":")" + std::string(kHash) +
                                     R"(","mime_type":"text/plain","size":1,"was_attributed_to":"did:key:eve"})",
                                 headers);
      if (reply.status == 204) return "deleted";
      if (reply.status == 201) return "created";
      return std::to_string(reply.status) + " " + reply.body;
    }
    case Front::Typed: {
      auto client = service.rpc_client();
      // A change of the large braid may take longer than a call's usual
      // deadline on a slow build (the thread sanitizer's).
      const auto call = [&client](const CorvaneRpcRequest& request) -> tl::expected<rpc::ClientResponse, std::string> {
        auto id = client.send(request, std::chrono::seconds(300));
        if (!id) return tl::unexpected(id.error());
        while (true) {
          auto answer = client.receive();
          if (!answer || answer->id == *id) return answer;
        }
      };
      if (change == Change::Delete) {
        auto answer = call(CorvaneRpcRequest{rpc::request::DeleteBraid{core::types::BraidId(std::string(kId))}});
        if (!answer) return answer.error();
        const auto& removed = std::get<CorvaneRpcResponse>(answer->body).get<4>();
        return removed ? (*removed ? "true" : "false") : removed.error().message;
      }
      rpc::CreateBraidRequest create;
      create.data_hash = core::types::ContentHash(std::string(kHash));
      create.mime_type = "text/plain";
      create.size = 1;
      auto answer = call(CorvaneRpcRequest{rpc::request::CreateBraid{create}});
      if (!answer) return answer.error();
      const auto& created = std::get<CorvaneRpcResponse>(answer->body).get<0>();
      return created ? "created" : created.error().message;
    }
  }
  return "";
}

// A braid stored under a larger budget (380,000 tags, a large free-form
// value, a long description) could not be removed or replaced after a
// restart under a smaller one: the delete, and the create that would replace it, read the whole
// braid first and were "server busy" for ever. Every front end now deletes
// it, and a create of the same content replaces it, under the smallest
// budget; a caller that may not read it is refused as before, with the
// same answers, decided from its terms alone; and all the budget comes
// back each time.
// One run per kind of terms (public, then private to alice), each over its
// own service.
class LargeBraidChanges : public ::testing::TestWithParam<bool> {};

TEST_P(LargeBraidChanges, ABraidTheBudgetCannotReadBackIsDeletedOrReplacedOverEveryFrontEnd) {
  const std::string denied = "Access denied to private braid";
  const struct {
    Front front;
    Change change;
    bool private_to_alice;
    std::string token;  // "" for none
    std::string answer;
    std::string stored_after;  // "large", "none" or the replacing braid's agent
  } cases[] = {
      {Front::JsonRpc, Change::Delete, false, "", "true", "none"},
      {Front::JsonRpc, Change::Delete, true, "", "false", "large"},
      {Front::JsonRpc, Change::Delete, true, "alice-token", "true", "none"},
      {Front::JsonRpc, Change::Create, false, "", "created", "did:key:service"},
      {Front::JsonRpc, Change::Create, true, "plain-token", denied, "large"},
      {Front::JsonRpc, Change::Create, true, "alice-token", "created", "did:key:service"},
      {Front::Rest, Change::Delete, false, "", "deleted", "none"},
      {Front::Rest, Change::Delete, true, "", "deleted", "large"},
      {Front::Rest, Change::Delete, true, "alice-token", "deleted", "none"},
      {Front::Rest, Change::Create, false, "", "created", "did:key:eve"},
      {Front::Rest, Change::Create, true, "",
       R"(400 {"error":"bad_request","message":"bad request: Access denied to private braid"})", "large"},
      {Front::Typed, Change::Delete, false, "", "true", "none"},
      {Front::Typed, Change::Delete, true, "", "false", "large"},
      {Front::Typed, Change::Create, false, "", "created", "did:key:service"},
      {Front::Typed, Change::Create, true, "", denied, "large"},
  };
  const bool private_to_alice = GetParam();
  const LargeBraid large = large_braid(private_to_alice);
  ASSERT_GT(core::braid::decoded_footprint(large.record).value(), kBudget + kBudget / 4);
  LargeBraidService service(large);
  for (const auto& c : cases) {
    if (c.private_to_alice != private_to_alice) continue;
    SCOPED_TRACE(std::to_string(static_cast<int>(c.front)) + (c.change == Change::Delete ? " delete" : " create") +
                 (private_to_alice ? " private" : " public") + " token " + c.token);
    ASSERT_EQ(service.stored(), "large");
    EXPECT_EQ(change_over(service, c.front, c.change, c.token), c.answer);
    EXPECT_EQ(service.stored(), c.stored_after);
    expect_given_back(service.budget());
    if (service.stored() != "large") service.restore();
  }
}

INSTANTIATE_TEST_SUITE_P(Terms, LargeBraidChanges, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PrivateToAlice" : "Public");
                         });

// A braid with one tag or agent about as large as the budget, stored under
// a larger one, answered "past the whole budget" to a delete, and to the
// create that would replace it, over every front end: the store built each
// index key whole, and decoded an escaped text whole, from the allowance
// of the call. Each row is now found by its text read in pieces from the
// record: every front end deletes it, a create of the same content
// replaces one with a large tag, and all the budget comes back each time.
// One run per kind of huge text, each over its own service.
class LargeBraidTextChanges : public ::testing::TestWithParam<Huge> {};

TEST_P(LargeBraidTextChanges, ABraidWithOneTextAsLargeAsTheBudgetIsDeletedOrReplacedOverEveryFrontEnd) {
  const struct {
    Front front;
    Change change;
    std::string answer;
    std::string stored_after;  // "none" or the replacing braid's agent
  } cases[] = {
      {Front::JsonRpc, Change::Delete, "true", "none"},
      {Front::JsonRpc, Change::Create, "created", "did:key:service"},
      {Front::Rest, Change::Delete, "deleted", "none"},
      {Front::Rest, Change::Create, "created", "did:key:eve"},
      {Front::Typed, Change::Delete, "true", "none"},
      {Front::Typed, Change::Create, "created", "did:key:service"},
  };
  const Huge huge = GetParam();
  const LargeBraid large = braid_with_huge(huge);
  LargeBraidService service(large);
  for (const auto& c : cases) {
    // A create replaces the braid as a put does on the store's side; the
    // store's own tests replace one of each kind.
    if (c.change == Change::Create && (huge == Huge::Agent || huge == Huge::EscapedAgent)) continue;
    SCOPED_TRACE("front " + std::to_string(static_cast<int>(c.front)) +
                 (c.change == Change::Delete ? " delete" : " create"));
    ASSERT_EQ(service.stored(), "large");
    EXPECT_EQ(change_over(service, c.front, c.change, ""), c.answer);
    EXPECT_EQ(service.stored(), c.stored_after);
    expect_given_back(service.budget());
    if (service.stored() != "large") service.restore();
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, LargeBraidTextChanges,
                         ::testing::Values(Huge::Tag, Huge::EscapedTag, Huge::Agent, Huge::EscapedAgent),
                         [](const ::testing::TestParamInfo<Huge>& info) {
                           switch (info.param) {
                             case Huge::Tag: return std::string("Tag");
                             case Huge::EscapedTag: return std::string("EscapedTag");
                             case Huge::Agent: return std::string("Agent");
                             case Huge::EscapedAgent: return std::string("EscapedAgent");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace corvane::service::testing
