/*
 * The data selector client is run against a fake peer on loopback that records each request and
 * gives a scripted answer. The tests pin both sides of the exchange: the method, target, headers
 * and body that are sent, and the record or error text that comes back. Failures are also compared
 * with the captured log, because the returned message and the logged one must agree. The client's
 * calls are asynchronous, and run_async hands the tests their finished result. Unless a test sets
 * a responder, the peer answers 204, which is the status a successful post needs.
 */
#include "clients/data_selector_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "clients/client_test_support.hpp"
#include "clients/http_client.hpp"
#include "support/fake_peer.hpp"
#include "utils/context.hpp"
#include "support/run_async.hpp"

namespace trelvo::clients {
namespace {

using namespace std::chrono_literals;
using models::dto::DataSelector;
using models::dto::State;
using test::FakePeer;
using test::PeerAnswer;
using test::PeerRequest;

using Call = std::function<utils::Result<void>(const DataSelectorClientImpl&, const utils::Context&)>;

// One list is filled and the other absent, so a post of this record shows both forms on the wire.
const DataSelector kSelector{std::vector<State>{{"OUT_OF_RANGE", true}, {"TEMP_HIGH", false}}, std::nullopt};

// Drops the fetched record so that get and post share one signature and can stand in the same
// table of failures. The error is passed on unchanged, which the message comparisons rely on.
const Call kGet = [](const DataSelectorClientImpl& c, const utils::Context& ctx) -> utils::Result<void> {
  const auto selector = test::run_async(c.GetDataSelector(ctx, "dev1"));
  if (!selector) return utils::fail(selector.error());
  return {};
};
// Uses the same device as kGet, so one expected URL serves both calls.
const Call kPost = [](const DataSelectorClientImpl& c, const utils::Context& ctx) {
  return test::run_async(c.PostDataSelector(ctx, "dev1", kSelector));
};

class DataSelectorClientTest : public ::testing::Test {
 protected:
  // Touches no field of the fixture, so it can already be called while the fields below are being
  // initialised.
  DataSelectorClientImpl client_for(std::string baseUrl) const {
    return DataSelectorClientImpl(test::config_with_url(std::move(baseUrl)), NewHttpClient());
  }

  // Must stay ahead of client_, whose initialiser reads the peer's URL.
  FakePeer peer_;
  DataSelectorClientImpl client_ = client_for(peer_.url());
  utils::Context background_ = utils::Context::background();
};

TEST_F(DataSelectorClientTest, GetReadsTheDevicesRecordWithBothListsInOrder) {
  // The answer carries an unknown member in an entry, another at the top level, and text after the
  // closing brace. The read must succeed regardless and keep B before A.
  peer_.set_responder([](const PeerRequest&) {
    return PeerAnswer::json(200, R"({"boolFlags":[{"id":"B","enabled":true,"label":"x"},{"id":"A","enabled":false}],)"
                                 R"("pdValues":[{"id":"P1","enabled":true}],"extra":1} and then garbage)");
  });
  const auto selector = test::run_async(client_.GetDataSelector(background_, "dev 1/x"));
  ASSERT_TRUE(selector.has_value()) << selector.error().message();
  const DataSelector expected{std::vector<State>{{"B", true}, {"A", false}}, std::vector<State>{{"P1", true}}};
  EXPECT_EQ(*selector, expected);

  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The space and the slash in "dev 1/x" are both escaped, so the id remains a single path
  // segment.
  EXPECT_EQ(requests[0].target, "/tolq/v1/dataselector/dev%201%2Fx");
  // The content type is sent with a get too, although its body is empty.
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-ROLE"), "ADMIN");
  EXPECT_EQ(requests[0].body, "");
}

// A missing member and a null one both read as an absent list, while [] reads as a present, empty
// one. The body null as a whole gives a record with both lists absent.
TEST_F(DataSelectorClientTest, GetKeepsAbsentAndEmptyListsApart) {
  const std::vector<std::pair<std::string, DataSelector>> cases = {
      {R"({"boolFlags":[]})", {std::vector<State>{}, std::nullopt}},
      {R"({"boolFlags":null,"pdValues":[]})", {std::nullopt, std::vector<State>{}}},
      {"{}", {}},
      {"null", {}},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    // The responder refers to this round's body, so each round installs its own before sending.
    peer_.set_responder([&](const PeerRequest&) { return PeerAnswer::json(200, body); });
    const auto selector = test::run_async(client_.GetDataSelector(background_, "dev1"));
    ASSERT_TRUE(selector.has_value()) << selector.error().message();
    EXPECT_EQ(*selector, expected);
  }
}

TEST_F(DataSelectorClientTest, PostSendsTheRecordCompactWithNullAndEmptyListsAsHeld) {
  const std::vector<std::pair<DataSelector, std::string>> cases = {
      {kSelector, R"({"boolFlags":[{"id":"OUT_OF_RANGE","enabled":true},{"id":"TEMP_HIGH","enabled":false}],"pdValues":null})"},
      {{std::vector<State>{{"A", false}}, std::vector<State>{}}, R"({"boolFlags":[{"id":"A","enabled":false}],"pdValues":[]})"},
      {{}, R"({"boolFlags":null,"pdValues":null})"},
      {{std::vector<State>{{"<a&b>", true}}, std::nullopt}, R"({"boolFlags":[{"id":"\u003ca\u0026b\u003e","enabled":true}],"pdValues":null})"},
  };
  for (const auto& [selector, body] : cases) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(test::run_async(client_.PostDataSelector(background_, "dev1", selector)).has_value());
    // The peer keeps the requests of all rounds, so the latest one is at the back.
    const PeerRequest sent = peer_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/tolq/v1/dataselector/dev1");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-ROLE"), "ADMIN");
    EXPECT_EQ(sent.body, body);
  }
}

