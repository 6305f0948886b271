/*
 * Keeps the byte account of one answer on its connection. Takes are served from bytes drawn ahead,
 * and the connection is asked only for what these lack; returned bytes join that same stock before
 * any leave it. Refusals are noted on the way, so that past_budget can tell one no retry could
 * pass from a busy moment. mu_ stays held during calls into the connection, whose own lock
 * therefore comes second.
 */
#include "corvane-service/net/answer_memory.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::service::net {

std::string past_budget_text(std::size_t needed, std::size_t limit) {
  return fmt::format("serving it needs at least {} bytes of memory, more than the server's budget of {}", needed,
                     limit);
}

std::size_t AnswerMemory::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

bool AnswerMemory::try_take(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > ahead_) {
    // Once the answer is large, a step ahead when the budget has it; else
    // just what is asked (a small answer draws no more than it holds).
    const std::size_t shortfall = bytes - ahead_;
    // With 40 KiB taken, 1 KiB ahead and 3 KiB asked, 34 KiB are drawn and 32 KiB stay ahead. If
    // that is refused, the bare shortfall is still tried.
    if (taken_ >= kStep && connection_->try_grow(shortfall + kStep)) {
      ahead_ += shortfall + kStep;
    } else if (connection_->try_grow(shortfall)) {
      ahead_ += shortfall;
    } else {
      note_refused(shortfall);
      return false;
    }
  }
  ahead_ -= bytes;
  taken_ += bytes;
  return true;
}

void AnswerMemory::return_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  const std::size_t back = std::min(bytes, taken_);
  taken_ -= back;
  ahead_ += back;
  // What is drawn ahead stays within two steps beyond what is reserved.
  const std::size_t kept = floor_ > taken_ ? floor_ - taken_ : 0;
  // From an empty stock with nothing reserved, 100 KiB returned sends 68 KiB back and keeps 32
  // KiB.
  if (ahead_ > kept + 2 * kStep) {
    connection_->shrink(ahead_ - kept - kStep);
    ahead_ = kept + kStep;
  }
}

void AnswerMemory::keep() {
  std::lock_guard lock(mu_);
  connection_->shrink(ahead_);
  ahead_ = 0;
  floor_ = 0;
  // Zeroed without shrinking the connection, so the destructor does not give these bytes back a
  // second time.
  taken_ = 0;
}

bool AnswerMemory::reserve(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > ahead_) {
    if (!connection_->try_grow(bytes - ahead_)) {
      note_refused(bytes - ahead_);
      return false;
    }
    ahead_ = bytes;
  }
  // With 10 bytes taken, reserving 50 sets the floor at 60; taking 20 of them leaves 30 reserved.
  floor_ = std::max(floor_, taken_ + bytes);
  return true;
}

std::size_t AnswerMemory::reserved() const {
  std::lock_guard lock(mu_);
  return floor_ > taken_ ? std::min(ahead_, floor_ - taken_) : 0;
}

void AnswerMemory::plan_text(TextPlan plan, std::string too_large) {
  std::lock_guard lock(mu_);
  plan_ = std::move(plan);
  too_large_ = std::move(too_large);
}

std::string AnswerMemory::too_large_text() const {
  std::lock_guard lock(mu_);
  return too_large_;
}

AnswerMemory::TextPlan AnswerMemory::text_plan() const {
  std::lock_guard lock(mu_);
  return plan_;
}

AnswerMemory::TextRoom AnswerMemory::hold_text(std::size_t bytes) {
  TextPlan plan;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the plan runs without mu_: one that reserves on this answer locks it
    // again.
    plan = plan_;
  }
  if (!plan) return reserve(bytes) ? TextRoom::Held : TextRoom::Busy;
  const TextRoom room = plan(bytes);
  if (room == TextRoom::Busy) {
    std::lock_guard lock(mu_);
    note_refused(bytes);
  }
  return room;
}

// REQUIRES: mu_ is held.
void AnswerMemory::note_refused(std::size_t bytes) {
  const std::size_t drawn = connection_->drawn_with(bytes);
  if (drawn > connection_->budget().limit()) past_budget_ = std::max(past_budget_, drawn);
}

std::optional<std::string> AnswerMemory::past_budget() const {
  std::lock_guard lock(mu_);
  if (past_budget_ == 0) return std::nullopt;
  return past_budget_text(past_budget_, connection_->budget().limit());
}

bool AnswerMemory::settle(std::size_t bytes) {
  const std::size_t held = taken();
  if (bytes < held) {
    give_back(held - bytes);
    return true;
  }
  return take(bytes - held);
}

}  // namespace corvane::service::net
