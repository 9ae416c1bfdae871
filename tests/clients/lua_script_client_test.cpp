/*
 * Runs the four script operations of LuaScriptClientImpl against a scripted HTTP peer and compares
 * the bytes that arrive there and the results that come back. Most tests set the peer's answer,
 * make the call through run_async and compare the error text word for word, so a changed message
 * in the client breaks these tables. The operations are wrapped as Call values that share one
 * signature, which lets one table loop cover all four. The wrappers use fixed names, dev1 and
 * dev1App, and the expected URLs are built on these.
 */
#include "clients/lua_script_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_test_support.hpp"
#include "clients/http_client.hpp"
#include "support/fake_peer.hpp"
#include "utils/context.hpp"
#include "support/run_async.hpp"

namespace trelvo::clients {
namespace {

using namespace std::chrono_literals;
using models::dto::ScriptInfo;
using test::FakePeer;
using test::PeerAnswer;
using test::PeerRequest;

// Every operation reduced to "did it fail, and with what".
using Call = std::function<utils::Result<void>(const LuaScriptClientImpl&, const utils::Context&)>;

// Drops the decoded value so that the two reads fit the Call signature. The error is passed on as
// it is, because the tables compare its full message.
template <typename T>
utils::Result<void> outcome_only(const utils::Result<T>& result) {
  if (!result) return utils::fail(result.error());
  return {};
}

// Needs no outcome_only, since a post has no value to drop. The expected body in the table of sent
// requests must match this text, final newline included.
const Call kPost = [](const LuaScriptClientImpl& c, const utils::Context& ctx) {
  return test::run_async(c.PostScriptContent(ctx, "dev1", "dev1App", "return 1\n"));
};
const Call kGetInfo = [](const LuaScriptClientImpl& c, const utils::Context& ctx) {
  return outcome_only(test::run_async(c.GetScriptInfo(ctx, "dev1")));
};
const Call kDelete = [](const LuaScriptClientImpl& c, const utils::Context& ctx) { return test::run_async(c.DeleteScript(ctx, "dev1")); };
const Call kGetScripts = [](const LuaScriptClientImpl& c, const utils::Context& ctx) {
  return outcome_only(test::run_async(c.GetScripts(ctx)));
};

// Gives each test its own peer and client, so request counts and open connections start from zero.
class LuaScriptClientTest : public ::testing::Test {
 protected:
  // Each client gets a new HttpClient, so no connection is carried over from another client.
  LuaScriptClientImpl client_for(std::string baseUrl) const {
    return LuaScriptClientImpl(test::config_with_url(std::move(baseUrl)), NewHttpClient());
  }

