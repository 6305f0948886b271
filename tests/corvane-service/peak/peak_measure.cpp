#include "peak_measure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-service/net/memory_budget.hpp"
#include "counting_allocator.hpp"

namespace corvane::service::peak {

namespace {

// The listener whose answers end so.
Listener listener_of(Framing framing) {
  switch (framing) {
    case Framing::Http: return Listener::Http;
    case Framing::Line: return Listener::Line;
    case Framing::Frame: return Listener::Typed;
  }
  return Listener::Http;
}

}  // namespace

Measured measure_exchange(PeakService& service, RawConnection& connection, Framing framing, std::string_view request,
                          AnswerBuffer& answer) {
  net::MemoryBudget& budget = service.budget();
  Measured m;
  m.request_bytes = request.size();
  // From here to the reading of the peaks only the server allocates.
  service.reset_store_peak();
  const std::size_t store_before = service.store_kept();
  budget.reset_peak();
  reset_allocator_peak();
  const std::size_t before = allocator_held();
  m.answered = connection.send_all(request) && connection.read_answer(framing, answer);
  m.given_back = m.answered && settles_at(budget, 0);
  // The connection stays open for the next call.
  if (m.given_back) settle_allocations(service, listener_of(framing));
  const std::size_t peak = allocator_peak();
  const std::size_t after = allocator_held();
  m.drew = budget.peak();
  m.still_held = budget.in_use();
  const std::size_t store_peak = service.store_kept_peak();
  const std::size_t store_after = service.store_kept();
  m.answer_bytes = answer.answer().size();
  m.grew = peak - before;
  // What the persistent store came to keep beyond what it kept before, at
  // its most (the pages the engine buffered and cached), is the store's, as
  // it reports it, not the call's. The in-memory store keeps the braid a
  // write drew for (the write takes what the braid holds while it is
  // stored): counted once, as drawn.
  m.store_grew = service.kind() == StoreKind::Persistent ? store_peak - store_before : 0;
  m.held_after = static_cast<std::ptrdiff_t>(after - before);
  m.kept_after = static_cast<std::ptrdiff_t>(store_after - store_before);
  return m;
}

void expect_within_what_it_drew(const Measured& m) {
  ::testing::Test::RecordProperty("request_bytes", std::to_string(m.request_bytes));
  ::testing::Test::RecordProperty("answer_bytes", std::to_string(m.answer_bytes));
  ::testing::Test::RecordProperty("allocator_growth", std::to_string(m.grew));
  ::testing::Test::RecordProperty("budget_peak", std::to_string(m.drew));
  ::testing::Test::RecordProperty("store_growth", std::to_string(m.store_grew));
  ::testing::Test::RecordProperty("held_after", std::to_string(m.held_after));
  ::testing::Test::RecordProperty("kept_after", std::to_string(m.kept_after));
  ASSERT_TRUE(m.answered) << "no whole answer to a request of " << m.request_bytes << " bytes";
  ASSERT_TRUE(m.given_back) << "the budget still holds " << m.still_held << " bytes after the answer";
  EXPECT_LE(m.grew, m.store_grew + m.drew + net::kConnectionAllowance + kSlack) << fmt::format(
      "the call held {} bytes at its peak, while the engine's caches came to hold {} more and the call drew {} "
      "from the budget: {} bytes past them, its allowance and the slack, for a request of {} bytes and an "
      "answer of {}",
      m.grew, m.store_grew, m.drew,
      static_cast<std::ptrdiff_t>(m.grew - m.store_grew - m.drew - net::kConnectionAllowance - kSlack),
      m.request_bytes, m.answer_bytes);
  // Once the call is answered and its memory given back, the process holds
  // no more than before but what the store reports it came to keep.
  EXPECT_LE(m.held_after, m.kept_after + static_cast<std::ptrdiff_t>(kLeft)) << fmt::format(
      "the process holds {} bytes more than before the call, the store {} more: {} bytes held past the call "
      "beyond the {} a connection and the threads may keep",
      m.held_after, m.kept_after, m.held_after - m.kept_after, kLeft);
}

Call probe(Listener listener) {
  switch (listener) {
    case Listener::Http: return RestCall{"GET", "/live", {}};
    case Listener::Line: return JsonRpcCall{"health.liveness", "{}"};
    case Listener::Typed: return TypedCall{rpc::CorvaneRpcRequest{rpc::request::HealthLiveness{}}};
  }
  return RestCall{"GET", "/live", {}};
}

}  // namespace corvane::service::peak
