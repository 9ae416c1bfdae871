#pragma once

#include <chrono>

// Waits on the outside world (a peer's answer, a disk sync, a pause) announced to whatever
// runs the waiting thread: the HTTP server lends a waiting worker's place to another, so
// that a few workers serve every connection without one wait holding up the rest. A wait
// for a socket does better where the server runs the request on a fiber: the request is
// set aside and the worker goes on with other connections.
namespace trelvo::utils {

enum class Readiness { unsupported, ready, timed_out };

// Told when the thread it observes starts and stops waiting.
class WaitObserver {
 public:
  virtual void waiting_starts() = 0;
  virtual void waiting_ends() = 0;
  // Sets the calling request aside until `fd` is ready for the poll(2) `events`, or until
  // `timeout_ms` (-1: none) has passed, when it shuts `fd` down. `unsupported` when the
  // calling code does not run as such a request.
  virtual Readiness suspend_until_ready(int fd, short events, int timeout_ms) = 0;

 protected:
  ~WaitObserver() = default;
};

// Marks one wait of the calling thread; on a thread nobody observes it does nothing.
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WaitObserver* observer_;
};

// Like poll(2) on one descriptor: 1 once ready, 0 after `timeout_ms` (-1: none), minus the
// error number on failure. A request that the server can set aside waits that way, and a
// timeout shuts `fd` down (the caller gives up on it anyway); elsewhere the thread polls
// within a WaitScope. The caller may continue on another thread: code that calls this, or
// calls into code that does, keeps nothing of its thread across the call. errno is read in a
// frame that does not wait, and no thread identity, thread_local or lock taken before is
// used after, since the compiler may reuse such an address computed before the call.
int wait_ready(int fd, short events, int timeout_ms);

// Waits `duration`, set aside like a wait for a socket where the caller can be, so that a
// pause holds no thread; with the same care about continuing on another thread.
void pause_for(std::chrono::nanoseconds duration);

// Makes `observer` the observer of the calling thread while it lives.
class ObservedThread {
 public:
  explicit ObservedThread(WaitObserver& observer);
  ~ObservedThread();
  ObservedThread(const ObservedThread&) = delete;
  ObservedThread& operator=(const ObservedThread&) = delete;
};

}  // namespace trelvo::utils