  // Declared before client_, whose initializer asks it for its URL; members are initialized in
  // this order. Some tests post and delete without setting a responder, so the default answer must
  // be one that both operations accept.
  FakePeer peer_;
  LuaScriptClientImpl client_ = client_for(peer_.url());
  utils::Context background_ = utils::Context::background();
};

// ---- what reaches the peer ----------------------------------------------------------

struct SentCase {
  std::string name;
  Call call;
  // Must be the status the operation takes as success, 204 for post and delete and 200 for the
  // reads, because the test asserts success before it looks at the request.
  PeerAnswer answer;
  std::string method;
  std::string target;
  std::string contentType;
  // Empty for the operations that send no body; they still send a content type.
  std::string body;
};

TEST_F(LuaScriptClientTest, EachOperationSendsItsMethodTargetHeadersAndBody) {
  const std::vector<SentCase> cases = {
      {"post", kPost, PeerAnswer::status_only(204), "POST", "/internal/tolq/v2/scripting/dev1/content/dev1App",
       "text/plain", "return 1\n"},
      {"get info", kGetInfo, PeerAnswer::json(200, R"({"deviceAlias":"dev1"})"), "GET",
       "/internal/tolq/v2/scripting/dev1", "application/json", ""},
      {"delete", kDelete, PeerAnswer::status_only(204), "DELETE", "/internal/tolq/v2/scripting/dev1",
       "application/json", ""},
      {"list", kGetScripts, PeerAnswer::json(200, "[]"), "GET", "/internal/tolq/v2/scripting", "application/json",
       ""},
  };
  // Host and Content-Length belong to HTTP itself; nothing else may be added.
  const std::set<std::string> allowed = {"host", "content-type", "x-role", "content-length"};
  // Each case runs against a peer of its own, so exactly one request is recorded and requests[0]
  // belongs to this case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer([&](const PeerRequest&) { return c.answer; });
    const auto result = c.call(client_for(peer.url()), background_);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const PeerRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("X-ROLE"), "ADMIN");
    EXPECT_EQ(r.body, c.body);
    for (const auto& [name, value] : r.headers) {
      // Header names are case-insensitive in HTTP, so the name is lowered before the lookup. The
      // cast to unsigned char is needed because std::tolower is undefined for negative char
      // values.
      std::string lower;
      for (const char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(allowed.contains(lower)) << "unexpected header " << name << ": " << value;
    }
  }
}

TEST_F(LuaScriptClientTest, ScriptContentIsSentByteForByte) {
  // Mixes multi-byte text, quotes, format placeholders, a CRLF, a control byte and two final
  // newlines, so escaping, formatting, line-end conversion or trimming on the way would each
  // change the body.
  const std::string content = "-- ä \"quoted\" %s {}\r\nlocal x = '\x01'\n\n";
  ASSERT_TRUE(test::run_async(client_.PostScriptContent(background_, "d", "dApp", content)).has_value());
  EXPECT_EQ(peer_.requests().at(0).body, content);
}

// The path is appended to the configured URL without merging slashes: a base ending in "/" plus
// "/internal/..." reaches the peer as "//internal/...".
TEST_F(LuaScriptClientTest, BaseUrlEndingInSlashGivesADoubledSlashSentAsIs) {
  const auto client = client_for(peer_.url() + "/");
  ASSERT_TRUE(test::run_async(client.DeleteScript(background_, "dev1")).has_value());
  ASSERT_TRUE(test::run_async(client.PostScriptContent(background_, "dev1", "dev1App", "x")).has_value());
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//internal/tolq/v2/scripting/dev1");
  EXPECT_EQ(requests[1].target, "//internal/tolq/v2/scripting/dev1/content/dev1App");
}

TEST_F(LuaScriptClientTest, AliasesAndAppNamesStayOnePathSegment) {
  // Pairs of raw name and expected path segment. Characters that would end or split the segment
  // are escaped, while "=" stays. The percent sign is escaped too, so a name that already looks
  // encoded is not taken as such: "%2F" becomes "%252F". Other text is escaped byte by byte in
  // UTF-8, so "ä" gives %C3%A4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-Alias_1.2~x", "plain-Alias_1.2~x"},
      {"with space", "with%20space"},
      {"a/b", "a%2Fb"},
      {"../up", "..%2Fup"},
      {"what?x=1", "what%3Fx=1"},
      {"frag#1", "frag%231"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"Gerät µ", "Ger%C3%A4t%20%C2%B5"},
      {"tab\tnl\n", "tab%09nl%0A"},
  };
  for (const auto& [alias, segment] : cases) {
    SCOPED_TRACE(alias);
    ASSERT_TRUE(test::run_async(client_.DeleteScript(background_, alias)).has_value());
    ASSERT_TRUE(test::run_async(client_.PostScriptContent(background_, alias, alias + "App", "x")).has_value());
    // The peer is shared by all cases and its list keeps growing, six requests after the third
    // case, so only the last two are examined: the delete, then the post.
    const auto requests = peer_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, "/internal/tolq/v2/scripting/" + segment);
    // The app name is escaped on its own, with its suffix: "a/b" gives "a%2Fb" for the alias and
    // "a%2FbApp" for the app.
    EXPECT_EQ(requests.back().target,
              "/internal/tolq/v2/scripting/" + segment + "/content/" + segment + "App");
  }
}

