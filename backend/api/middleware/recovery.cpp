/*
 * Catches what a wrapped handler throws, reports it on standard error and answers 500. The
 * exception is held as an exception_ptr, so that it can be examined after the catch block has
 * ended.
 */
#include "api/middleware/recovery.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace trelvo::middleware {
namespace {

std::string describe(const std::exception_ptr& failure) {
  try {
    // An exception_ptr gives no direct access to its exception; rethrowing lets the catch clauses
    // sort it by type.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // typeid looks through the reference to the type really thrown, not std::exception.
    return fmt::format("{}: {}", typeid(e).name(), e.what());
  } catch (...) {
    return "unknown exception";
  }
}

void report(const utils::Request& r, const std::exception_ptr& failure) {
  const std::string text = fmt::format("panic: {}\n  while serving {} {}\n", describe(failure), r.method, r.target);
  // One write, so that reports of concurrent requests do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

utils::Handler Recoverer(utils::Handler next) {
  return [next = std::move(next)](utils::ResponseWriter& w, utils::Request& r) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await next(w, r);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      report(r, failure);
      w.write_header(500);
    }
  };
}

}  // namespace trelvo::middleware
