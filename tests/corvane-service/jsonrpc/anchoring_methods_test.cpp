/*
 * Tests the JSON-RPC calls that commit, anchor and verify a braid, against an engine whose store
 * the fixture fills before each test. A test sends a method name and raw JSON params through
 * result or error and compares the JSON that comes back. The stored braids differ in hash form, id
 * form, privacy and witness, and are looked up by id, so changing one of them can move the
 * expectations of several tests. Together the cases fix that these calls prepare and report, but
 * do not mark a braid as anchored.
 */
#include "engine_fixture.hpp"

#include <nlohmann/json.hpp>

#include "corvane-core/hash/base64.hpp"
#include "corvane-core/witness/witness.hpp"

namespace corvane::service::http::testing {
namespace {

// Sixty-four hex digits stand for 32 bytes, here 0xaa throughout, which is the length the anchor
// calls accept.
const std::string kHex64(64, 'a');
const std::string kSha = "sha256:" + kHex64;
const std::string kUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class AnchoringMethods : public EngineService {
 protected:
  void SetUp() override {
    put({.hash = kSha});
    put({.hash = "blake3:" + kHex64});  // another algorithm name, still 32 bytes
    put({.hash = "short-hash"});
    // The id is given here instead of following from the hash, so the tests can tell what an
    // answer takes from the id and what from the data hash, whose bytes are 0xbb.
    put({.hash = "sha256:" + std::string(64, 'b'), .id = "urn:braid:uuid:" + kUuid});
    // Refusals expects this braid to be denied to a caller without a token and readable with
    // alice's.
    put({.hash = "sha256:" + std::string(64, 'c'), .privacy = R"({"visibility":"private"})"});
    auto signed_braid = make_braid({.hash = "sha256:" + std::string(64, 'd')});
    // Sixty-four bytes is the length of an Ed25519 signature, but the bytes are filler, so verify
    // must not report them as proven.
    const std::vector<std::uint8_t> sig(64, 7);
    signed_braid.witness = core::witness::Witness::from_ed25519(core::agents::Did("did:key:alice"), sig);
    put(signed_braid);
    // A witness is set, but its signature has no bytes; verify must answer as if there were no
    // witness.
    auto empty_sig = make_braid({.hash = "sha256:" + std::string(64, 'e')});
    empty_sig.witness = core::witness::Witness::from_ed25519(core::agents::Did("did:key:alice"), {});
    put(empty_sig);
  }
};

TEST_F(AnchoringMethods, CommitDescribesTheBraid) {
  auto r = result("braid.commit", R"({"braid_id":"urn:braid:)" + kSha + R"("})");
  EXPECT_EQ(r["tholk_id"], "default");
  EXPECT_EQ(r["uuid"], "urn:braid:" + kSha);
  EXPECT_EQ(r["data_hash"], kSha);
  EXPECT_EQ(r["data_hash_bytes"], core::hash::base64_encode(std::vector<std::uint8_t>(32, 0xaa)));
  // Base64 writes 4 characters for every 3 bytes begun, so 32 bytes make 11 groups, 44 characters
  // with padding.
  EXPECT_EQ(r["data_hash_bytes"].get<std::string>().size(), 44u);
  EXPECT_EQ(r["is_signed"], false);
  EXPECT_EQ(r["attributed_to"], "did:key:alice");
  EXPECT_EQ(r["mime_type"], "text/plain");
  EXPECT_EQ(r["size"], 5);
  EXPECT_TRUE(r["generated_at"].is_number_unsigned());
  // A nlohmann::json object iterates in key order, so the list is alphabetical and pins the exact
  // set of fields: one added to or dropped from the answer fails here.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attributed_to", "braid_id", "data_hash", "data_hash_bytes", "generated_at",
                                            "is_signed", "mime_type", "size", "tholk_id", "uuid"}));

  // A uuid id is answered as the bare uuid, while the hash-based id above comes back whole. The
  // second positional element is the tholk_id, as the next call shows.
  EXPECT_EQ(result("braid.commit", R"(["urn:braid:uuid:)" + kUuid + R"(","main"])")["uuid"], kUuid);
  EXPECT_EQ(result("attribution.seal", R"(["urn:braid:uuid:)" + kUuid + R"(","main"])")["tholk_id"], "main");
  // Commit still answers for a hash that is not 32 bytes of hex and gives null for the bytes; the
  // anchor calls refuse the same braid with -32602.
  auto short_hash = result("braid.commit", R"({"braid_id":"urn:braid:short-hash"})");
  EXPECT_TRUE(short_hash["data_hash_bytes"].is_null());
  EXPECT_EQ(result("braid.commit", R"({"braid_id":"urn:braid:blake3:)" + kHex64 + R"("})")["data_hash_bytes"],
            r["data_hash_bytes"]);
}

