#pragma once

namespace oskel::db {

//! What the repair callback is told, and how it stops a repair: the fraction
//! done when it is called, and a flag the callback sets to abort.
class RepairSession {
 public:
  explicit RepairSession(double progress) : progress_(progress) {}

  [[nodiscard]] double progress() const { return progress_; }
  [[nodiscard]] bool aborted() const { return aborted_; }
  //! Asks the repair to stop; the open then fails with RepairAborted.
  void abort() { aborted_ = true; }

 private:
  double progress_;
  bool aborted_ = false;
};

}  // namespace oskel::db
