#pragma once

// One exchange measured as the allocator-peak tests measure it: what the
// process came to hold past what the budget counted.

#include <cstddef>
#include <string>
#include <string_view>

#include "peak_service.hpp"
#include "raw_connection.hpp"
#include "wire.hpp"

namespace corvane::service::peak {

// What a call may hold past what it drew and its connection's allowance:
// what a connection holds outside the budget besides its allowance (at most
// 64 KiB more: an HTTP connection's read buffer and parsed head), the frames
// of the call's coroutines and pool jobs, per-thread caches (Asio's recycled
// handler memory, a log line's formatting buffer) and a store transaction's
// bookkeeping. Calls that take no input stay within a tenth of it past the
// allowance. The calls measured take inputs of 1 MiB or more, or read
// braids of as much, and hold several MiB of what is parsed or decoded
// from them: a path that holds a copy, a parsed or decoded form or a read
// braid without drawing stands out well past it.
inline constexpr std::size_t kSlack = 128 * 1024;

// What the process may hold once a call is answered beyond what it held
// before and what the store came to keep: what a connection keeps between
// requests outside the budget (at most its allowance) and per-thread caches
// (Asio's recycled handler memory, the engine's one spare page per thread).
// A call that leaves anything larger behind, outside the budget and the
// store, leaks it.
inline constexpr std::size_t kLeft = net::kConnectionAllowance + 32 * 1024;

// What one exchange came to.
struct Measured {
  bool answered = false;    // its whole answer was read
  bool given_back = false;  // then the budget came back to nothing held
  std::size_t still_held = 0;  // what the budget held at the end
  std::size_t request_bytes = 0;
  std::size_t answer_bytes = 0;
  std::size_t grew = 0;        // the most the process held past what it held before
  std::size_t drew = 0;        // the most the budget counted at once
  std::size_t store_grew = 0;  // the most the persistent store's caches came to hold past before
  std::ptrdiff_t held_after = 0;  // what the process holds after, past before
  std::ptrdiff_t kept_after = 0;  // what the store keeps after, past before
};

// Sends `request` over `connection` (warmed up, with the budget at rest)
// and reads its whole answer into `answer`, counting meanwhile.
[[nodiscard]] Measured measure_exchange(PeakService& service, RawConnection& connection, Framing framing,
                                        std::string_view request, AnswerBuffer& answer);

// The expectations every measured call meets: answered, its memory given
// back, at its peak no more than it drew, its connection's allowance, the
// slack and what the persistent store came to keep; afterwards no more than
// before but what the store keeps.
void expect_within_what_it_drew(const Measured& m);

// A small call each listener answers, made on a fresh connection first so
// that what setting up a connection allocates is not counted as the call's.
[[nodiscard]] Call probe(Listener listener);

}  // namespace corvane::service::peak
