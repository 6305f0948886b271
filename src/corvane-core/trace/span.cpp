/*
 * Keeps a span's data behind a shared pointer, so a field recorded through one handle shows in its
 * copies. Opening a span asks the default logger whether the level is on and gives an empty handle
 * if not, which the other methods check for first. Once a span is open only its fields change, and
 * they are guarded by its mutex.
 */
#include "corvane-core/trace/span.hpp"

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

#include "corvane-core/trace/level_map.hpp"

namespace corvane::core::trace {

struct Span::Data {
  std::uint64_t id = 0;
  std::string name;
  std::string target;
  Level level = Level::info;
  mutable std::mutex mutex;
  std::vector<Field> fields;  // guarded by mutex
};

namespace {
std::atomic<std::uint64_t> next_span_id{1};
}  // namespace

std::optional<std::string> SpanSnapshot::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

bool enabled(Level level) noexcept {
  auto* logger = spdlog::default_logger_raw();
  return logger != nullptr && logger->should_log(to_spdlog(level));
}

Span Span::open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  Span span;
  if (!enabled(level)) return span;
  span.data_ = std::make_shared<Data>();
  // Counting starts at 1, leaving 0 for empty handles. Relaxed order is enough, as the ids need
  // only be distinct.
  span.data_->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  span.data_->name = name;
  span.data_->target = target;
  span.data_->level = level;
  span.data_->fields = std::move(fields);
  return span;
}

void Span::record(std::string_view field, std::string value) const {
  if (!data_) return;
  const std::lock_guard lock(data_->mutex);
  // Of two fields with the same name the first is updated, which is also the one
  // SpanSnapshot::field finds.
  for (auto& f : data_->fields) {
    if (f.name == field) {
      f.value = std::move(value);
      return;
    }
  }
  data_->fields.push_back(Field{std::string(field), std::move(value)});
}

std::uint64_t Span::id() const noexcept { return data_ ? data_->id : 0; }

SpanSnapshot Span::snapshot() const {
  if (!data_) return {};
  SpanSnapshot out{data_->id, data_->name, data_->target, data_->level, {}};
  const std::lock_guard lock(data_->mutex);
  out.fields = data_->fields;
  return out;
}

void Span::append_text(std::string& out) const {
  if (!data_) return;
  out.append(data_->name);
  const std::lock_guard lock(data_->mutex);
  bool first = true;
  for (const auto& f : data_->fields) {
    // With a unset and b set to 2, the text is name{b=2}: skipping a leaves first true, so b still
    // opens the brace.
    if (!f.value) continue;
    out.append(first ? "{" : " ").append(f.name).append("=").append(*f.value);
    first = false;
  }
  if (!first) out.push_back('}');
}

}  // namespace corvane::core::trace
