// The route table, the role check and the middleware chain, served on a loopback port.

#include "api/router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"

namespace trelvo::api {
namespace {

using utils::Request;
using utils::ResponseWriter;

// Records which operation ran with which parameters, and answers 200 with its name.
class Calls {
 public:
  // Gives one string per call, such as "GetFile id=a.json", with the parameters in the order the
  // request holds them. The entry is logged before the answer is written, so a test that has its
  // response will find the entry in take().
  void record(std::string_view operation, ResponseWriter& w, const Request& r) {
    std::string entry(operation);
    for (const auto& [name, value] : r.params) entry += " " + name + "=" + value;
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    w.write(operation);
  }
  // Returns the entries and empties the log in one step under the lock, so each check sees just
  // the calls made since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

 private:
  // Handlers record while serving and the test body reads through take(), so both go through this
  // lock.
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// Shares its Calls object with VynDouble, so one log shows which of the two handlers a path
// reached.
class FilesDouble : public FilesHandler {
 public:
  explicit FilesDouble(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<void> DeleteFile(ResponseWriter& w, Request& r) const override {
    calls_->record("DeleteFile", w, r);
    // Needed although nothing is awaited: without a co_ keyword the body would be an ordinary
    // function that returns no awaitable.
    co_return;
  }
  boost::asio::awaitable<void> GetFile(ResponseWriter& w, Request& r) const override {
    calls_->record("GetFile", w, r);
    co_return;
  }
  boost::asio::awaitable<void> GetFileList(ResponseWriter& w, Request& r) const override {
    calls_->record("GetFileList", w, r);
    co_return;
  }
  boost::asio::awaitable<void> UploadFile(ResponseWriter& w, Request& r) const override {
    calls_->record("UploadFile", w, r);
    co_return;
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// The device endpoints double; GetVYNScript misbehaves on request, for the recovery.
class VynDouble : public VynHandler {
 public:
  explicit VynDouble(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<void> BuildVYNConfiguration(ResponseWriter& w, Request& r) const override {
    calls_->record("BuildVYNConfiguration", w, r);
    co_return;
  }
  boost::asio::awaitable<void> DeleteVYNScript(ResponseWriter& w, Request& r) const override {
    calls_->record("DeleteVYNScript", w, r);
    co_return;
  }
  boost::asio::awaitable<void> CheckVYNConfiguration(ResponseWriter& w, Request& r) const override {
    calls_->record("CheckVYNConfiguration", w, r);
    co_return;
  }
  boost::asio::awaitable<void> PreviewVYNConfiguration(ResponseWriter& w, Request& r) const override {
    calls_->record("PreviewVYNConfiguration", w, r);
    co_return;
  }
  boost::asio::awaitable<void> EditVYNConfiguration(ResponseWriter& w, Request& r) const override {
    calls_->record("EditVYNConfiguration", w, r);
    co_return;
  }
  // The device alias picks the behaviour: "throws" and "deadline" are special and leave no entry
  // in the log, while any other alias is recorded as usual.
  boost::asio::awaitable<void> GetVYNScript(ResponseWriter& w, Request& r) const override {
    if (r.param("deviceAlias") == "throws") throw std::runtime_error("boom");
    if (r.param("deviceAlias") == "deadline") {
      const auto deadline = r.context.deadline();
      // A request without a deadline counts as having an hour left, which falls outside the window
      // below and so yields "wrong".
      const auto left = deadline ? *deadline - utils::Context::Clock::now() : std::chrono::hours(1);
      // The window allows for time already spent: a 60 s deadline read 5 ms later leaves 59.995 s
      // and passes, while 59 s or less, or more than 60 s, does not.
      w.write(left > std::chrono::seconds(59) && left <= std::chrono::seconds(60) ? "60s" : "wrong");
      co_return;
    }
    calls_->record("GetVYNScript", w, r);
  }

 private:
  std::shared_ptr<Calls> calls_;
};

class RouterTest : public ::testing::Test {
 protected:
  // Must stay declared before server, whose initializer passes it to both doubles. gtest builds a
  // new fixture for each test, so every test starts with an empty log and a server of its own.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  test::RunningServer server{NewRouter(std::make_shared<FilesDouble>(calls), std::make_shared<VynDouble>(calls))};

  // Sends one request with the ADMIN role unless told otherwise; nullopt sends no X-ROLE at all,
  // which differs from an empty one.
  test::HttpResponse serve(std::string_view method, std::string_view target,
                           std::optional<std::string> role = "ADMIN", std::string_view body = {},
                           test::HeaderList headers = {}) {
    // Added after the caller's headers, so a role passed in headers would come first on the wire.
    if (role) headers.emplace_back("X-ROLE", *role);
    test::HttpClient client(server.port());
    auto response = client.request(method, target, headers, body);
    // A transport error is reported as a test failure, yet a default response is still returned,
    // so the caller's own checks run on without reading a missing value.
    if (!response) ADD_FAILURE() << method << " " << target << ": " << response.error().message();
    return response.value_or(test::HttpResponse{});
  }
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string called;  // the operation and its parameters
};

TEST_F(RouterTest, RoutesEachMethodAndPathToItsOperation) {
  // A literal segment matches only as a whole: files is the list, while files2 and fileserver are
  // device aliases. The number of segments matters too: POST files/v1 uploads, but files/v1/check
  // goes to the device route with alias files. One escape such as %2F or %41 keeps its whole
  // segment as received, so in dev%20one%2fx%c3%A9 even %20 stays encoded.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/trelvo/v1/files", "GetFileList"},
      {"GET", "/api/trelvo/v1/files/a.json", "GetFile id=a.json"},
      {"POST", "/api/trelvo/v1/files/v1", "UploadFile id=v1"},
      {"DELETE", "/api/trelvo/v1/files/v1", "DeleteFile id=v1"},
      {"POST", "/api/trelvo/v1/dev1/v1", "BuildVYNConfiguration deviceAlias=dev1 deviceVersion=v1"},
      {"GET", "/api/trelvo/v1/fileserver", "GetVYNScript deviceAlias=fileserver"},
      {"GET", "/api/trelvo/v1/files2", "GetVYNScript deviceAlias=files2"},
      {"DELETE", "/api/trelvo/v1/dev1/V2", "DeleteVYNScript deviceAlias=dev1 deviceVersion=V2"},
      {"POST", "/api/trelvo/v1/dev1/v2/check", "CheckVYNConfiguration deviceAlias=dev1 deviceVersion=v2"},
      {"POST", "/api/trelvo/v1/files/v1/check", "CheckVYNConfiguration deviceAlias=files deviceVersion=v1"},
      {"POST", "/api/trelvo/v1/dev1/v2/preview", "PreviewVYNConfiguration deviceAlias=dev1 deviceVersion=v2"},
      {"POST", "/api/trelvo/v1/dev1/v2/edit", "EditVYNConfiguration deviceAlias=dev1 deviceVersion=v2"},
      {"GET", "/api/trelvo/v1/dev1?x=1&y=/a", "GetVYNScript deviceAlias=dev1"},
      // Decoded where decoding loses nothing, as received otherwise.
      {"GET", "/api/trelvo/v1/dev%20one", "GetVYNScript deviceAlias=dev one"},
      {"GET", "/api/trelvo/v1/a%2Fb", "GetVYNScript deviceAlias=a%2Fb"},
      {"GET", "/api/trelvo/v1/a%2fb", "GetVYNScript deviceAlias=a%2fb"},
      {"GET", "/api/trelvo/v1/dev%41", "GetVYNScript deviceAlias=dev%41"},
      {"GET", "/api/trelvo/v1/files/%C3%A9", "GetFile id=\xC3\xA9"},
      // The letter case of an escape's digits does not count.
      {"GET", "/api/trelvo/v1/files/%c3%a9", "GetFile id=\xC3\xA9"},
      {"GET", "/api/trelvo/v1/dev%20one%2fx%c3%A9", "GetVYNScript deviceAlias=dev%20one%2fx%c3%A9"},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(serve(c.method, c.target).status, 200) << c.method << " " << c.target;
    // ElementsAre demands exactly one call, so a request that ran two operations would fail too.
    // Taking the log here also clears it for the next row.
    EXPECT_THAT(calls->take(), ::testing::ElementsAre(c.called)) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, AnswersPathsWithoutRouteWith404) {
  for (const std::string target :
       {"/api/trelvo/v1", "/api/trelvo/v1/", "/api/trelvo/v1/dev1/", "/api/trelvo/v1//v1", "/api/trelvo/v1/a/b/c",
        "/other", "/", "/api/trelvo/v2/dev1", "/api/trelvo/v1/files/a/"}) {
    // Sent without a role: the answer is still 404 and not 403, so an unknown path is settled
    // before the role is looked at. A trailing slash or an empty segment is enough to miss a
    // route.
    const test::HttpResponse answer = serve("GET", target, std::nullopt);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "404 page not found\n") << target;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_TRUE(calls->take().empty());
}

TEST_F(RouterTest, AnswersMethodsWithoutRouteWith405AndAllow) {
  struct Case {
    std::string method, target;
    std::vector<std::string> allow;
  };
  // The expected methods are those with a route for that path. HEAD is not served through GET
  // here. Method names are case-sensitive, so "get" is as unknown as BREW; an unknown method gets
  // 405 with no Allow, even on a path that has no route.
  const std::vector<Case> cases = {
      {"PUT", "/api/trelvo/v1/files/a", {"GET", "POST", "DELETE"}},
      {"PATCH", "/api/trelvo/v1/files", {"GET"}},
      {"HEAD", "/api/trelvo/v1/dev1", {"GET"}},
      {"OPTIONS", "/api/trelvo/v1/dev1", {"GET"}},
      {"GET", "/api/trelvo/v1/dev1/v1", {"POST", "DELETE"}},
      {"BREW", "/api/trelvo/v1/dev1", {}},
      {"get", "/api/trelvo/v1/dev1", {}},
      {"BREW", "/nowhere", {}},
  };
  for (const Case& c : cases) {
    const test::HttpResponse answer = serve(c.method, c.target);
    EXPECT_EQ(answer.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, "");
    // Compares the separate Allow fields, one method in each, in any order; a single field with a
    // comma-separated list would not match.
    EXPECT_THAT(answer.header_values("Allow"), ::testing::UnorderedElementsAreArray(c.allow))
        << c.method << " " << c.target;
  }
  EXPECT_TRUE(calls->take().empty());
}

TEST_F(RouterTest, AnswersMalformedEscapesAndEscapedNulBytesWith400) {
  // %zz has no hex digits and %4 is cut short, so neither can be decoded.
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/dev%zz").status, 400);
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/dev%4").status, 400);
  // No name can hold a NUL byte; the role check does not come into it.
  for (const auto& [method, target] : {std::pair{"GET", "/api/trelvo/v1/dev%00x"},
                                       {"DELETE", "/api/trelvo/v1/files/%00"}, {"GET", "/api/trelvo/v1/a%2Fb%00"}}) {
    const test::HttpResponse answer = serve(method, target, std::nullopt);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "400 Bad Request: a name may not contain a NUL byte (%00)\n") << target;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  EXPECT_TRUE(calls->take().empty());
}

TEST_F(RouterTest, LetsOnlyAcceptedRolesThrough) {
  // The server trims the white space around a header value, nothing else does.
  for (const std::string role : {"ADMIN", "admin", "Admin", "EXPERT", "Expert", "expert", "adm\xC4\xB1n", " ADMIN "}) {
    // Letter case is ignored, beyond ASCII as well: the bytes C4 B1 are the dotless i, whose upper
    // case is the plain I, so that spelling also stands for ADMIN.
    EXPECT_EQ(serve("GET", "/api/trelvo/v1/files", role).status, 200) << role;
    EXPECT_EQ(calls->take().size(), 1u) << role;
  }
  // The whole value must match: a longer word, an inner space or another first letter is refused,
  // and an empty role fares like a missing one.
  for (const std::optional<std::string>& role :
       std::vector<std::optional<std::string>>{"ADMINS", "VIEWER", "", "AD MIN", "ÄDMIN", std::nullopt}) {
    const test::HttpResponse answer = serve("POST", "/api/trelvo/v1/files/a", role, "{}");
    EXPECT_EQ(answer.status, 403) << role.value_or("(none)");
    EXPECT_EQ(answer.body, "Forbidden\n");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  }
  // The first loop took its entry after each request, so anything left here would come from a
  // refused one.
  EXPECT_TRUE(calls->take().empty());
}

TEST_F(RouterTest, TakesTheFirstRoleHeader) {
  // No role is passed to serve, so the two listed headers are the only ones. The field name
  // matches in any letter case and the first value decides: viewer before ADMIN is 403, and expert
  // before viewer is 200.
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/files", std::nullopt, {}, {{"x-role", "viewer"}, {"X-ROLE", "ADMIN"}}).status,
            403);
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/files", std::nullopt, {}, {{"x-role", "expert"}, {"X-ROLE", "viewer"}}).status,
            200);
}

TEST_F(RouterTest, GivesHandlersASixtySecondDeadline) {
  // The double judges the time left itself and answers "60s" or "wrong", so no clock is read on
  // this side.
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/deadline").body, "60s");
}

TEST_F(RouterTest, RecoversFromAFailingHandler) {
  test::LogCapture capture;
  // Has to be paired with GetCapturedStderr, as gtest allows one stderr capture at a time.
  testing::internal::CaptureStderr();
  const test::HttpResponse answer = serve("GET", "/api/trelvo/v1/throws");
  // The server goes on serving.
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/files").status, 200);
  // Read after the second request, so the capture covers the failure and the serving that follows
  // it.
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_THAT(report, ::testing::HasSubstr("boom"));
  // The request log still writes its line.
  EXPECT_THAT(capture.take(), ::testing::HasSubstr("GET /api/trelvo/v1/throws ADMIN"));
}

// Nothing here upgrades a connection, so asking for it changes nothing about a failure.
TEST_F(RouterTest, AnswersAFailingHandler500EvenWhenAnUpgradeIsAsked) {
  testing::internal::CaptureStderr();
  const test::HttpResponse answer = serve("GET", "/api/trelvo/v1/throws", "ADMIN", {}, {{"Connection", "Upgrade"}});
  // The text is dropped; the call ends the capture and keeps the expected failure report out of
  // the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
}

TEST_F(RouterTest, LogsEveryRequestAtDebugWithItsSecretsMasked) {
  test::LogCapture capture;
  // One body shows three cases: password is masked and loses the space after its colon, Password
  // stays because the match is case-sensitive, and the number 5 stays because it is not a string.
  serve("POST", "/api/trelvo/v1/files/a?q=%20", "admin", R"({"password": "hunter2","Password":"x","token":5})");
  serve("GET", "/elsewhere", std::nullopt, "{}");
  const std::string out = capture.take();
  // The target is logged as received, with %20 still encoded, and the role as sent, in lower case.
  EXPECT_THAT(out, ::testing::HasSubstr(
                       R"re(| DEBUG | POST /api/trelvo/v1/files/a?q=%20 admin {"password":"******","Password":"x","token":5} )re"));
  // The two spaces surround an empty role. The path has no route, so requests answered with 404
  // are logged as well.
  EXPECT_THAT(out, ::testing::HasSubstr("| DEBUG | GET /elsewhere  {} "));
}

TEST_F(RouterTest, WritesNoRequestLogAboveDebug) {
  // Raising the level to Info must silence the request line completely, hence the comparison with
  // an empty string.
  test::LogCapture capture(utils::log::Level::Info);
  serve("GET", "/api/trelvo/v1/files");
  EXPECT_EQ(capture.take(), "");
}

// Answers every operation with the route pattern the router put on the request.
class PatternEcho : public FilesHandler, public VynHandler, public OpsHandler {
 public:
  // These overrides are plain functions that hand on the awaitable made by echo. It holds
  // references to w and r, so both must live until it has been awaited.
  boost::asio::awaitable<void> DeleteFile(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> GetFile(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> GetFileList(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> UploadFile(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> BuildVYNConfiguration(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> DeleteVYNScript(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> GetVYNScript(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> CheckVYNConfiguration(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> PreviewVYNConfiguration(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> EditVYNConfiguration(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> Healthz(ResponseWriter& w, Request& r) const override { return echo(w, r); }
  boost::asio::awaitable<void> Metrics(ResponseWriter& w, Request& r) const override { return echo(w, r); }

 private:
  static boost::asio::awaitable<void> echo(ResponseWriter& w, const Request& r) {
    // Writes the pattern, not r.target, so the body shows exactly what the router stored.
    w.write(r.route);
    co_return;
  }
};

class OpsRoutesTest : public ::testing::Test {
 protected:
  std::shared_ptr<PatternEcho> echo = std::make_shared<PatternEcho>();
  // One object fills all three handler roles; the third argument is what adds /healthz and
  // /metrics. As above, echo must be declared before server.
  test::RunningServer server{NewRouter(echo, echo, echo)};

  // Unlike RouterTest::serve, this adds no role, so a test that needs one has to pass X-ROLE
  // itself.
  test::HttpResponse serve(std::string_view method, std::string_view target, const test::HeaderList& headers = {}) {
    auto response = test::http_request(server.port(), method, target, headers);
    if (!response) ADD_FAILURE() << method << " " << target << ": " << response.error().message();
    return response.value_or(test::HttpResponse{});
  }
};

TEST_F(OpsRoutesTest, TellsTheHandlerWhichPatternMatchedNeverThePath) {
  const test::HeaderList admin = {{"X-ROLE", "ADMIN"}};
  // Here called holds the expected pattern instead of an operation. The name in the path must not
  // show up: pump%207 and healthz under the prefix both give /api/trelvo/v1/{deviceAlias}, and a
  // query leaves the pattern unchanged.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/trelvo/v1/files", "/api/trelvo/v1/files"},
      {"POST", "/api/trelvo/v1/files/a.json", "/api/trelvo/v1/files/{id}"},
      {"GET", "/api/trelvo/v1/pump%207", "/api/trelvo/v1/{deviceAlias}"},
      {"GET", "/api/trelvo/v1/healthz", "/api/trelvo/v1/{deviceAlias}"},
      {"DELETE", "/api/trelvo/v1/dev1/v1?x=1", "/api/trelvo/v1/{deviceAlias}/{deviceVersion}"},
      {"POST", "/api/trelvo/v1/dev1/v2/check", "/api/trelvo/v1/{deviceAlias}/{deviceVersion}/check"},
      {"POST", "/api/trelvo/v1/dev1/v2/preview", "/api/trelvo/v1/{deviceAlias}/{deviceVersion}/preview"},
      {"POST", "/api/trelvo/v1/dev1/v2/edit", "/api/trelvo/v1/{deviceAlias}/{deviceVersion}/edit"},
      {"GET", "/healthz?peer=1", "/healthz"},
      {"GET", "/metrics", "/metrics"},
  };
  for (const RouteCase& c : cases) {
    const test::HttpResponse response = serve(c.method, c.target, admin);
    EXPECT_EQ(response.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.called) << c.method << " " << c.target;
  }
}

TEST_F(OpsRoutesTest, ServesHealthAndMetricsWithoutARoleAndLeavesOtherAnswersAlone) {
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
  // VIEWER is refused on the file routes, so a 200 here means the role is not consulted at all.
  EXPECT_EQ(serve("GET", "/metrics", {{"X-ROLE", "VIEWER"}}).status, 200);

  // HEAD is served as GET outside the file and device routes.
  EXPECT_EQ(serve("HEAD", "/metrics").status, 200);
  EXPECT_EQ(serve("HEAD", "/healthz").status, 200);
  // A known path with an unsupported method is 405, not 404.
  EXPECT_EQ(serve("POST", "/healthz").status, 405);
  // The paths match exactly: a trailing slash, a further segment or a shortened name finds no
  // route.
  for (const std::string_view target : {"/healthz/", "/metrics/x", "/api/trelvo/v1/healthz/x/y", "/health"}) {
    const test::HttpResponse missing = serve("GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n") << target;
  }
  // Under the prefix the name is a device alias like any other, behind the role check.
  EXPECT_EQ(serve("GET", "/api/trelvo/v1/healthz").status, 403);
}

TEST(RouterWithoutOps, HasNoHealthOrMetricsRoutes) {
  auto echo = std::make_shared<PatternEcho>();
  // With two handlers the router leaves both paths out, so they get 404 like any unknown path,
  // without a role being asked for.
  test::RunningServer server{NewRouter(echo, echo)};
  for (const std::string_view target : {"/healthz", "/metrics"}) {
    auto response = test::http_request(server.port(), "GET", target);
    // ASSERT ends the test on a transport error, before response is dereferenced below; its
    // message is evaluated only when the check fails.
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 404) << target;
  }
}

}  // namespace
}  // namespace trelvo::api
