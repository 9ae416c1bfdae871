// The trelvo executable as users run it: a child process on a loopback port, a fake tolq
// peer, real HTTP, and the interrupt that ends it.

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/lua_script_generator_service.hpp"
#include "support/fake_peer.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::call;
using test::kAdmin;
using test::Service;

// A status flag at byte 16 bit 1, and a float over bytes 0 to 3.
constexpr std::string_view kLayout = R"([
  {"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"Boolean",
    "titleKey":"Pre-Alarm a-RMS Magnitude","functionTypeKey":"status","functionName":"alarm","unit":""}]},
  {"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32",
    "titleKey":"v-RMS","functionTypeKey":"velocity","functionName":"rms","unit":"mm/s"}]}
])";

// Both flags start out disabled, so a flag that is enabled in a posted selector was turned on by
// the layout. The text has no whitespace between tokens because one test compares a posted body
// with this same JSON byte for byte.
constexpr std::string_view kSelector =
    R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false},)"
    R"({"id":"Status Bits Pre-Alarm a-RMS Magnitude Status","enabled":false}],)"
    R"("pdValues":[{"id":"v-RMS","enabled":true}]})";

// The peer of a "v1" device whose data selector is kSelector, counting what it is sent.
test::PeerAnswer v1Peer(const test::PeerRequest& r) {
  // Only the data selector's GET gets a body. The script routes begin with "/internal/tolq", so
  // they miss this prefix and fall through to the 204, as do the selector's POST and the DELETE.
  if (r.method == "GET" && r.target.starts_with("/tolq")) return test::PeerAnswer::json(200, std::string(kSelector));
  return test::PeerAnswer::status_only(204);
}

// Reduces the recorded requests to "METHOD target" in their recorded order. Matched with
// ElementsAre, the list proves the order of the calls and also that no further call was made.
std::vector<std::string> lines(const std::vector<test::PeerRequest>& requests) {
  std::vector<std::string> out;
  for (const test::PeerRequest& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(Service, SavesAV1DeviceThroughThePeerAndAnswers204) {
  test::FakePeer peer(v1Peer);
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const auto start = std::chrono::steady_clock::now();
  const test::HttpResponse saved = call(service.port(), "POST", "/api/trelvo/v1/pump%207/v1", kLayout);
  // Only a lower bound is checked, so a slow machine can't fail this. The steady clock keeps
  // adjustments of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // the pause before the data selector
  EXPECT_EQ(saved.status, 204) << saved.body;
  EXPECT_FALSE(saved.has_header("Content-Type"));

  const std::vector<test::PeerRequest> requests = peer.requests();
  // An assertion rather than an expectation, since the lines below index three elements and would
  // read past the end of a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /tolq/v1/dataselector/pump%207");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /tolq/v1/dataselector/pump%207");
  // The layout's title "Pre-Alarm a-RMS Magnitude" has to find the flag whose id wraps it as
  // "Status Bits ... Status". The Main-Alarm flag has no entry in kLayout, so it stays off.
  EXPECT_THAT(requests[1].body, HasSubstr(R"({"id":"Status Bits Pre-Alarm a-RMS Magnitude Status","enabled":true})"));
  EXPECT_THAT(requests[1].body, HasSubstr(R"({"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false})"));
  // The app name is the alias with "App" appended, and the space stays escaped in both places:
  // "pump%207" gives "pump%207App".
  EXPECT_EQ(requests[2].method + " " + requests[2].target,
            "POST /internal/tolq/v2/scripting/pump%207/content/pump%207App");
  EXPECT_EQ(requests[2].header("Content-Type"), "text/plain");
  EXPECT_THAT(requests[2].body, HasSubstr("function transform("));
  for (const test::PeerRequest& r : requests) EXPECT_EQ(r.header("X-ROLE"), "ADMIN");
}

// Renders the expected script in this process, from the same layout, alias and version, and
// compares it byte for byte with what the peer received. A change to the generator moves both
// sides together, so this guards the path from request to peer, not the script's wording.
TEST(Service, InstallsExactlyTheScriptTheGeneratorRendersForAV2Device) {
  test::FakePeer peer;
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/v1/dev1/v2", kLayout).status, 204);
  const auto entries = models::dto::read_byte_entries(kLayout);
  ASSERT_TRUE(entries.has_value());
  const auto profile = services::NewConvertionService()->GetCustomProfile("dev1", "v2", *entries);
  const auto script = services::LuaScriptGeneratorImpl().CreateTransformScript(profile);
  ASSERT_TRUE(script.has_value());
  // A "v2" save makes no data selector calls, so its single request is the script and index 0
  // below is the right one.
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].body, *script);
}

