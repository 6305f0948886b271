/*
 * Checks spans through the log records written while they are entered. Capture collects the
 * records, Span::open makes a span, and an Entered guard puts it on the chain until the guard
 * ends. An open span that is not entered leaves no trace in a record. The last test swaps spdlog's
 * default logger instead, to compare the formatted text.
 */
#include "corvane-core/trace/span.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "corvane-core/trace/capture.hpp"
#include "corvane-core/trace/log_format.hpp"
#include "corvane-core/trace/span_stack.hpp"

namespace corvane::core::trace {
namespace {

TEST(Span, IsOnlyMadeWhenItsLevelIsEnabled) {
  const Capture capture(Level::info);
  const auto debug = Span::open(Level::debug, "t", "hidden", {{"a", "1"}});
  EXPECT_FALSE(debug);
  debug.record("a", "2");  // no effect, no crash
  {
    const Entered entered(debug);
    spdlog::info("inside a disabled span");
  }
  const auto info = Span::open(Level::info, "t", "shown");
  EXPECT_TRUE(info);
  EXPECT_NE(info.id(), 0u);
  const auto records = capture.records();
  // The single record is the one logged under the empty guard: opening a span writes no record
  // itself, and a disabled span adds nothing to the chain.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].spans.empty());
}

TEST(Span, RecordsCarryTheEnteredSpansWithTheirFieldsOutermostFirst) {
  const Capture capture;
  const auto outer = Span::open(Level::info, "corvane_service::rpc", "RPC",
                                {{"rpc.trace_id", "00"}, {"otel.kind", "server"}, {"otel.name", std::nullopt}});
  const auto inner = Span::open(Level::info, "corvane_service::server", "get_braid", {{"id", "\"urn:braid:1\""}});
  spdlog::info("before");
  {
    const Entered a(outer);
    spdlog::info("outer only");
    outer.record("otel.name", "CorvaneRpc.get_braid");  // recorded after entering: later records show it
    // This field was not named when the span was opened; recording it adds it.
    outer.record("extra", "x");
    {
      const Entered b(inner);
      spdlog::warn("both");
    }
    spdlog::info("outer again");
  }
  spdlog::info("after");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].chain(), "");
  EXPECT_EQ(records[1].chain(), "RPC");
  // The record was taken before the value was set and must keep the fields as they were then,
  // although the same span gets a value later.
  EXPECT_EQ(records[1].spans[0].field("otel.name"), std::nullopt);
  EXPECT_EQ(records[2].chain(), "RPC:get_braid");
  EXPECT_EQ(records[2].level, Level::warn);
  EXPECT_EQ(records[2].message, "both");
  // Stops the test on null, because the lines below dereference the result of the lookup.
  ASSERT_NE(records[2].span("RPC"), nullptr);
  EXPECT_EQ(records[2].span("RPC")->field("otel.name"), "CorvaneRpc.get_braid");
  EXPECT_EQ(records[2].span("RPC")->field("extra"), "x");
  EXPECT_EQ(records[2].span("get_braid")->target, "corvane_service::server");
  EXPECT_EQ(records[2].span("get_braid")->field("id"), "\"urn:braid:1\"");
  EXPECT_EQ(records[3].chain(), "RPC");
  EXPECT_EQ(records[4].chain(), "");
}

// A guard that ends out of order (two guards moved between scopes by the
// code around them) leaves only its own span.
TEST(Span, LeavingOutOfOrderRemovesOnlyThatSpan) {
  const Capture capture;
  const auto a = Span::open(Level::info, "t", "a");
  const auto b = Span::open(Level::info, "t", "b");
  // Held by pointer so it can end before the guard made after it, which plain block scope does not
  // allow.
  auto first = std::make_unique<Entered>(a);
  const Entered second(b);
  first.reset();
  spdlog::info("x");
  // Simply popping the innermost entry would have removed b and left "a" here.
  EXPECT_EQ(capture.records().at(0).chain(), "b");
}

TEST(SpanFormatter, WritesTheChainBeforeTheMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // In the expected text, %& gives the chain followed by ": ", and nothing at all when no span is
  // entered.
  sink->set_formatter(span_formatter("%l %&%v"));
  auto logger = std::make_shared<spdlog::logger>("format-test", sink);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  {
    const auto rpc = Span::open(Level::info, "t", "RPC", {{"otel.kind", "server"}, {"otel.name", std::nullopt}});
    const auto op = Span::open(Level::info, "t", "handle_jsonrpc");
    spdlog::info("none");
    const Entered a(rpc);
    spdlog::info("empty field hidden");
    rpc.record("otel.name", "CorvaneRpc.create_braid");
    const Entered b(op);
    spdlog::info("message");
  }
  // The sink refers to the local stream, so the previous logger must be back before this test
  // returns; otherwise later log calls would write to a destroyed object.
  spdlog::set_default_logger(previous);
  // A field without a value is left out, a span without fields gets no braces, and spans are
  // joined by a colon.
  EXPECT_EQ(out.str(),
            "info none\n"
            "info RPC{otel.kind=server}: empty field hidden\n"
            "info RPC{otel.kind=server otel.name=CorvaneRpc.create_braid}:handle_jsonrpc: message\n");
}

}  // namespace
}  // namespace corvane::core::trace
