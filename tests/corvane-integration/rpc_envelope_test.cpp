/*
 * Pins the byte form of the messages peers exchange, by comparing encoded messages with hex text
 * and feeding hex text to the decoders. A client message opens with its kind, 00 for a request or
 * 01 for a cancel; a server message opens with an id, and the kind of answer follows. A small
 * integer takes one byte, a larger one a marker byte and then its own bytes, least significant
 * first. Broken input is checked by the exact error text.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-integration/rpc/envelope.hpp"

namespace corvane::integration::rpc {
namespace {

using namespace std::chrono_literals;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Each pair takes three characters with its space; i + 1 < size also admits the last pair, which
  // has no space after it, and yields no bytes for empty text.
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Trace id 01 00 … 00 EE (least significant byte first).
constexpr std::string_view kTraceHex = "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EE";
constexpr std::string_view kZeroTraceHex = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TraceContext trace(std::uint64_t span, bool sampled) {
  TraceContext t;
  // Only the two ends are set, to different values, so a reversed byte order would show in the
  // hex.
  t.trace_id.front() = 0x01;
  t.trace_id.back() = 0xEE;
  t.span_id = span;
  t.sampled = sampled;
  return t;
}

TEST(PeerEnvelope, EveryMessageKindHasItsBytes) {
  const std::vector<std::uint8_t> payload = {0xAA, 0xBB};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  // The first case in order: kind 00, 2 seconds, 5 nanoseconds, the trace id, span 300 (0x012C) as
  // FB 2C 01, 00 for sampled, the header's 7, then the payload with no length before it. A
  // deadline already past is written as zero seconds and zero nanoseconds. The text of a failure
  // does carry its length, 04 for "gone".
  const Case cases[] = {
      {"request", encode_request(RequestHeader{2s + 5ns, trace(300, true), 7}, payload),
       fmt::format("00 02 05 {} FB 2C 01 00 07 AA BB", kTraceHex)},
      {"request, nanoseconds in four bytes", encode_request(RequestHeader{999'999'999ns, trace(1, false), 0}, {}),
       fmt::format("00 00 FC FF C9 9A 3B {} 01 01 00", kTraceHex)},
      {"request past its deadline", encode_request(RequestHeader{-1s, TraceContext{}, 1}, payload),
       fmt::format("00 00 00 {} 00 01 01 AA BB", kZeroTraceHex)},
      {"cancel", encode_cancel(CancelEnvelope{trace(9, false), 300}), fmt::format("01 {} 09 01 FB 2C 01", kTraceHex)},
      {"answer", encode_answer(300, payload), "FB 2C 01 00 AA BB"},
      {"failure", encode_failure(2, TransportFailure{16, "gone"}), "02 01 10 04 67 6F 6E 65"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.what;
}

TEST(PeerEnvelope, MessagesReadBackAndTheDeadlineIsCapped) {
  const std::vector<std::uint8_t> payload = {0xAA, 0xBB};
  const RequestHeader header{2s + 5ns, trace(300, true), 7};
  auto request = decode_client_envelope(encode_request(header, payload));
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(std::get<RequestEnvelope>(*request), (RequestEnvelope{header, payload}));

  const CancelEnvelope cancel{trace(9, false), 300};
  auto cancelled = decode_client_envelope(encode_cancel(cancel));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(std::get<CancelEnvelope>(*cancelled), cancel);

  auto answer = decode_server_envelope(encode_answer(300, payload));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (ServerEnvelope{300, payload}));
  auto failure = decode_server_envelope(encode_failure(2, TransportFailure{16, "gone"}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (ServerEnvelope{2, TransportFailure{16, "gone"}}));

  // The largest seconds a signed 64-bit nanosecond count holds, less one.
  auto far = decode_client_envelope(
      unhex(fmt::format("00 FD FF FF FF FF FF FF FF FF 00 {} 00 00 00", kZeroTraceHex)));
  ASSERT_TRUE(far) << far.error().to_string();
  // 2^63 - 1 nanoseconds is 9,223,372,036 whole seconds and a fraction. The message asks for 2^64
  // - 1 seconds and is cut to one below that, not refused.
  EXPECT_EQ(std::get<RequestEnvelope>(*far).header.deadline, 9'223'372'035s);
}

TEST(PeerEnvelope, BrokenMessagesAreRefusedWithTheReadersText) {
  const std::string end = "io error: unexpected end of file";
  const std::string left = "Slice had bytes remaining after deserialization";
  struct Case {
    const char* what;
    bool from_client;
    std::string bytes;
    std::string message;
  };
  // Leftover bytes are refused after a cancel or a failure, whereas what follows a request header
  // or the kind byte of an answer is payload. In the u32 case the marker FD introduces eight bytes
  // holding 2^32, one above the largest u32.
  const Case cases[] = {
      {"nothing", true, "", end},
      {"no third message kind", true, "02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"sampling byte 2", true, fmt::format("00 00 00 {} 00 02 00", kZeroTraceHex), "invalid sampling decision"},
      {"request cut in its trace", true, "00 00 00 00 00", end},
      {"nanoseconds beyond u32", true, "00 00 FD 00 00 00 00 01 00 00 00",
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"cancel with a byte left", true, fmt::format("01 {} 00 00 05 00", kZeroTraceHex), left},
      {"cancel without its id", true, fmt::format("01 {} 00 00", kZeroTraceHex), end},
      {"answer without its kind", false, "05", end},
      {"no third answer kind", false, "05 02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"failure cut short", false, "05 01 10 04 67", end},
      {"failure with a byte left", false, "05 01 10 00 00", left},
  };
  for (const auto& c : cases) {
    const auto bytes = unhex(c.bytes);
    const std::string message = c.from_client ? decode_client_envelope(bytes).error().message()
                                              : decode_server_envelope(bytes).error().message();
    EXPECT_EQ(message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace corvane::integration::rpc