TEST_F(AnchoringMethods, AnchorPreparesAndNeverClaimsAnAnchor) {
  const std::string id = "urn:braid:" + kSha;
  auto a = result("braid.anchor", R"({"braid_id":")" + id + R"(","branch_id":"main"})");
  // Named and positional params must give the same preimage, and so must a repeated call, so
  // nothing like the current time may enter it. The branch does enter it, as "dev" shows.
  auto again = result("braid.anchor", R"([")" + id + R"(","main"])");
  auto other = result("braid.anchor", R"({"braid_id":")" + id + R"(","branch_id":"dev"})");
  EXPECT_EQ(a["anchor_preimage"], again["anchor_preimage"]);
  EXPECT_NE(a["anchor_preimage"], other["anchor_preimage"]);
  EXPECT_EQ(a["anchor_preimage"].get<std::string>().rfind("sha256:", 0), 0u);
  // That is 7 characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(a["anchor_preimage"].get<std::string>().size(), 71u);
  EXPECT_EQ(a["branch_id"], "main");
  EXPECT_EQ(a["braid_id"], id);
  EXPECT_EQ(a["content_hash"].get<std::string>().size(), 44u);
  // Nothing reaches the ledger: the answer says prepared, not anchored.
  EXPECT_EQ(a["status"], "prepared");
  EXPECT_EQ(a["anchored_at_branch"], false);

  auto req = result("anchoring.anchor", R"({"braid_id":"urn:braid:uuid:)" + kUuid + R"("})");
  // Comparing the whole object also rules out extra fields. The braid_id loses its "urn:braid:"
  // prefix here, unlike in braid.anchor, and the content hash comes from the data hash, not from
  // the uuid.
  EXPECT_EQ(req, (nlohmann::json{{"anchored", false},
                                 {"braid_id", "uuid:" + kUuid},
                                 {"content_hash", core::hash::base64_encode(std::vector<std::uint8_t>(32, 0xbb))},
                                 {"status", "prepared"},
                                 {"tholk_id", "default"}}));
  EXPECT_EQ(result("attribution.anchor", R"({"braid_id":")" + id + R"(","tholk_id":"t1"})")["braid_id"], kSha);
  // The braid is unchanged.
  EXPECT_TRUE(result("braid.get", R"({"id":")" + id + R"("})")["dunmere_anchor"].is_null());
}

TEST_F(AnchoringMethods, VerifyReportsASignatureAsUnverified) {
  auto plain = result("anchoring.verify", R"({"braid_id":"urn:braid:)" + kSha + R"("})");
  EXPECT_EQ(plain["anchored"], false);
  EXPECT_EQ(plain["verification_status"], "unanchored");
  // With no signature to report, the witness field is left out altogether, not set to null.
  EXPECT_FALSE(plain.contains("witness"));
  EXPECT_EQ(plain["data_hash"], kSha);

  auto sig = result("anchoring.verify", R"(["urn:braid:sha256:)" + std::string(64, 'd') + R"("])");
  // A signature that nothing checked against a key is not an anchor.
  EXPECT_EQ(sig["anchored"], false);
  EXPECT_EQ(sig["verification_status"], "unverified_signature");
  EXPECT_EQ(sig["witness"]["kind"], "signature");

  auto empty = result("anchoring.verify", R"(["urn:braid:sha256:)" + std::string(64, 'e') + R"("])");
  EXPECT_EQ(empty["verification_status"], "unanchored");
  EXPECT_FALSE(empty.contains("witness"));
}

TEST_F(AnchoringMethods, Refusals) {
  const std::string priv = "urn:braid:sha256:" + std::string(64, 'c');
  const std::string sha_id = "urn:braid:" + kSha;
  // Rows hold the exact error text, so a reworded message or a renamed params struct breaks them.
  // Bad params and a hash of the wrong length give -32602, an unknown braid -32004 and a private
  // one -32001.
  const struct {
    std::string method;
    std::string params;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"braid.anchor", R"({"braid_id":")" + sha_id + R"("})", -32602, "Invalid params: missing field `branch_id`"},
      {"braid.anchor", R"({})", -32602, "Invalid params: missing field `braid_id`"},
      {"braid.anchor", R"([")" + sha_id + R"("])", -32602,
       "Invalid params: invalid length 1, expected struct BraidAnchorParams with 2 elements"},
      {"braid.commit", R"({"braid_id":")" + sha_id + R"(","tholk_id":null})", -32602,
       "Invalid params: invalid type: null, expected a string"},
      {"anchoring.anchor", R"({"braid_id":")" + sha_id + R"(","tholk_id":5})", -32602,
       "Invalid params: invalid type: integer `5`, expected a string"},
      {"anchoring.verify", R"([])", -32602,
       "Invalid params: invalid length 0, expected struct VerifyAnchorParams with 1 element"},
      {"braid.commit", R"(["a","b","c"])", -32602, "Invalid params: invalid length 3, expected fewer elements in array"},
      {"braid.anchor", R"({"braid_id":"urn:braid:short-hash","branch_id":"m"})", -32602,
       "Content hash must be sha256 (32 bytes)"},
      {"anchoring.anchor", R"({"braid_id":"urn:braid:short-hash"})", -32602, "Content hash must be sha256 (32 bytes)"},
      {"braid.commit", R"({"braid_id":"urn:braid:nope"})", -32004, "Braid not found: urn:braid:nope"},
      {"braid.anchor", R"({"braid_id":"urn:braid:nope","branch_id":"m"})", -32004, "Braid not found: urn:braid:nope"},
      {"anchoring.anchor", R"({"braid_id":"urn:braid:nope"})", -32004, "Braid not found: urn:braid:nope"},
      {"anchoring.verify", R"({"braid_id":"urn:braid:nope"})", -32004, "Braid not found: urn:braid:nope"},
      // A braid the caller may not read is refused as "braid.get" refuses it.
      {"braid.commit", R"({"braid_id":")" + priv + R"("})", -32001, "Access denied to private braid"},
      {"anchoring.verify", R"({"braid_id":")" + priv + R"("})", -32001, "Access denied to private braid"},
  };
  for (const auto& c : cases) {
    auto e = error(c.method, c.params);
    // All rows share these checks, so the method and params are printed to show which row failed.
    EXPECT_EQ(e["code"], c.code) << c.method << c.params;
    EXPECT_EQ(e["message"], c.message) << c.method << c.params;
    EXPECT_FALSE(e.contains("data")) << c.method << c.params;
  }
  // Its owner reads it.
  EXPECT_EQ(result("braid.commit", R"({"braid_id":")" + priv + R"(","_bearer_token":"alice-token"})")["braid_id"], priv);
}

}  // namespace
}  // namespace corvane::service::http::testing
