#pragma once

// Waits on the outside world (a peer's answer, a disk sync, a pause) announced to whatever
// runs the waiting thread: the HTTP server lends a waiting worker's place to another, so
// that a few workers serve every connection without one wait holding up the rest.
namespace trelvo::utils {

// Told when the thread it observes starts and stops waiting.
class WaitObserver {
 public:
  virtual void waiting_starts() = 0;
  virtual void waiting_ends() = 0;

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

// Makes `observer` the observer of the calling thread while it lives.
class ObservedThread {
 public:
  explicit ObservedThread(WaitObserver& observer);
  ~ObservedThread();
  ObservedThread(const ObservedThread&) = delete;
  ObservedThread& operator=(const ObservedThread&) = delete;
};

}  // namespace trelvo::utils
