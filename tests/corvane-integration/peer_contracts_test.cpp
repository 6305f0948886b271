/*
 * Checks the wire and JSON forms of the anchoring, signing and session-event messages exchanged
 * with peers. Sample requests and responses are encoded, decoded and compared, which shows that
 * both directions agree but not what the bytes are. A separate test therefore pins exact bytes,
 * and another feeds in damaged input and reads the error text. The last test covers records read
 * from JSON, where errors name the record or list the accepted event kinds. Failed checks print
 * bytes through the shared hex helper.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-core/encoding/api.hpp"
#include "corvane-integration/peers/anchoring_contract.hpp"
#include "corvane-integration/peers/session_events_contract.hpp"
#include "corvane-integration/peers/signing_contract.hpp"

namespace corvane::integration::peers {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // The separator depends on what has been written so far, so there is no leading space: bytes 3
  // and 1 give "03 01", and an empty vector gives an empty string.
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// V has to be named by the caller. The braced lists mix different alternatives, from which it
// can't be deduced; once it is named, each element converts to the variant.
template <class V>
void expect_round_trips(std::initializer_list<V> messages) {
  for (const auto& m : messages) {
    const auto bytes = encode_message(m);
    auto back = decode_message<V>(bytes);
    // Stops before the result is dereferenced below. ASSERT_TRUE returns from this helper only, so
    // the calling test goes on with its next list.
    ASSERT_TRUE(back) << back.error().to_string();
    // Checked apart from equality so that a wrong alternative shows up as two differing indexes.
    EXPECT_EQ(back->index(), m.index());
    EXPECT_TRUE(*back == m) << hex(bytes);
  }
}

TEST(PeerContracts, EveryVariantReadsBackFromItsCompactForm) {
  namespace ar = anchoring_request;
  namespace as = anchoring_response;
  expect_round_trips<AnchoringRpcRequest>({ar::Health{}, ar::Anchor{"urn:braid:a", "sha256:ab", "t-1"},
                                           ar::Verify{"urn:braid:a"}, ar::GetAnchors{"urn:braid:a"}});
  // Anchor appears once with a receipt and once with an error, so both the filled and the empty
  // state of its optionals are covered.
  expect_round_trips<AnchoringRpcResponse>(
      {as::Health{true}, as::Anchor{AnchorReceipt{"an-1", "urn:braid:a", "ledger:9", 17}, std::nullopt},
       as::Anchor{std::nullopt, "ledger unavailable"}, as::Verify{true, std::nullopt},
       as::GetAnchors{{AnchorInfo{"an-1", "urn:braid:a", "t-1", 17}, AnchorInfo{"an-2", "urn:braid:a", "t-2", 18}},
                      std::nullopt}});

  namespace sr = signing_request;
  namespace ss = signing_response;
  expect_round_trips<SigningRpcRequest>({sr::VerifyBraid{"urn:braid:a", "sha256:ab", "c2ln"}, sr::CurrentDid{},
                                         sr::ResolveDid{"did:key:z6"}, sr::SignBraid{"urn:braid:a", "sha256:ab"},
                                         sr::Health{}});
  expect_round_trips<SigningRpcResponse>({ss::VerifyBraid{false, "bad signature"}, ss::CurrentDid{"did:key:z6"},
                                          ss::ResolveDid{R"({"id":"did:key:z6"})", std::nullopt},
                                          ss::SignBraid{"c2ln", "did:key:z6", std::nullopt}, ss::Health{true}});

  namespace er = session_events_request;
  namespace es = session_events_response;
  expect_round_trips<SessionEventsRpcRequest>(
      {er::GetSession{"s-1"}, er::Health{},
       er::Subscribe{{SessionEventType::Committed, SessionEventType::Dehydrated}}});
  expect_round_trips<SessionEventsRpcResponse>(
      {es::GetSession{R"({"id":"s-1"})", std::nullopt}, es::Health{false},
       es::Subscribe{{SessionEvent{"s-1", SessionEventType::VertexAdded, 5, R"({"v":1})"}}, std::nullopt}});
}

TEST(PeerContracts, TheVariantIndexComesFirstThenTheFieldsInOrder) {
  // 03 is the index of SignBraid, counted from zero. Each string is then a length and its
  // characters: 01 62 is "b", 01 68 is "h".
  const auto bytes = encode_message(SigningRpcRequest(signing_request::SignBraid{"b", "h"}));
  EXPECT_EQ(hex(bytes), "03 01 62 01 68");
  EXPECT_EQ(hex(encode_message(AnchoringRpcRequest(anchoring_request::Health{}))), "00");
  // 02 selects Subscribe, 01 is the number of listed kinds, and 04 is Ended, the fifth kind
  // counted from zero.
  EXPECT_EQ(hex(encode_message(SessionEventsRpcRequest(session_events_request::Subscribe{{SessionEventType::Ended}}))),
            "02 01 04");
}

TEST(PeerContracts, UnreadableMessagesNameTheTypeTheyWereReadAs) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string ends_with;
    // A plain function pointer lets one table cover three message types; the lambdas below convert
    // to it because they capture nothing. They call error() without looking at the result first,
    // so a row must hold bytes that fail to decode.
    std::string (*read)(std::span<const std::uint8_t>);
  };
  auto signing = [](std::span<const std::uint8_t> b) { return decode_message<SigningRpcRequest>(b).error().message(); };
  auto anchoring = [](std::span<const std::uint8_t> b) {
    return decode_message<AnchoringRpcResponse>(b).error().message();
  };
  auto events = [](std::span<const std::uint8_t> b) {
    return decode_message<SessionEventsRpcRequest>(b).error().message();
  };
  // The expected name is that of the whole message, even when the fault lies in a field. In 02 01
  // 09, for example, the variant and the count are fine and only kind 9 is unknown.
  const Case cases[] = {
      {{0x05}, "(expected enum SigningRpcRequest)", signing},              // no such variant
      {{0x03, 0x01, 0x62}, "(expected enum SigningRpcRequest)", signing},  // cut short
      {{0x04, 0x00}, "(expected enum SigningRpcRequest)", signing},        // a byte after the message
      {{0x00, 0x02}, "(expected enum AnchoringRpcResponse)", anchoring},   // not a boolean
      {{0x02, 0x01, 0x09}, "(expected enum SessionEventsRpcRequest)", events},  // no such event kind
      {{}, "(expected enum SessionEventsRpcRequest)", events},
  };
  for (const auto& c : cases) {
    const std::string message = c.read(c.bytes);
    EXPECT_TRUE(message.ends_with(c.ends_with)) << hex(c.bytes) << ": " << message;
  }
}

TEST(PeerContracts, RecordsReadFromJsonNameTheirTypeAndEventKinds) {
  // Valid JSON, but a number where an object is needed, so the error is about the record's type
  // and not about syntax.
  auto info = core::encoding::from_json_text<AnchorInfo>("5");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().message().find("struct AnchorInfo"), std::string::npos) << info.error().message();
  auto receipt = core::encoding::from_json_text<AnchorReceipt>("true");
  ASSERT_FALSE(receipt);
  EXPECT_NE(receipt.error().message().find("struct AnchorReceipt"), std::string::npos);
  // Other fields are missing too, yet the unknown kind is what gets reported. The full text is
  // compared, so renaming or reordering the event kinds breaks this check.
  auto event = core::encoding::from_json_text<SessionEvent>(R"({"session_id":"s","event_type":"Paused"})");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(),
            "unknown variant `Paused`, expected one of `Started`, `VertexAdded`, `Committed`, `Dehydrated`, `Ended`");
}

}  // namespace
}  // namespace corvane::integration::peers
