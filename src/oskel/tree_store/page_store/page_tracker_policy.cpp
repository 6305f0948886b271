/*
 * Keeps the set of live pages while tracking, and asserts that a closed tracker is not used again.
 * A double insert or the removal of an unrecorded page also fails, but only in Tracking; under
 * Ignore both calls do nothing.
 */
#include "oskel/tree_store/page_store/page_tracker_policy.hpp"

#include "oskel/invariant.hpp"

namespace oskel::tree_store::page_store {

void PageTrackerPolicy::insert(PageNumber page) {
  OSKEL_ASSERT_MSG(state_ != State::Closed, "Page tracker is closed");
  if (state_ == State::Tracking) {
    OSKEL_ASSERT_MSG(pages_.insert(page).second, "assertion failed: x.insert(page)");
  }
}

void PageTrackerPolicy::remove(PageNumber page) {
  OSKEL_ASSERT_MSG(state_ != State::Closed, "Page tracker is closed");
  if (state_ == State::Tracking) {
    OSKEL_ASSERT_MSG(pages_.erase(page) == 1, "assertion failed: x.remove(&page)");
  }
}

std::unordered_set<PageNumber> PageTrackerPolicy::close() {
  OSKEL_ASSERT_MSG(state_ != State::Closed, "Page tracker is closed");
  state_ = State::Closed;
  return std::exchange(pages_, {});
}

}  // namespace oskel::tree_store::page_store