// A get followed by a post must not alter the lists: the empty pdValues comes back as [] and not
// as null. The unknown member x is lost, and boolFlags is written first whatever order was read.
TEST_F(DataSelectorClientTest, FetchedRecordGoesBackAsRead) {
  peer_.set_responder([](const PeerRequest& r) {
    if (r.method == "GET") return PeerAnswer::json(200, R"({"pdValues":[],"boolFlags":[{"id":"A","enabled":true,"x":1}]})");
    return PeerAnswer::status_only(204);
  });
  const auto selector = test::run_async(client_.GetDataSelector(background_, "dev1"));
  ASSERT_TRUE(selector.has_value()) << selector.error().message();
  ASSERT_TRUE(test::run_async(client_.PostDataSelector(background_, "dev1", *selector)).has_value());
  EXPECT_EQ(peer_.requests().back().body, R"({"boolFlags":[{"id":"A","enabled":true}],"pdValues":[]})");
}

// The base URL and the path are joined as they are, without tidying the slash between them.
TEST_F(DataSelectorClientTest, BaseUrlEndingInSlashGivesADoubledSlash) {
  const auto client = client_for(peer_.url() + "/");
  ASSERT_TRUE(test::run_async(client.PostDataSelector(background_, "dev1", kSelector)).has_value());
  EXPECT_EQ(peer_.requests().back().target, "//tolq/v1/dataselector/dev1");
}

// Every failure after the request was built is returned and logged once, with the same text.
struct FailureCase {
  std::string name;
  Call call;
  PeerAnswer answer;
  std::string message;      // the whole message, or its start when `prefix_only`
  // Set for parse errors, whose ending is the decoder's own reason and is not pinned here.
  bool prefix_only = false;
};

