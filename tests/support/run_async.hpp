#pragma once

#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

// Runs a coroutine of the service to its end and returns its result: how tests call
// handlers, services and clients. Every call runs on one I/O thread that lives as long as
// the test process, as a server's thread does: the client's pooled connections belong to
// it, and calls from several test threads at once interleave on it.
namespace trelvo::test {

class TestIoThread {
 public:
  static boost::asio::io_context& context() {
    static TestIoThread instance;
    return instance.io_;
  }
  ~TestIoThread() {
    guard_.reset();
    thread_.join();
  }

 private:
  TestIoThread() : thread_([this] { io_.run(); }) {}

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

template <typename T>
T run_async(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(TestIoThread::context(), std::move(work), boost::asio::use_future).get();
}

}  // namespace trelvo::test
