/*
 * Runs the RefuseForeignHosts middleware in memory, without a socket, around a handler that writes
 * "reached". statusFor builds one request, awaits the wrapped handler and returns the status,
 * after checking that the body fits it. The first table varies the listen address and the Host
 * field; the second keeps a loopback listener and varies the request target too.
 */
#include "api/middleware/host_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run_async.hpp"

namespace trelvo::middleware {
namespace {

// The status a request with `host` (none: no Host field) gets from a server listening on
// `listenHost`; 200 when it reached the handler.
int statusFor(std::string_view listenHost, std::optional<std::string> host,
              std::string target = "/api/trelvo/v1/files") {
  const utils::Handler handler = RefuseForeignHosts(
      listenHost, [](utils::ResponseWriter& w, utils::Request&) -> boost::asio::awaitable<void> {
        // No status is set here, so a request that gets through ends with the default 200.
        w.write("reached");
        co_return;
      });
  utils::Request request;
  request.method = "GET";
  request.target = std::move(target);
  if (host) request.headers.add("Host", *host);
  utils::ResponseWriter w;
  test::run_async(handler(w, request));
  // Ties the body to the status: a refusal must carry its own text, and any other status must come
  // with the handler's output, so a 200 that skipped the handler fails here.
  const std::string expected = w.status() == 421 ? "Misdirected Request\n" : "reached";
  EXPECT_EQ(w.body(), expected) << "status " << w.status();
  return w.status();
}

TEST(RefuseForeignHosts, OnLoopbackOnlyLoopbackNamesAndTheListenAddressReachTheHandler) {
  struct Case {
    std::string listen;
    std::optional<std::string> host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8016", 200},
      {"127.0.0.1", "localhost:8016", 200},
      {"127.0.0.1", "LOCALHOST", 200},
      {"127.0.0.1", "[::1]:8016", 200},
      {"127.0.0.1", "127.0.0.1", 200},
      {"127.0.0.1", std::nullopt, 200},  // HTTP/1.0
      {"127.0.0.1", "evil.example", 421},
      {"127.0.0.1", "evil.example:8016", 421},
      {"127.0.0.1", "localhost.evil.example", 421},
      {"127.0.0.1", "127.0.0.2:8016", 421},
      {"127.0.0.1", "", 421},
      {"127.0.0.5", "127.0.0.5:8016", 200},  // the listen address itself
      {"localhost", "localhost:1", 200},
      {"localhost", "evil.example", 421},
      {"::1", "[::1]:8016", 200},
      {"[::1]", "evil.example", 421},
      // Not on loopback: the service is meant to be reached by other names.
      {"", "evil.example", 200},
      {"0.0.0.0", "evil.example", 200},
      {"192.0.2.10", "evil.example", 200},
      {"sensor-gateway.example", "anything.example", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusFor(c.listen, c.host), c.status) << "listening on \"" << c.listen << "\", Host: "
                                                     << c.host.value_or("(none)");
  }
}

// An absolute-form target names the host in place of the Host field: it must be ours too.
TEST(RefuseForeignHosts, OnLoopbackAnAbsoluteFormTargetMustNameAHostOfOurs) {
  struct Case {
    std::string target;
    std::optional<std::string> host;
    int status;
  };
  // The target and the Host field must both pass: a good target with Host evil.example is 421, and
  // so is the reverse. User information before the host is refused even when localhost follows it.
  const std::vector<Case> cases = {
      {"http://localhost:8016/api/trelvo/v1/files", "localhost", 200},
      {"http://[::1]:8016/api/trelvo/v1/files", "127.0.0.1", 200},
      {"http://127.0.0.1/api/trelvo/v1/files", std::nullopt, 200},
      {"http://evil.example/api/trelvo/v1/files", "localhost", 421},
      {"http://evil.example:8016/api/trelvo/v1/files", std::nullopt, 421},
      {"http://localhost.evil.example/api/trelvo/v1/files", "localhost", 421},
      {"http://user@localhost/api/trelvo/v1/files", "localhost", 421},
      {"http://localhost/api/trelvo/v1/files", "evil.example", 421},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusFor("127.0.0.1", c.host, c.target), c.status) << c.target << ", Host: " << c.host.value_or("(none)");
  }
}

}  // namespace
}  // namespace trelvo::middleware
