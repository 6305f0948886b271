/*
 * Pins the byte layout of the typed RPC by comparing encoded messages with literal byte lists and
 * by decoding hand-built or damaged bytes. Values go through enc::to_compact, and append_frame or
 * request_frame puts a four-byte big-endian payload length in front. On the way back,
 * decode_client_response reads answers and enc::from_compact reads requests, both from a payload
 * without that length, while FrameBuffer finds where a payload starts and ends in a stream. The
 * tests share no state, so they can run in any order. A changed byte here means that a peer
 * speaking the present format would misread the message.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-core/encoding/api.hpp"
#include "corvane-service/rpc/client.hpp"
#include "corvane-service/rpc/envelope.hpp"
#include "corvane-service/rpc/frame.hpp"
#include "corvane-service/rpc/wire_json.hpp"
#include "rpc_requests.hpp"

namespace corvane::service::rpc {
namespace {

namespace enc = core::encoding;
using Bytes = std::vector<std::uint8_t>;

// Takes any envelope type that append_frame accepts and returns the length prefix and payload
// together. A failed append is reported but does not end the test, so the caller still compares
// whatever bytes were written.
Bytes frame_of(const auto& v) {
  Bytes out;
  EXPECT_TRUE(append_frame(out, v));
  return out;
}

using service::testing::liveness;

// The length 0x17 is 23 and counts only what follows it: one byte for the message index, two for
// the deadline of 10 s and 0 ns, sixteen zero bytes, then four more that end in request id 1 and
// variant 0x12 (18). A liveness request has no fields, so nothing comes after its variant.
TEST(RpcProtocol, LivenessRequestAndAnswerBytes) {
  const Bytes frame = request_frame(1, liveness(), RelativeDeadline{10, 0});
  Bytes expected = {0x00, 0x00, 0x00, 0x17, 0x00, 0x0A, 0x00};
  expected.insert(expected.end(), 16, 0x00);
  expected.insert(expected.end(), {0x00, 0x00, 0x01, 0x12});
  EXPECT_EQ(frame, expected);

  // The four payload bytes are id 1, body index 0 (a response, not a server error), variant 18 and
  // the boolean true. Variant 18 carries a bare boolean, so no success byte stands before it.
  const ResponseEnvelope answer{1, CorvaneRpcResponse::make<18>(true)};
  EXPECT_EQ(frame_of(answer), (Bytes{0x00, 0x00, 0x00, 0x04, 0x01, 0x00, 0x12, 0x01}));

  // The frame needs a name because the span only points into it; a span over a temporary would
  // dangle. subspan(4) drops the length prefix, which the decoder does not expect.
  const Bytes answer_frame = frame_of(answer);
  auto back = decode_client_response(std::span(answer_frame).subspan(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 1u);
  EXPECT_TRUE(std::get<CorvaneRpcResponse>(back->body).get<18>());
}

// What a client makes of each shape of response payload: "response 18",
// "raw 13: 02 01 ...", "server error 16 no", or the reader's message.
std::string client_reads(const Bytes& payload) {
  // The three body shapes are tried in turn. The plain response comes last, because std::get
  // throws if the body holds one of the other two.
  auto r = decode_client_response(payload);
  if (!r) return r.error().to_string();
  const std::string id = std::to_string(r->id) + " ";
  if (const auto* raw = std::get_if<RawJsonAnswer>(&r->body)) {
    std::string out = id + "raw " + std::to_string(raw->variant) + ":";
    for (auto b : raw->bytes) out.append(" ").append(std::to_string(b));
    return out;
  }
  if (const auto* e = std::get_if<ServerError>(&r->body)) {
    return id + "server error " + std::to_string(e->kind) + " " + e->detail;
  }
  const auto& response = std::get<CorvaneRpcResponse>(r->body);
  std::string out = id + "response " + std::to_string(response.index());
  // Only variant 14 has its error text added. A successful 14 would have been returned above as
  // raw bytes, so a 14 that gets here is a failed one.
  if (response.index() == 14 && !response.get<14>()) out.append(" ").append(response.get<14>().error().to_string());
  return out;
}

// A successful JSON answer (variants 13 to 16) is kept as its bytes; every
// other answer, a failed JSON answer included, is read in full, and bad or
// cut-short payloads are refused with the reader's message.
TEST(RpcProtocol, ClientReadsEachShapeOfResponse) {
  const std::string end = "io error: unexpected end of file";
  const std::string surplus = "Slice had bytes remaining after deserialization";
  // In the raw 13 case, 01 00 0D is the id, the body index and the variant, and the next 00 marks
  // success; the remaining 01 01 'a' 01 is kept unread and printed as 1 1 97 1. The raw 16 case
  // shows that even an empty rest is accepted at this stage. In the server error case the byte
  // 0x20 (32) reads as kind 16, since the kind is a signed number in zigzag form.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x01, 0x00, 0x12, 0x01}, "1 response 18"},
      {{0x01, 0x00, 0x0D, 0x00, 0x01, 0x01, 'a', 0x01}, "1 raw 13: 1 1 97 1"},
      {{0x02, 0x00, 0x10, 0x00}, "2 raw 16:"},
      {{0x03, 0x00, 0x0E, 0x01, 0x00, 0x01, 'm'}, "3 response 14 not found: m"},
      {{0x04, 0x01, 0x20, 0x02, 'n', 'o'}, "4 server error 16 no"},
      {{0x01, 0x00, 0x12, 0x01, 0x00}, surplus},
      {{0x03, 0x00, 0x0E, 0x01, 0x00, 0x01, 'm', 0x00}, surplus},
      {{0x04, 0x01, 0x20, 0x02, 'n', 'o', 0x00}, surplus},
      {{}, end},
      {{0x01}, end},
      {{0x01, 0x00}, end},
      {{0x01, 0x00, 0x0D}, end},
      {{0x01, 0x00, 0x0E, 0x01, 0x00, 0x05, 'm'}, end},
      {{0x01, 0x02}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {{0x01, 0x00, 0x15}, "invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {{0x01, 0x00, 0x0F, 0x02}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  // A surplus byte is refused only where the payload is read in full. After a successful JSON
  // answer it could not be noticed, because the rest of the payload is taken as the JSON bytes.
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(client_reads(payload), expected) << "payload of " << payload.size() << " bytes";
  }
}

// Small numbers take one byte; larger ones take a marker and a fixed-width little-endian number.
// 300 is 0x012C, so it becomes FB 2C 01, and 70000 is 0x00011170, so it needs the four-byte form
// behind FC.
TEST(RpcProtocol, VarintWidths) {
  EXPECT_EQ(enc::to_compact(std::uint64_t{300}), (Bytes{0xFB, 0x2C, 0x01}));
  EXPECT_EQ(enc::to_compact(std::uint64_t{70000}), (Bytes{0xFC, 0x70, 0x11, 0x01, 0x00}));
  // A longer form than needed is still read.
  const Bytes long_id = {0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFB, 0x05, 0x00, 0x12};
  // The request id is sent as FB 05 00, three bytes for a 5 that fits in one. The reader accepts
  // it, so equal messages may differ in bytes and received bytes must not be compared to tell
  // messages apart.
  auto message = enc::from_compact<ClientMessage>(long_id);
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(std::get<RequestMessage>(message->value).id, 5u);
}

// The bytes read as 2 entries, key "a", an array of 2, true, key "b", 1. The null adds no byte at
// all, and "a" comes first because nlohmann's object sorts its keys. Without kind marks the bytes
// are ambiguous: 1 and -1 both become 01, the latter by zigzag. A reader therefore cannot rebuild
// the JSON value from them alone.
TEST(RpcProtocol, JsonValuesCarryNoKindMarks) {
  const nlohmann::json v = {{"b", 1}, {"a", nlohmann::json::array({true, nullptr})}};
  EXPECT_EQ(enc::to_compact(WireJson{v}), (Bytes{0x02, 0x01, 0x61, 0x02, 0x01, 0x01, 0x62, 0x01}));
  EXPECT_EQ(enc::to_compact(WireJson{nlohmann::json(-1)}), (Bytes{0x01}));
  EXPECT_EQ(enc::to_compact(WireJson{nlohmann::json(1.0)}).size(), 8u);
  // compact_size must agree with what to_compact really writes, including the null that takes no
  // room.
  EXPECT_EQ(enc::compact_size(WireJson{v}), 8u);
}

// After id 7 come body index 0, variant 0, 01 for failure and 02 for a store error, then the text
// behind its length. The text has 23 characters, so its length fits in one byte and the cast loses
// nothing; a text of 251 bytes or more would need a marker first.
TEST(RpcProtocol, ErrorOutcomeBytes) {
  const ResponseEnvelope answer{7, CorvaneRpcResponse::failure(0, RpcError::store("Braid already exists: x"))};
  const Bytes payload = enc::to_compact(answer);
  const std::string text = "Braid already exists: x";
  Bytes expected = {0x07, 0x00, 0x00, 0x01, 0x02, static_cast<std::uint8_t>(text.size())};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(RpcError::store("x").to_string(), "store error: x");
  EXPECT_EQ(RpcError::invalid_input("x").to_string(), "invalid input: x");
  EXPECT_EQ(RpcError::compression("x").to_string(), "compression error: x");
}

// The first byte tells success (0) from failure (1), the second is the error kind from 0 to 5, and
// the text follows. The kinds are positions on the wire, so reordering them would change the
// meaning of errors between peers. An empty text still writes its zero length, as the compression
// case shows.
TEST(RpcProtocol, OutcomesOfEveryErrorKindReadBack) {
  const std::pair<Outcome<bool>, Bytes> cases[] = {
      {Outcome<bool>(true), {0x00, 0x01}},
      {Outcome<bool>(tl::unexpect, RpcError::not_found("m")), {0x01, 0x00, 0x01, 'm'}},
      {Outcome<bool>(tl::unexpect, RpcError::invalid_input("m")), {0x01, 0x01, 0x01, 'm'}},
      {Outcome<bool>(tl::unexpect, RpcError::store("m")), {0x01, 0x02, 0x01, 'm'}},
      {Outcome<bool>(tl::unexpect, RpcError::query("m")), {0x01, 0x03, 0x01, 'm'}},
      {Outcome<bool>(tl::unexpect, RpcError::compression("")), {0x01, 0x04, 0x00}},
      {Outcome<bool>(tl::unexpect, RpcError::internal("m")), {0x01, 0x05, 0x01, 'm'}},
  };
  for (const auto& [outcome, bytes] : cases) {
    EXPECT_EQ(enc::to_compact(outcome), bytes);
    EXPECT_EQ(enc::compact_size(outcome), bytes.size());
    auto back = enc::from_compact<Outcome<bool>>(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, outcome);
  }
  const std::pair<Bytes, std::string> refused[] = {
      {{0x02}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {{0x01, 0x06, 0x00}, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {{0x01, 0x05}, "io error: unexpected end of file"},
  };
  for (const auto& [bytes, message] : refused) {
    EXPECT_EQ(enc::from_compact<Outcome<bool>>(bytes).error().message(), message);
  }
}

// Every request variant starts with its index, every response with the same.
TEST(RpcProtocol, VariantIndicesAndMethodNames) {
  // Request fields follow the index in order, without names: 08, then the text "h" behind its
  // length, then 300 as FB 2C 01.
  EXPECT_EQ(enc::to_compact(CorvaneRpcRequest{request::GetBraid{core::types::BraidId(std::string("a"))}}),
            (Bytes{0x01, 0x01, 'a'}));
  EXPECT_EQ(enc::to_compact(CorvaneRpcRequest{request::Status{}}), (Bytes{0x14}));
  EXPECT_EQ(enc::to_compact(CorvaneRpcRequest{request::TopContributors{core::types::ContentHash("h"), 300}}),
            (Bytes{0x08, 0x01, 'h', 0xFB, 0x2C, 0x01}));
  EXPECT_EQ(method_name(CorvaneRpcRequest{request::CreateBraid{}}), "CorvaneRpc.create_braid");
  EXPECT_EQ(method_name(CorvaneRpcRequest{request::GetBraidByHash{}}), "CorvaneRpc.get_braid_by_hash");
  EXPECT_EQ(method_name(CorvaneRpcRequest{request::Status{}}), "CorvaneRpc.status");
  // Variant 4 wraps its boolean in an outcome, so a successful false is 00 00 after the index.
  // Variant 19 on the next line has no outcome and writes just the one byte.
  EXPECT_EQ(enc::to_compact(CorvaneRpcResponse::make<4>(Outcome<bool>(false))), (Bytes{0x04, 0x00, 0x00}));
  EXPECT_EQ(enc::to_compact(CorvaneRpcResponse::make<19>(false)), (Bytes{0x13, 0x00}));
}

TEST(RpcProtocol, MalformedClientMessages) {
  Bytes good = enc::to_compact(ClientMessage{RequestMessage{{}, 1, liveness()}});
  ASSERT_TRUE(enc::from_compact<ClientMessage>(good));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Returns a damaged copy and leaves the good message alone, so each case differs from it in a
  // single byte.
  auto with = [&](std::size_t at, std::uint8_t b) {
    Bytes copy = good;
    copy[at] = b;
    return copy;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  // The positions are counted from the end of a liveness message, which closes with the sampling
  // decision, the id and the variant, one byte each. An id above 250 or a request with fields
  // would shift them.
  const std::size_t variant_at = good.size() - 1;
  const std::size_t sampling_at = good.size() - 3;
  const Case cases[] = {
      {"client message index 2", with(0, 0x02)},
      {"request variant 21", with(variant_at, 21)},
      {"sampling decision 2", with(sampling_at, 2)},
      {"trailing byte", trailing},
      {"truncated", truncated},
      {"varint marker 254", with(variant_at, 254)},
  };
  for (const auto& c : cases) EXPECT_FALSE(enc::from_compact<ClientMessage>(c.bytes)) << c.what;

  // A boolean byte of 2 and a presence byte of 2 inside a request.
  Bytes graph = enc::to_compact(ClientMessage{RequestMessage{
      {}, 1, CorvaneRpcRequest{request::ProvenanceGraph{core::entities::EntityReference::by_hash("b"), 3, true}}}});
  // The flag is the last field of this request, so its byte is the last one. Only 0 and 1 are
  // accepted as booleans.
  graph.back() = 2;
  EXPECT_FALSE(enc::from_compact<ClientMessage>(graph));
  Bytes agent = enc::to_compact(ClientMessage{RequestMessage{
      {}, 1, CorvaneRpcRequest{request::AgentContributions{core::agents::Did("d"), std::nullopt}}}});
  agent.back() = 2;
  EXPECT_FALSE(enc::from_compact<ClientMessage>(agent));
  // Invalid UTF-8 in a text.
  Bytes text = enc::to_compact(ClientMessage{RequestMessage{{}, 1, CorvaneRpcRequest{request::GetBraid{core::types::BraidId(std::string("ab"))}}}});
  text.back() = 0xFF;
  EXPECT_FALSE(enc::from_compact<ClientMessage>(text));
}

// A role-weight table is kept as a hash table; whatever order a peer lists
// its entries in, and however often a message is read and written again, the
// table is written in one order (role kind, then a custom role's text).
TEST(RpcProtocol, RoleWeightTablesWriteOneOrder) {
  using core::agents::AgentRole;
  // The weight depends only on whether a role is custom, so a role has the same weight in each
  // listing and the listings differ in nothing but order and length.
  auto entries = [](std::initializer_list<AgentRole> roles) {
    Bytes out;
    enc::compact::Writer w(out);
    w.varint(roles.size());
    for (const auto& role : roles) {
      enc::Codec<AgentRole>::encode(w, role);
      w.f64(role.is_custom() ? 0.7 : 0.25);
    }
    return out;
  };
  // Builds an attribution chain request (variant 6) by hand, so that the table reaches the reader
  // in the order given. The table is inserted between two uses of the writer, which works because
  // the writer appends to the same vector.
  auto chain_request = [](const Bytes& table) {
    Bytes out = {0x00, 0x0A, 0x00};
    out.insert(out.end(), 16, 0x00);
    out.insert(out.end(), {0x00, 0x00, 0x01, 0x06});
    enc::compact::Writer w(out);
    w.text("sha256:h");
    out.insert(out.end(), table.begin(), table.end());
    w.f64(0.5);
    w.varint(10);
    w.f64(0.001);
    return out;
  };
  const Bytes sorted = chain_request(
      entries({AgentRole::creator(), AgentRole::curator(), AgentRole::custom("a"), AgentRole::custom("b")}));
  const Bytes listings[] = {
      chain_request(entries({AgentRole::curator(), AgentRole::creator()})),
      chain_request(entries({AgentRole::custom("b"), AgentRole::curator(), AgentRole::custom("a"),
                             AgentRole::creator()})),
      sorted,
  };
  for (const auto& bytes : listings) {
    auto first = enc::from_compact<ClientMessage>(bytes);
    ASSERT_TRUE(first) << first.error().message();
    const Bytes once = enc::to_compact(*first);
    auto second = enc::from_compact<ClientMessage>(once);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(enc::to_compact(*second), once);
    // Equal size picks out the listings with all four roles, which must come out as the sorted
    // message. The shorter two-role listing is checked after the loop against its own sorted form.
    if (bytes.size() == sorted.size()) {
      EXPECT_EQ(once, sorted);
    }
  }
  EXPECT_EQ(enc::to_compact(*enc::from_compact<ClientMessage>(listings[0])),
            chain_request(entries({AgentRole::creator(), AgentRole::curator()})));
}

TEST(RpcProtocol, DeadlineCarriesNanosAndRefusesOverflow) {
  // Puts the given deadline bytes into an otherwise valid liveness request, so a refusal can only
  // come from the deadline.
  auto read = [](Bytes deadline) {
    Bytes message = {0x00};
    message.insert(message.end(), deadline.begin(), deadline.end());
    message.insert(message.end(), 16, 0x00);
    message.insert(message.end(), {0x00, 0x00, 0x01, 0x12});
    return enc::from_compact<ClientMessage>(message);
  };
  // 1 s and 1.5e9 ns read as 2.5 s.
  auto carried = read({0x01, 0xFC, 0x00, 0x2F, 0x68, 0x59});
  ASSERT_TRUE(carried) << carried.error().to_string();
  const auto& d = std::get<RequestMessage>(carried->value).context.deadline;
  EXPECT_EQ(d.seconds, 2u);
  EXPECT_EQ(d.nanos, 500'000'000u);
  // u64::MAX seconds and one more second of nanoseconds overflow.
  auto overflow = read({0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x00, 0xCA, 0x9A, 0x3B});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "overflow deserializing Duration");
  // The largest deadline saturates the clock instead of wrapping.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ((RelativeDeadline{UINT64_MAX, 999'999'999}.after(now)), std::chrono::steady_clock::time_point::max());
  EXPECT_GT((RelativeDeadline{1, 0}.after(now)), now);
}

// The length alone decides: one above the limit is refused as soon as four bytes are in, before
// room is made for the payload. A length equal to the limit only waits for more.
TEST(RpcProtocol, FrameLimitIsInclusive) {
  FrameBuffer exact;
  auto area = exact.prepare(4);
  write_frame_length(area.data(), kMaxFramePayload);
  exact.commit(4);
  EXPECT_EQ(exact.next(), FrameBuffer::State::NeedMore);

  FrameBuffer over;
  area = over.prepare(4);
  write_frame_length(area.data(), kMaxFramePayload + 1);
  over.commit(4);
  EXPECT_EQ(over.next(), FrameBuffer::State::TooLarge);

  // A payload of exactly the limit is a frame.
  area = exact.prepare(kMaxFramePayload);
  std::fill_n(area.data(), kMaxFramePayload, 0);
  exact.commit(kMaxFramePayload);
  ASSERT_EQ(exact.next(), FrameBuffer::State::Frame);
  EXPECT_EQ(exact.payload().size(), kMaxFramePayload);
}

}  // namespace
}  // namespace corvane::service::rpc