TEST(Service, SwitchesEveryFlagOffForAnAbsentListAndNoneForAnEmptyOne) {
  test::FakePeer peer(v1Peer);
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/v1/dev1/v1", "null").status, 204);
  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/v1/dev1/v1", "[]").status, 204);
  const std::vector<test::PeerRequest> requests = peer.requests();
  // Each "v1" save makes three calls: selector GET, selector POST, script POST. The null save
  // therefore fills indexes 0 to 2 and the empty list 3 to 5, which makes 1 and 4 the two selector
  // bodies compared below.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1].body, R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false},)"
                              R"({"id":"Status Bits Pre-Alarm a-RMS Magnitude Status","enabled":false}],)"
                              R"("pdValues":[{"id":"v-RMS","enabled":true}]})");
  EXPECT_EQ(requests[4].body, requests[1].body);
}

TEST(Service, DeletesAV1DeviceFlagsFirstThenItsScript) {
  test::FakePeer peer(v1Peer);
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const test::HttpResponse deleted = call(service.port(), "DELETE", "/api/trelvo/v1/dev1/v1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.header("Content-Type"), "application/json; charset=UTF-8");
  // The selector is fetched and posted back before the script is deleted; swapping these steps, or
  // adding a call, fails the match.
  EXPECT_THAT(lines(peer.requests()),
              ::testing::ElementsAre("GET /tolq/v1/dataselector/dev1", "POST /tolq/v1/dataselector/dev1",
                                     "DELETE /internal/tolq/v2/scripting/dev1"));
}

// A requester that goes away cancels its request: the peer call in progress ends, and the
// calls that would follow it are not made.
TEST(Service, StopsCallingThePeerWhenTheRequesterGoesAway) {
  // Holding each answer back for 1.5 s leaves a wide window in which the first peer call is still
  // pending when the requester disconnects.
  test::FakePeer peer([](const test::PeerRequest& r) {
    test::PeerAnswer answer = v1Peer(r);
    answer.delay = 1500ms;
    return answer;
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  {
    // The client lives only in this block, so leaving it drops the connection. Waiting for the
    // first peer request before that matters: a disconnect any earlier could end the request
    // before it had a peer call to cancel.
    test::HttpClient leaving(service.port());
    ASSERT_TRUE(leaving.send_raw("DELETE /api/trelvo/v1/dev1/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n\r\n"));
    ASSERT_TRUE(peer.wait_for_requests(1));
  }
  // Uncancelled, the second call would follow the first one's answer, 1.5 s after it began.
  EXPECT_FALSE(peer.wait_for_requests(2, 2500ms)) << ::testing::PrintToString(lines(peer.requests()));
}

TEST(Service, PostsNoScriptWhenTheDataSelectorCannotBeFetched) {
  // The 404 goes to every request, but only the selector's GET should ever get it: that failure
  // ends the save before the selector is posted or the script installed.
  test::FakePeer peer([](const test::PeerRequest&) { return test::PeerAnswer::status_only(404); });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const test::HttpResponse saved = call(service.port(), "POST", "/api/trelvo/v1/dev1/v1", kLayout);
  EXPECT_EQ(saved.status, 500);
  // Each layer puts its own message in front of the one it received, so the text reads from the
  // outermost step to the innermost. Only the prefix is fixed; what follows it is left open.
  EXPECT_THAT(saved.body, StartsWith(R"({"error":"could not save the transformation script: could not save the data selector: )"
                                    R"(error obtaining data selector: )"));
  EXPECT_THAT(lines(peer.requests()), ::testing::ElementsAre("GET /tolq/v1/dataselector/dev1"));
}

TEST(Service, MakesNoPeerCallWhenTheScriptCannotBeRendered) {
  test::FakePeer peer(v1Peer);
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  // A "v2" group whose entries all lack a data type makes a slot without PD objects.
  const test::HttpResponse saved = call(service.port(), "POST", "/api/trelvo/v1/dev1/v2",
                                        R"([{"byteNumber":"0","entries":[{"dataType":""}]},)"
                                        R"({"byteNumber":"1","entries":[{"dataType":""}]},)"
                                        R"({"byteNumber":"2","entries":[{"dataType":""}]},)"
                                        R"({"byteNumber":"3","entries":[{"dataType":""}]}])");
  EXPECT_EQ(saved.status, 500);
  EXPECT_THAT(saved.body, StartsWith(R"({"error":"could not save the transformation script: )"
                                     R"(could not create the transformation script: error executing the template: )"));
  // Rendering comes before the first call to the peer, so a script that can't be made leaves the
  // device's state there untouched.
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(Service, PassesTheScriptInformationThrough) {
  test::FakePeer peer([](const test::PeerRequest&) {
    return test::PeerAnswer::json(200, R"({"deviceAlias":"a&b","appName":"a&bApp","scriptSize":42,"extra":1})");
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const test::HttpResponse info = call(service.port(), "GET", "/api/trelvo/v1/a&b");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(info.body, R"({"deviceAlias":"a\u0026b","appName":"a\u0026bApp","scriptSize":42})" "\n");
  EXPECT_EQ(peer.requests().at(0).target, "/internal/tolq/v2/scripting/a&b");
}

TEST(Service, AnswersPeerFailuresWith500AndTheNestedMessage) {
  test::FakePeer peer([](const test::PeerRequest&) { return test::PeerAnswer::json(500, R"("engine busy")"); });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const test::HttpResponse saved = call(service.port(), "POST", "/api/trelvo/v1/dev1/v2", kLayout);
  EXPECT_EQ(saved.status, 500);
  EXPECT_THAT(saved.body, StartsWith(R"({"error":"could not save the transformation script: )"));
  EXPECT_EQ(peer.request_count(), 1u);  // "v2" skips the data selector

  const test::HttpResponse info = call(service.port(), "GET", "/api/trelvo/v1/dev1");
  EXPECT_EQ(info.status, 500);
  EXPECT_THAT(info.body, HasSubstr("Status: 500"));
}

TEST(Service, ServesTheFileStoreAndTheRoutingAnswers) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());

  // The file is stored exactly as posted, as the last check of this test confirms on disk; the
  // newline seen when reading it back belongs to the answer, not to the file.
  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/v1/files/a.json", R"({"k":1})").status, 204);
  EXPECT_EQ(call(service.port(), "GET", "/api/trelvo/v1/files/a.json").body, "{\"k\":1}\n");
  // The explicit empty header list sends no role. That gives 403 on a known route, while an
  // unknown path answers 404 without asking for a role.
  EXPECT_EQ(call(service.port(), "GET", "/api/trelvo/v1/files/a.json", {}, {}).status, 403);
  EXPECT_EQ(call(service.port(), "GET", "/nowhere", {}, {}).body, "404 page not found\n");
  EXPECT_EQ(call(service.port(), "PUT", "/api/trelvo/v1/files/a.json").status, 405);
  EXPECT_EQ(test::read_file(service.store() + "a.json"), R"({"k":1})");
}

TEST(Service, FinishesRequestsInProgressOnInterruptAndExitsZero) {
  test::FakePeer peer(v1Peer);
  Service service(peer.url(), {"--log-level", "0"});
  ASSERT_TRUE(service.ready());

  // A "v1" save pauses for a second: interrupt it twice in the middle.
  std::thread interrupter([&] {
    // 300 ms falls well inside the save's pause of at least one second, so both signals arrive
    // while the request is still in progress.
    std::this_thread::sleep_for(300ms);
    service.process().signal(SIGINT);
    service.process().signal(SIGINT);
  });
  const test::HttpResponse saved = call(service.port(), "POST", "/api/trelvo/v1/dev1/v1", kLayout);
  // Joined before the checks: destroying a std::thread that is still joinable terminates the whole
  // test program.
  interrupter.join();
  EXPECT_EQ(saved.status, 204);
  EXPECT_EQ(service.process().wait(10s), 0);

  const std::string out = service.process().stdout_text();
  EXPECT_THAT(out, HasSubstr("| INFO  | trelvo (BuildGitBranch: "));
  EXPECT_THAT(out, HasSubstr("| INFO  | server started listening on: 127.0.0.1:" + std::to_string(service.port()) + "\n"));
  EXPECT_THAT(out, HasSubstr("| DEBUG | system call: interrupt\n"));
  EXPECT_THAT(out, HasSubstr("| INFO  | stopping server\n"));
  EXPECT_THAT(out, HasSubstr("| INFO  | server exited properly\n"));
  // Equal first and last positions mean the line occurs once, so the second interrupt neither
  // repeats the shutdown nor cuts it short.
  EXPECT_EQ(out.find("system call: interrupt"), out.rfind("system call: interrupt"));
  // The save's own log line comes after the start of the shutdown, which shows that the request
  // finished while the server was already stopping.
  EXPECT_LT(out.find("stopping server"), out.find("POST /api/trelvo/v1/dev1/v1 ADMIN"));
}

TEST(Service, PrintsTheVersionAloneWithoutStarting) {
  const test::TempDir home;
  test::Process version(TRELVO_BINARY, {"--version", "--port", "9"}, {"HOME=" + home.path(), "NO_COLOR=1"});
  EXPECT_EQ(version.wait(10s), 0);
  // MatchesRegex has to match the entire output, so a log line before or after these four lines
  // would fail it. The extra --port option must not start a server either.
  EXPECT_THAT(version.stdout_text(),
              ::testing::MatchesRegex("trelvo [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                      "BuildGitBranch: [^\n]+\nBuildCommitHash: [^\n]+\nBuildID: [^\n]+\n"));
  EXPECT_EQ(version.stderr_text(), "");
  // No configuration was loaded: a first start would have written the default file.
  EXPECT_FALSE(fs::exists(home.path(".config/trelvo/trelvo.json")));
}

// The started line is the users' sign to connect: a socket that never listened gets none.
TEST(Service, ExitsWithStatusOneWithoutTheStartedLineWhenListeningFails) {
  // This instance stays alive through the loop and keeps its port occupied, which is what makes
  // the "port taken" case fail to bind.
  Service first("http://127.0.0.1:1");
  ASSERT_TRUE(first.ready());
  const struct {
    std::string name;
    // 99999 lies above 65535, the highest TCP port, so this case fails whatever else is running on
    // the machine.
    std::string port;
  } cases[] = {{"port taken", std::to_string(first.port())}, {"port out of range", "99999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps files written by one start from affecting the next.
    const test::TempDir home;
    test::Process second(TRELVO_BINARY, {"--host", "127.0.0.1", "--port", c.port},
                         test::serviceEnvironment(home.path()));
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_THAT(second.stdout_text(), HasSubstr("| FATAL | listen: "));
    EXPECT_THAT(second.stdout_text(), ::testing::Not(HasSubstr("server started listening on")));
  }
}

}  // namespace
}  // namespace trelvo
