#include "api/middleware/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/middleware/deadline.hpp"
#include "support/run_async.hpp"
#include "utils/async.hpp"

namespace trelvo::middleware {
namespace {

using namespace std::chrono_literals;

TEST(HideSecrets, MasksStringValuesOfSecretMembersOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"({"password":"a"})", R"({"password":"******"})"},
      {R"({"password": 	"a b"})", R"({"password":"******"})"},
      {"{\"secret\":\n\r\f\"x\"}", R"({"secret":"******"})"},
      {R"({"token":"","user":"u","secret":"s"})", R"({"token":"******","user":"u","secret":"******"})"},
      {R"({"Password":"a","PASSWORD":"b"})", R"({"Password":"a","PASSWORD":"b"})"},
      {R"({"password":5,"token":null})", R"({"password":5,"token":null})"},
      {R"({"mypassword":"a"})", R"({"mypassword":"a"})"},
      // A line feed ends the lazy run before a closing quote is found.
      {"{\"password\":\"a\nb\"}", "{\"password\":\"a\nb\"}"},
      // The lazy value stops at the first quote, escaped or not.
      {R"({"password":"a\"b"})", R"({"password":"******"b"})"},
      // Bytes that are not UTF-8 are masked all the same.
      {"{\"token\":\"\xff\xfe\"}", R"({"token":"******"})"},
      {"", ""},
      {"no json at all", "no json at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(hideSecrets(c.in), c.want) << c.in;
}

TEST(FormatDuration, WritesEachRangeInItsUnit) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {950ns, "950ns"},
      {1000ns, "1µs"},
      {812500ns, "812.5µs"},
      {999999ns, "999.999µs"},
      {1234567ns, "1.234567ms"},
      {1ms, "1ms"},
      {2500ms, "2.5s"},
      {1s, "1s"},
      {60250ms, "1m0.25s"},
      {1h + 3s, "1h0m3s"},
      {1h, "1h0m0s"},
      {61min + 1ns, "1h1m0.000000001s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(Deadline, Answers504OnlyWhenTheHandlerWroteNothingInTime) {
  const auto slow = [](int status) {
    return [status](utils::ResponseWriter& w, utils::Request& r) -> boost::asio::awaitable<void> {
      // Past its deadline the context is done, although nothing cancels it.
      while (!r.context.done()) co_await utils::pause_for(1ms);
      if (status != 0) w.write_header(status);
    };
  };
  for (const auto& [status, want] : std::vector<std::pair<int, int>>{{0, 504}, {500, 500}}) {
    utils::Request r;
    utils::ResponseWriter w;
    test::run_async(Deadline(20ms, slow(status))(w, r));
    EXPECT_EQ(w.status(), want);
  }
  utils::Request r;
  utils::ResponseWriter w;
  test::run_async(Deadline(1h, [](utils::ResponseWriter&, utils::Request&) -> boost::asio::awaitable<void> {
    co_return;
  })(w, r));
  EXPECT_FALSE(w.started());
  // The request's context is released when the chain returns.
  EXPECT_TRUE(r.context.done());
}

}  // namespace
}  // namespace trelvo::middleware
