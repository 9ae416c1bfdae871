#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

// The trelvo executable as users run it: a child process on a loopback port with a store
// and a home of its own. The test target defines TRELVO_BINARY.
namespace trelvo::test {

inline const HeaderList kAdmin = {{"X-ROLE", "ADMIN"}};

// A child's environment: its HOME, no colours, and the sanitizers' settings of the tests,
// so that it halts as they do.
inline std::vector<std::string> serviceEnvironment(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "NO_COLOR=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

class Service {
 public:
  // `prepare_store` runs on the store directory before the process starts. `launcher`, when
  // given, is a program and its arguments that start the executable ("prlimit", "--nofile=...").
  explicit Service(const std::string& tolq_url, std::vector<std::string> extra_args = {},
                   const std::function<void(const std::string& store)>& prepare_store = {},
                   std::vector<std::string> launcher = {})
      : port_(free_port()) {
    std::filesystem::create_directories(root_.path("store"));
    std::filesystem::create_directories(root_.path("home"));
    std::filesystem::create_directories(root_.path("db"));
    if (prepare_store) prepare_store(store());
    // The device records in a place of their own; a --db-path among `extra_args` wins.
    std::vector<std::string> args = {"--host",     "127.0.0.1", "--port",     std::to_string(port_),
                                     "--vyn-path", store(),     "--tolq-url", tolq_url,
                                     "--db-path",  db()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!launcher.empty()) {
      args.insert(args.begin(), TRELVO_BINARY);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
    }
    const std::string program = launcher.empty() ? TRELVO_BINARY : launcher.front();
    process_ = std::make_unique<Process>(program, args, serviceEnvironment(root_.path("home")));
    test::record_exchanges_with(port_);
  }
  // A sanitizer report in the child fails the test that started it.
  ~Service() { EXPECT_THAT(process_->stderr_text(), ::testing::Not(::testing::HasSubstr("Sanitizer"))); }

  bool ready() const { return wait_for_listener(port_); }
  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }
  std::string store() const { return root_.path("store/"); }
  std::string db() const { return root_.path("db/"); }

 private:
  TempDir root_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

// One request on a fresh connection; a transport failure fails the test.
inline HttpResponse call(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {}, const HeaderList& headers = kAdmin) {
  HttpClient client(port);
  auto response = client.request(method, target, headers, body);
  if (!response) ADD_FAILURE() << method << " " << target << ": " << response.error().message();
  return response.value_or(HttpResponse{});
}

}  // namespace trelvo::test