// Success is one exact status per call: 200 for a get and 204 for a post, so each fails on the
// other's. A post failure quotes the answer's body only if it is a JSON string, and then without
// its quotes; an object leaves the text after "Response: " empty. The body "50% off %d" checks
// that peer text is never treated as a format string.
TEST_F(DataSelectorClientTest, FailuresAreReturnedAndLoggedAtErrorLevel) {
  const std::string url = peer_.url() + "/tolq/v1/dataselector/dev1";
  const std::vector<FailureCase> cases = {
      {"get 404", kGet, PeerAnswer::json(404, R"("unknown device")"),
       "Could not access " + url + " to get the data selector. Status: 404"},
      {"get 204", kGet, PeerAnswer::status_only(204), "Could not access " + url + " to get the data selector. Status: 204"},
      {"get 200 with an array", kGet, PeerAnswer::json(200, "[]"), "Cannot parse the data selector. Error: ", true},
      {"get 200 with an empty body", kGet, PeerAnswer::status_only(200), "Cannot parse the data selector. Error: ", true},
      {"get 200 with a string enabled", kGet, PeerAnswer::json(200, R"({"boolFlags":[{"id":"A","enabled":"true"}]})"),
       "Cannot parse the data selector. Error: ", true},
      {"get, connection closed", kGet, PeerAnswer::raw_then_close(""),
       "Could not access " + url + " to get the data selector. Error: Get \"" + url +
           "\": read response: connection closed by the peer"},
      {"post 201", kPost, PeerAnswer::json(201, R"("created")"),
       "Could not save the data selector. Status: 201, Response: created"},
      {"post 200", kPost, PeerAnswer::json(200, "{}"), "Could not save the data selector. Status: 200, Response: "},
      {"post 500 with a string", kPost, PeerAnswer::json(500, R"("50% off %d")"),
       "Could not save the data selector. Status: 500, Response: 50% off %d"},
      {"post 500 with an object", kPost, PeerAnswer::json(500, R"({"error":"x"})"),
       "Could not save the data selector. Status: 500, Response: "},
      {"post, connection closed", kPost, PeerAnswer::raw_then_close(""),
       "Could not save the data selector. Error: Post \"" + url + "\": read response: connection closed by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.set_responder([&](const PeerRequest&) { return c.answer; });
    // Captures from Debug level, so that an extra line at a lower level than ERROR would also be
    // counted below.
    test::LogCapture capture(utils::log::Level::Debug);
    const auto result = c.call(client_, background_);
    const std::string out = capture.take();
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      // A message no longer than the prefix would mean that the reason was lost.
      EXPECT_GT(message.size(), c.message.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(message, c.message);
    }
    // A single newline shows that one line was logged and that the message itself contains no line
    // break.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(out.ends_with("| ERROR | " + message + "\n")) << out;
  }
}

// The port belonged to a peer that has already stopped, so connecting to it is refused. Only the
// start and the end of the message are compared, which leaves out the text between the address and
// the system's reason.
TEST_F(DataSelectorClientTest, RefusedConnectionIsATransportFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const std::string url = base + "/tolq/v1/dataselector/dev1";
  const auto client = client_for(base);
  const std::vector<std::pair<Call, std::string>> cases = {
      {kGet, "Could not access " + url + " to get the data selector. Error: Get \"" + url + "\": dial tcp 127.0.0.1:"},
      {kPost, "Could not save the data selector. Error: Post \"" + url + "\": dial tcp 127.0.0.1:"},
  };
  for (const auto& [call, prefix] : cases) {
    test::LogCapture capture(utils::log::Level::Debug);
    const auto result = call(client, background_);
    const std::string out = capture.take();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    EXPECT_TRUE(result.error().message().ends_with("Connection refused")) << result.error().message();
    EXPECT_TRUE(out.ends_with("| ERROR | " + result.error().message() + "\n")) << out;
  }
}

// The URL fails to parse before anything is sent, so get and post give the same message. Unlike
// the failures above, this one is returned without being logged. The two spaces before "Error:"
// belong to the expected text.
TEST_F(DataSelectorClientTest, MalformedBaseUrlFailsWithoutALogLine) {
  const auto client = client_for("::bad");
  const std::string url = "::bad/tolq/v1/dataselector/dev1";
  for (const Call& call : {kGet, kPost}) {
    test::LogCapture capture(utils::log::Level::Debug);
    const auto result = call(client, background_);
    const std::string out = capture.take();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "Could not create request to " + url + "  Error: parse \"" + url + "\": invalid URL (mismatch)");
    EXPECT_EQ(out, "");
  }
}

// The peer accepts the request and never answers, so only the 150 ms deadline in the context ends
// the call. The message names the read because connecting and sending had already succeeded.
TEST_F(DataSelectorClientTest, SilentPeerFailsTheReadAtTheCallersDeadline) {
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::silent(); });
  auto [ctx, cancel] = utils::with_timeout(background_, 150ms);
  test::LogCapture capture(utils::log::Level::Debug);
  const auto result = test::run_async(client_.GetDataSelector(ctx, "dev1"));
  const std::string out = capture.take();
  ASSERT_FALSE(result.has_value());
  const std::string url = peer_.url() + "/tolq/v1/dataselector/dev1";
  EXPECT_EQ(result.error().message(), "Could not access " + url + " to get the data selector. Error: Get \"" + url +
                                          "\": read response: context deadline exceeded");
  EXPECT_TRUE(out.ends_with("| ERROR | " + result.error().message() + "\n")) << out;
}

}  // namespace
}  // namespace trelvo::clients
