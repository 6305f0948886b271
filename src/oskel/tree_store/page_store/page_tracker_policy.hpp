#pragma once

#include <unordered_set>

#include "oskel/tree_store/page_store/page_number.hpp"

namespace oskel::tree_store::page_store {

//! The optional record of the pages one owner allocates: `Ignore` records
//! nothing, `Tracking` holds every page allocated and not yet freed, `Closed`
//! is final and any further use is a bug. Used under its owner's mutex.
class PageTrackerPolicy {
 public:
  enum class State : std::uint8_t { Ignore, Tracking, Closed };

  static PageTrackerPolicy ignore() { return PageTrackerPolicy(State::Ignore); }
  static PageTrackerPolicy new_tracking() { return PageTrackerPolicy(State::Tracking); }

  void insert(PageNumber page);
  void remove(PageNumber page);
  //! Hands out the recorded pages (none for `Ignore`) and closes the policy.
  std::unordered_set<PageNumber> close();

  [[nodiscard]] State state() const { return state_; }
  //! False only for a tracking policy holding pages.
  [[nodiscard]] bool is_empty() const { return state_ != State::Tracking || pages_.empty(); }

 private:
  explicit PageTrackerPolicy(State state) : state_(state) {}

  State state_;
  std::unordered_set<PageNumber> pages_;
};

}  // namespace oskel::tree_store::page_store
