#pragma once

// Spans for coroutine tasks on Asio. Include only where Asio is already
// included.
//
// A task spawned on a task executor has a span stack of its own, made the
// thread's current stack around every handler the executor runs, that is
// whenever the task runs, and put back when it suspends. A span entered in
// such a task (trace::Entered, or in_span below) stays entered across its
// co_awaits, and records written by other tasks on the same thread in the
// meantime do not carry it.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-core/trace/span_stack.hpp"

namespace corvane::core::trace {

// Wraps an executor; every function it runs runs with the task's stack
// current.
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, std::shared_ptr<SpanStack> stack) noexcept
      : inner_(std::move(inner)), stack_(std::move(stack)) {}

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
          -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), stack_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> TaskExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), stack_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Bound<std::decay_t<F>>{stack_, std::forward<F>(f)});
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.stack_ == b.stack_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::shared_ptr<SpanStack>& stack() const noexcept { return stack_; }

 private:
  template <class F>
  struct Bound {
    std::shared_ptr<SpanStack> stack;  // outlives `f`, which may own the task
    F f;
    void operator()() {
      const StackScope scope(stack);
      f();
    }
  };

  Inner inner_;
  std::shared_ptr<SpanStack> stack_;
};

// An executor for co_spawn whose task starts with no span entered: a task
// that outlives its spawner (a connection, say) is not part of its spans.
template <class Executor>
[[nodiscard]] TaskExecutor<Executor> task_executor(Executor inner) {
  return {std::move(inner), SpanStack::task()};
}

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> body) {
  co_return co_await std::move(body);
}
}  // namespace detail

// Awaits `body` with `span` entered in the awaiting task (nothing more for
// an empty span). Called from a coroutine that is not on a task executor,
// it runs `body` as a child task of its own that starts with the awaiting
// code's spans, so the span never stays on a thread's own stack across a
// suspension.
template <class T>
boost::asio::awaitable<T> in_span(Span span, boost::asio::awaitable<T> body) {
  if (!span) co_return co_await std::move(body);
  if (SpanStack::current().is_task()) {
    const Entered entered(span);
    co_return co_await std::move(body);
  }
  auto stack = SpanStack::task(SpanStack::current());
  stack->push(std::move(span));
  auto executor = co_await boost::asio::this_coro::executor;
  TaskExecutor<boost::asio::any_io_executor> child_executor(executor, std::move(stack));
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // The child's completion may resume this coroutine inline, inside the
  // child's last handler and so with the child's stack current: post once
  // to be back on the thread's own stack before anything else runs here.
  if constexpr (std::is_void_v<T>) {
    auto child = boost::asio::co_spawn(std::move(child_executor), std::move(body), kTuple);
    auto [error] = co_await std::move(child);
    auto leave = boost::asio::post(executor, boost::asio::use_awaitable);
    co_await std::move(leave);
    if (error) std::rethrow_exception(error);
  } else {
    // co_spawn needs a default value for its result; an optional has one.
    auto child = boost::asio::co_spawn(std::move(child_executor), detail::optional_of(std::move(body)), kTuple);
    auto [error, result] = co_await std::move(child);
    auto leave = boost::asio::post(executor, boost::asio::use_awaitable);
    co_await std::move(leave);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace corvane::core::trace