// ---- successful answers ---------------------------------------------------------------

TEST_F(LuaScriptClientTest, GetScriptInfoReturnsTheDecodedRecord) {
  // Decoding is lenient about keys: "DeviceAlias" matches despite its capital, unknown keys are
  // skipped and an absent one leaves its field at the default. A negative size is passed through,
  // and a bare null gives a default record instead of an error.
  const std::vector<std::pair<std::string, ScriptInfo>> cases = {
      {R"({"deviceAlias":"dev1","appName":"dev1App","scriptSize":1234})", {"dev1", "dev1App", 1234}},
      // Only the first value counts; what follows it is not examined.
      {R"({"deviceAlias":"dev1","appName":"dev1App","scriptSize":7} trailing garbage {)", {"dev1", "dev1App", 7}},
      {R"({"DeviceAlias":"a&b","unknown":[1,2],"scriptSize":-1})", {"a&b", "", -1}},
      {"null", {}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    // The responder refers to this round's body, so it is set anew before each call.
    peer_.set_responder([&](const PeerRequest&) { return PeerAnswer::json(200, body); });
    const auto info = test::run_async(client_.GetScriptInfo(background_, "dev1"));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, expected);
  }
}

TEST_F(LuaScriptClientTest, GetScriptsReturnsTheListInOrder) {
  // The first case lists "b" before "a", so sorting by alias would show. Both null and an empty
  // array give an empty list, not an error.
  const std::vector<std::pair<std::string, std::vector<ScriptInfo>>> cases = {
      {R"([{"deviceAlias":"b","appName":"bApp","scriptSize":2},{"deviceAlias":"a","appName":"aApp","scriptSize":1}])",
       {{"b", "bApp", 2}, {"a", "aApp", 1}}},
      {"[]", {}},
      {"null", {}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    peer_.set_responder([&](const PeerRequest&) { return PeerAnswer::json(200, body); });
    const auto infos = test::run_async(client_.GetScripts(background_));
    ASSERT_TRUE(infos.has_value()) << infos.error().message();
    EXPECT_EQ(*infos, expected);
  }
}

// ---- failures -------------------------------------------------------------------------

struct FailureCase {
  std::string name;
  Call call;
  PeerAnswer answer;
  // The whole message in the status table, but only its beginning in the table of undecodable
  // bodies.
  std::string message;
};

// Each operation accepts a single status, so other 2xx answers fail as well: 201 for a post, 204
// for a read, 200 for a delete.
TEST_F(LuaScriptClientTest, AnyOtherStatusFailsWithTheOperationsMessage) {
  // Only a post quotes the answer, and only if the body starts with a JSON string; the rest after
  // that string is ignored, and an object, plain text or nothing leaves the part after "Response:
  // " blank. The placeholders in one case must come out unchanged, so the text must not serve as a
  // format string. Both reads share one message.
  const std::vector<FailureCase> cases = {
      {"post 200 with a JSON string", kPost, PeerAnswer::json(200, R"("already there")"),
       "Could not save the script content. Status: 200, Response: already there"},
      {"post 201", kPost, PeerAnswer::json(201, R"("created")"),
       "Could not save the script content. Status: 201, Response: created"},
      {"post 500 with a JSON string", kPost, PeerAnswer::json(500, R"("script does not compile: line 3")"),
       "Could not save the script content. Status: 500, Response: script does not compile: line 3"},
      {"post 500 with a string then more", kPost, PeerAnswer::json(500, R"("first" "second")"),
       "Could not save the script content. Status: 500, Response: first"},
      {"post 500 with an object", kPost, PeerAnswer::json(500, R"({"error":"boom"})"),
       "Could not save the script content. Status: 500, Response: "},
      {"post 500 with an empty body", kPost, PeerAnswer::status_only(500),
       "Could not save the script content. Status: 500, Response: "},
      {"post 400 with plain text", kPost, PeerAnswer::text(400, "bad request"),
       "Could not save the script content. Status: 400, Response: "},
      {"post 500 with percent signs", kPost, PeerAnswer::json(500, R"("100% %s %d {} {0}")"),
       "Could not save the script content. Status: 500, Response: 100% %s %d {} {0}"},
      {"get info 204", kGetInfo, PeerAnswer::status_only(204), "Could not get the script info. Status: 204"},
      {"get info 404", kGetInfo, PeerAnswer::json(404, R"("no script")"), "Could not get the script info. Status: 404"},
      {"get info 201", kGetInfo, PeerAnswer::json(201, R"({"deviceAlias":"dev1"})"),
       "Could not get the script info. Status: 201"},
      {"delete 200", kDelete, PeerAnswer::json(200, "{}"), "Could not delete the script content. Status: 200"},
      {"delete 404", kDelete, PeerAnswer::json(404, R"("no script")"),
       "Could not delete the script content. Status: 404"},
      {"list 204", kGetScripts, PeerAnswer::status_only(204), "Could not get the script info. Status: 204"},
      {"list 503", kGetScripts, PeerAnswer::text(503, "busy"), "Could not get the script info. Status: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.set_responder([&](const PeerRequest&) { return c.answer; });
    const auto result = c.call(client_, background_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(LuaScriptClientTest, UndecodableBodiesFailWithTheParseMessage) {
  // The status is 200 throughout, so the decoder alone causes the failure. Values are not
  // converted: neither the string "12" nor 1.5 passes as a size, and one bad element fails the
  // whole list. An empty body is an error here, unlike null.
  const std::vector<FailureCase> cases = {
      {"info, empty body", kGetInfo, PeerAnswer::status_only(200), "Cannot parse the iol device info. Error: "},
      {"info, malformed", kGetInfo, PeerAnswer::json(200, R"({"deviceAlias":)"),
       "Cannot parse the iol device info. Error: "},
      {"info, an array", kGetInfo, PeerAnswer::json(200, "[]"), "Cannot parse the iol device info. Error: "},
      {"info, a string size", kGetInfo, PeerAnswer::json(200, R"({"scriptSize":"12"})"),
       "Cannot parse the iol device info. Error: "},
      {"info, a fractional size", kGetInfo, PeerAnswer::json(200, R"({"scriptSize":1.5})"),
       "Cannot parse the iol device info. Error: "},
      {"list, empty body", kGetScripts, PeerAnswer::status_only(200), "Cannot parse the script info. Error: "},
      {"list, an object", kGetScripts, PeerAnswer::json(200, "{}"), "Cannot parse the script info. Error: "},
      {"list, a bad element", kGetScripts, PeerAnswer::json(200, R"([{"appName":3}])"),
       "Cannot parse the script info. Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.set_responder([&](const PeerRequest&) { return c.answer; });
    const auto result = c.call(client_, background_);
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // The prefix ends in "Error: ", so a message of the same length would carry no reason. The
    // wording of the reason is left open.
    EXPECT_GT(message.size(), c.message.size()) << "the decoder's reason is missing";
  }
}

TEST_F(LuaScriptClientTest, RefusedConnectionFailsWithTheTransportMessage) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const std::string scripts = base + "/internal/tolq/v2/scripting";
  const auto client = client_for(base);
  const std::string refused = "Connection refused";
  // The reads name the URL twice, once in the client's own text and once in the transport's. The
  // transport writes the method as "Post" or "Get", although the request line carries it in
  // capitals.
  const std::vector<std::pair<Call, std::string>> cases = {
      {kPost, "Could not save the script content. Error: Post \"" + scripts + "/dev1/content/dev1App\""},
      {kGetInfo, "Could not access " + scripts + "/dev1 to get the script info. Error: Get \"" + scripts + "/dev1\""},
      {kDelete, "Could not delete the script content. Error: Delete \"" + scripts + "/dev1\""},
      {kGetScripts, "Could not access " + scripts + " to get the script info. Error: Get \"" + scripts + "\""},
  };
  for (const auto& [call, prefix] : cases) {
    SCOPED_TRACE(prefix);
    const auto result = call(client, background_);
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    // Only the two ends of the message are checked; the port and the text between them are left
    // open.
    EXPECT_TRUE(message.starts_with(prefix + ": dial tcp 127.0.0.1:")) << message;
    EXPECT_TRUE(message.ends_with(refused)) << message;
  }
}

TEST_F(LuaScriptClientTest, MalformedBaseUrlBuildsNoRequest) {
  // These fail as URLs: no usable scheme, nothing at all, a space in the host, a port above 65535,
  // and an address with a port but no scheme.
  for (const std::string base : {"::bad", "", "http://bad host", "http://h:99999", "127.0.0.1:8013"}) {
    SCOPED_TRACE(base);
    const auto client = client_for(base);
    const std::string scripts = base + "/internal/tolq/v2/scripting";
    const std::vector<std::pair<Call, std::string>> cases = {
        {kPost, scripts + "/dev1/content/dev1App"},
        {kGetInfo, scripts + "/dev1"},
        {kDelete, scripts + "/dev1"},
        {kGetScripts, scripts},
    };
    for (const auto& [call, url] : cases) {
      const auto result = call(client, background_);
      ASSERT_FALSE(result.has_value());
      // The expected text has two spaces before "Error", and the URL appears once plain and once
      // quoted. What follows the final colon, the parser's reason, is not fixed here.
      EXPECT_TRUE(result.error().message().starts_with("Could not create request to " + url + "  Error: parse \"" +
                                                       url + "\": "))
          << result.error().message();
    }
  }
  EXPECT_EQ(peer_.connection_count(), 0u);
}

TEST_F(LuaScriptClientTest, UnsupportedSchemeIsATransportError) {
  // This URL is well formed, so the request is built and the failure comes from the transport,
  // with the operation's own prefix instead of "Could not create request".
  const auto client = client_for("https://127.0.0.1:" + std::to_string(peer_.port()));
  const auto result = test::run_async(client.DeleteScript(background_, "dev1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Could not delete the script content. Error: Delete \"https://127.0.0.1:" + std::to_string(peer_.port()) +
                "/internal/tolq/v2/scripting/dev1\": unsupported protocol scheme \"https\"");
  // The URL carries the port of a listening peer, so a dial made before the scheme check would be
  // counted.
  EXPECT_EQ(peer_.connection_count(), 0u);
}

// ---- deadlines and cancellation ----------------------------------------------------------

TEST_F(LuaScriptClientTest, SilentPeerFailsTheCallAfterThreeSeconds) {
  // The caller's context has no deadline, so only the client's own three-second limit can end this
  // call.
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::silent(); });
  const auto start = std::chrono::steady_clock::now();
  const auto result = test::run_async(client_.GetScriptInfo(background_, "dev1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  const std::string url = peer_.url() + "/internal/tolq/v2/scripting/dev1";
  EXPECT_EQ(result.error().message(), "Could not access " + url + " to get the script info. Error: Get \"" + url +
                                          "\": read response: context deadline exceeded");
  // The window is wider than the limit on both sides: a little room below for clock differences,
  // and more above for a busy machine.
  EXPECT_GE(elapsed, 2900ms);
  EXPECT_LT(elapsed, 4500ms);
  // A timed-out read is not sent again.
  EXPECT_EQ(peer_.request_count(), 1u);
}

// The shorter of the two limits applies, here the caller's 200 ms against the client's three
// seconds. The 2 s bound lies between them, so running into the client's limit would fail the
// test.
TEST_F(LuaScriptClientTest, CallersEarlierDeadlineWins) {
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::silent(); });
  auto [ctx, cancel] = utils::with_timeout(background_, 200ms);
  const auto start = std::chrono::steady_clock::now();
  const auto result = test::run_async(client_.PostScriptContent(ctx, "dev1", "dev1App", "x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(result.error().message().starts_with("Could not save the script content. Error: Post \""));
  EXPECT_TRUE(result.error().message().ends_with("context deadline exceeded")) << result.error().message();
}

TEST_F(LuaScriptClientTest, CallerAlreadyDoneFailsAtOnceAndSendsNothing) {
  auto [cancelled, cancel] = utils::with_cancel(background_);
  cancel();
  // A deadline one millisecond in the past has expired before the first call.
  auto [expired, release] = utils::with_deadline(background_, utils::Context::Clock::now() - 1ms);
  const std::string scripts = peer_.url() + "/internal/tolq/v2/scripting";
  const std::vector<std::pair<Call, std::string>> cases = {
      {kPost, "Could not save the script content. Error: Post \"" + scripts + "/dev1/content/dev1App\": "},
      {kGetInfo, "Could not access " + scripts + "/dev1 to get the script info. Error: Get \"" + scripts + "/dev1\": "},
      {kDelete, "Could not delete the script content. Error: Delete \"" + scripts + "/dev1\": "},
      {kGetScripts, "Could not access " + scripts + " to get the script info. Error: Get \"" + scripts + "\": "},
  };
  for (const auto& [call, prefix] : cases) {
    const auto a = call(client_, cancelled);
    ASSERT_FALSE(a.has_value());
    // No "read response: " precedes the reason, unlike in a call stopped in flight: the context is
    // checked before a connection is opened, which the zero connection count at the end confirms.
    EXPECT_EQ(a.error().message(), prefix + "context canceled");
    const auto b = call(client_, expired);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), prefix + "context deadline exceeded");
  }
  EXPECT_EQ(peer_.connection_count(), 0u);
}

TEST_F(LuaScriptClientTest, CancellingTheCallerAbortsACallInFlight) {
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::silent(); });
  auto [ctx, cancel] = utils::with_cancel(background_);
  // Cancels only once the peer has the request, so the client is already waiting for the answer
  // and the message names the "read response" step. An earlier cancel would give a different text.
  std::thread canceller([&] {
    peer_.wait_for_requests(1);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = test::run_async(client_.DeleteScript(ctx, "dev1"));
  // Joined before the first ASSERT, since a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  // Well under the client's three-second limit, so it was the cancel that ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(result.error().message(), "Could not delete the script content. Error: Delete \"" + peer_.url() +
                                          "/internal/tolq/v2/scripting/dev1\": read response: context canceled");
}

// ---- broken answers -------------------------------------------------------------------------

TEST_F(LuaScriptClientTest, PeerClosingMidAnswerFailsCleanly) {
  const std::string url = peer_.url() + "/internal/tolq/v2/scripting/dev1";
  const std::string transport = "Could not access " + url + " to get the script info. Error: Get \"" + url + "\": ";
  // The message depends on how far the answer got: nothing at all, part of the headers, or part of
  // the body. The second body stops after 15 of its 100 bytes. The chunked one delivers all five
  // bytes of its chunk, but the closing chunk never comes, so it still counts as cut short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", transport + "read response: connection closed by the peer"},
      {"HTTP/1.1 200 OK\r\nContent-Le", transport + "read response: connection closed by the peer in the middle of the answer"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"deviceAlias\":",
       transport + "read response body: connection closed by the peer in the middle of the answer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"dev",
       transport + "read response body: connection closed by the peer in the middle of the answer"},
      // A broken body of an answer that is refused anyway does not change the message.
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nnot th", "Could not get the script info. Status: 404"},
  };
  for (const auto& [raw, message] : cases) {
    SCOPED_TRACE(raw);
    peer_.set_responder([&](const PeerRequest&) { return PeerAnswer::raw_then_close(raw); });
    const auto result = test::run_async(client_.GetScriptInfo(background_, "dev1"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST_F(LuaScriptClientTest, HugeBodyIsNotBufferedPastTheLimit) {
  // Valid JSON of 17 MiB plus two bytes, above the limit of 16777216 bytes (16 MiB), so the list
  // can fail only because of its size.
  const std::string huge = "[" + std::string(17 * 1024 * 1024, ' ') + "]";
  peer_.set_responder([&](const PeerRequest& r) {
    // A post gets 500 so that its status already refuses the answer, while the list gets 200 and
    // has to read the body.
    return PeerAnswer::json(r.method == "POST" ? 500 : 200, huge);
  });
  const auto list = test::run_async(client_.GetScripts(background_));
  ASSERT_FALSE(list.has_value());
  const std::string url = peer_.url() + "/internal/tolq/v2/scripting";
  EXPECT_EQ(list.error().message(), "Could not access " + url + " to get the script info. Error: Get \"" + url +
                                        "\": read response body: response body larger than 16777216 bytes");

  const auto post = test::run_async(client_.PostScriptContent(background_, "dev1", "dev1App", "x"));
  ASSERT_FALSE(post.has_value());
  // The status decides first: the oversized body does not replace the message, it only leaves the
  // response part blank.
  EXPECT_EQ(post.error().message(), "Could not save the script content. Status: 500, Response: ");
}

// ---- logging -------------------------------------------------------------------------

TEST_F(LuaScriptClientTest, SavedContentIsLoggedAtDebugLevelOnly) {
  {
    // Each level has its own block, so the first capture ends before the second starts.
    test::LogCapture capture(utils::log::Level::Debug);
    ASSERT_TRUE(test::run_async(client_.PostScriptContent(background_, "dev1", "dev1App", "line1\nline2 %s")).has_value());
    const std::string out = capture.take();
    // The content goes into the log unescaped: its newline splits the entry over two lines and
    // "%s" stays as it is.
    EXPECT_NE(out.find("| DEBUG | Script content saved for dev1, scriptContent: line1\nline2 %s\n"),
              std::string::npos)
        << out;
  }
  {
    test::LogCapture capture(utils::log::Level::Info);
    ASSERT_TRUE(test::run_async(client_.PostScriptContent(background_, "dev1", "dev1App", "x")).has_value());
    // The whole output must be empty, so a successful save may log nothing else at Info level
    // either.
    EXPECT_EQ(capture.take(), "");
  }
}

TEST_F(LuaScriptClientTest, FailuresAreReturnedNotLogged) {
  // Captures from Debug level, so that even a low-level line about a failure would show.
  test::LogCapture capture(utils::log::Level::Debug);
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::json(500, R"("no")"); });
  for (const Call& call : {kPost, kGetInfo, kDelete, kGetScripts}) EXPECT_FALSE(call(client_, background_).has_value());
  // The first loop covers answers with a refused status; this client covers failures without an
  // answer.
  const auto unreachable = client_for("http://127.0.0.1:" + std::to_string(test::closed_port()));
  for (const Call& call : {kPost, kGetInfo, kDelete, kGetScripts}) {
    EXPECT_FALSE(call(unreachable, background_).has_value());
  }
  EXPECT_EQ(capture.take(), "");
}

// ---- no retries ---------------------------------------------------------------------

TEST_F(LuaScriptClientTest, NoCallIsRetried) {
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::json(503, R"("busy")"); });
  for (const Call& call : {kPost, kGetInfo, kDelete, kGetScripts}) EXPECT_FALSE(call(client_, background_).has_value());
  // Four calls make four requests, so a repeat of any of them, even of a read, would raise the
  // count to five or more.
  EXPECT_EQ(peer_.request_count(), 4u);
}

}  // namespace
}  // namespace trelvo::clients
