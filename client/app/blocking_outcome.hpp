// Blocking work whose failure a command answers in its own way (an error
// code of its own, a null, a list of nulls) instead of the dispatcher's
// `internal`: the one place where the exception of a blocking call becomes
// a value, and the line the log gets for it.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/runtime.hpp"
#include "core/exception_text.hpp"
#include "core/result.hpp"

namespace orvanta::client {

// Runs `fn` on `rt`'s blocking pool. An exception it throws (or a failure of
// the pool) is logged as a warning naming `command` and answered as its text.
template <class F>
auto blocking_outcome(TaskRuntime& rt, std::string command, F fn)
    -> Task<Result<std::invoke_result_t<F>, std::string>> {
  using R = std::invoke_result_t<F>;
  std::optional<R> value;
  std::optional<std::string> failure;
  try {
    auto task = run_blocking(rt, std::move(fn));
    value.emplace(co_await std::move(task));
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  if (failure) {
    log_warn(log_target::kBlocking, command + ": " + *failure);
    co_return unexpected(std::move(*failure));
  }
  co_return std::move(*value);
}

}  // namespace orvanta::client
