#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-core/memory/allowance.hpp"
#include "corvane-service/net/connection_memory.hpp"

namespace corvane::service::net {

// What every front end answers in place of an answer refused memory: the
// JSON-RPC error message, the REST error body's message, the typed RPC
// error's text.
inline constexpr std::string_view kBusyText = "server busy, retry later";
// The seconds a REST answer "busy" asks the client to wait (Retry-After).
inline constexpr int kBusyRetryAfterSeconds = 1;

// What every front end answers in place of an answer whose work would
// take past the whole budget (`limit`), `needed` bytes of it at least: no
// wait and no retry could serve it, so it is never "busy".
[[nodiscard]] std::string past_budget_text(std::size_t needed, std::size_t limit);
// The longest such text: two figures of at most 20 digits.
inline constexpr std::size_t kPastBudgetTextMax = 77 + 2 * 20;

// The allowance of one answer being built on a connection (one request, or
// one element of a batch): what its builders take is held by the
// connection while the answer lives, and given back when the answer is
// dropped, unless kept for writing. Thread-safe as Allowance is.
//
// Builders take in small steps (a node of a graph, a share of a chain):
// once an answer holds a step (kStep), it draws on its connection a step
// ahead and serves small takes from what it drew, so that a walk does not
// take the budget's lock at every node. What it drew ahead is held, never
// more than two steps beyond what is reserved, and goes back with the
// answer.
//
// Work that changes something (a write) keeps room for its answer before
// it changes anything, so that the answer of a change that was made is
// never refused: reserve() draws what later takes will need now, and
// hold_text() asks the front end that writes the answer to hold its text
// (within the front end's line or frame limit).
class AnswerMemory final : public core::memory::Allowance {
 public:
  static constexpr std::size_t kStep = 32 * 1024;

  // What the front end said of an answer's text it was asked to hold.
  enum class TextRoom {
    Held,      // its room is held: writing it cannot be refused
    Busy,      // the budget has no room for it now
    TooLarge,  // it would pass the front end's limit for one answer
  };
  // How the front end holds `bytes` of a result's text, the envelope it
  // writes around it added.
  using TextPlan = std::function<TextRoom(std::size_t bytes)>;

  // Made with std::make_shared, so that work on a pool can keep it alive
  // (core::memory::AllowanceHandle).
  explicit AnswerMemory(std::shared_ptr<ConnectionMemory> connection) noexcept : connection_(std::move(connection)) {}
  ~AnswerMemory() override { connection_->shrink(taken_ + ahead_); }

  // What the answer holds now (without what it drew ahead).
  [[nodiscard]] std::size_t taken() const;
  // Makes what the answer holds `bytes`: gives back what it took past
  // them, or takes the difference (false, with nothing changed, when
  // refused). For a result measured once built, in place of what its
  // builders took on the way.
  [[nodiscard]] bool settle(std::size_t bytes);
  // Leaves what the answer holds with the connection, whose task gives it
  // back once what it paid for is written; what it drew ahead goes back.
  void keep();

  // Draws on the connection now so that `bytes` more than the answer holds
  // can be taken later without touching the budget: false, with nothing
  // drawn, when the budget has no room. What the answer holds and draws
  // ahead stays at least that much (what is given back within it stays
  // drawn) until the answer is dropped or kept.
  [[nodiscard]] bool reserve(std::size_t bytes);
  // What is reserved and not yet taken.
  [[nodiscard]] std::size_t reserved() const;

  // The front end's way of holding the text of this answer, set before the
  // work runs (front ends that keep no such plan leave it unset), and what
  // it says of an answer past its limit.
  void plan_text(TextPlan plan, std::string too_large);
  [[nodiscard]] std::string too_large_text() const;
  // The plan set, for work that writes more around the result it holds (a
  // wrapper answering another method's result) and plans for both.
  [[nodiscard]] TextPlan text_plan() const;
  // Holds the text of a result of `bytes` as the front end writes it: by
  // its plan, or, without one, reserved on this answer (no limit).
  [[nodiscard]] TextRoom hold_text(std::size_t bytes);

  // The text to answer in place of "busy" (kBusyText) when a take,
  // reservation or text this answer was refused would have taken its
  // connection past the whole budget (past_budget_text); none when every
  // refusal was one a retry could pass.
  [[nodiscard]] std::optional<std::string> past_budget() const;

 protected:
  bool try_take(std::size_t bytes) override;
  void return_bytes(std::size_t bytes) override;

 private:
  // Notes a refusal of `bytes` more than the connection holds, when no
  // budget could have granted them.
  void note_refused(std::size_t bytes);

  const std::shared_ptr<ConnectionMemory> connection_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::size_t taken_ = 0;     // held by what the answer's builders made
  std::size_t ahead_ = 0;     // drawn on the connection, not yet taken
  std::size_t floor_ = 0;     // taken_ + ahead_ is kept at least this (reserve())
  TextPlan plan_;
  std::string too_large_;
  std::size_t past_budget_ = 0;  // the most a refusal past the budget would have drawn
};

}  // namespace corvane::service::net
