// /healthz and /metrics as handlers: the peer check's answer, the body.

#include "api/ops_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace trelvo::api {
namespace {

using ::testing::HasSubstr;

// Reaches the peer, or fails with `failure` when it is not empty.
class PeerDouble : public services::PeerProbe {
 public:
  // An empty message means success, so this double cannot stand for a failure without text.
  explicit PeerDouble(std::string failure = {}) : failure_(std::move(failure)) {}
  // An asio awaitable starts when it is awaited, so calls counts checks that really ran, not
  // awaitables merely created.
  boost::asio::awaitable<utils::Result<void>> CheckPeer(const utils::Context& /*ctx*/) const override {
    ++calls;
    if (!failure_.empty()) co_return utils::fail(utils::Error(failure_));
    co_return utils::Result<void>{};
  }
  // Mutable because CheckPeer is const, and public so that tests can read it directly.
  mutable std::atomic<int> calls{0};

 private:
  std::string failure_;
};

struct Answer {
  int status;
  std::string body;
  std::string contentType;
};

// Builds a fresh handler for each request but shares the caller's peer, so the call count adds up
// over several requests. The answer is copied out before the writer goes away.
Answer healthz(const std::shared_ptr<PeerDouble>& peer, std::string target) {
  const OpsHandlerImpl handler(peer, std::make_shared<metrics::Metrics>(metrics::BuildInfo{}));
  utils::Request r;
  r.method = "GET";
  r.target = std::move(target);
  utils::ResponseWriter w;
  test::run_async(handler.Healthz(w, r));
  return {w.status(), w.body(), std::string(w.header().get("Content-Type"))};
}

// Without peer, with peer=0 or with an unrelated parameter the answer is 200 and the count stays
// 0; peer=1 raises it to 1.
TEST(Healthz, AsksThePeerOnlyForPeerOne) {
  auto peer = std::make_shared<PeerDouble>();
  for (const std::string target : {"/healthz", "/healthz?peer=0", "/healthz?other=1"}) {
    const Answer answer = healthz(peer, target);
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body, "{\"status\":\"ok\"}\n") << target;
    EXPECT_EQ(answer.contentType, "application/json; charset=UTF-8") << target;
  }
  EXPECT_EQ(peer->calls, 0);
  EXPECT_EQ(healthz(peer, "/healthz?peer=1").status, 200);
  EXPECT_EQ(peer->calls, 1);
}

TEST(Healthz, AnswersDegradedWithThePeersMessageEscaped) {
  auto peer = std::make_shared<PeerDouble>(R"(Error: "dial" <refused> & gone)");
  // The peer would fail, yet the plain check stays 200 because it does not ask.
  EXPECT_EQ(healthz(peer, "/healthz").status, 200);
  const Answer answer = healthz(peer, "/healthz?peer=1");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body,
            R"({"status":"degraded","peer":"Error: \"dial\" \u003crefused\u003e \u0026 gone"})"
            "\n");
}

TEST(Healthz, RefusesAPeerValueOtherThanZeroOrOne) {
  test::LogCapture capture;  // the refusal is logged as every endpoint error is
  auto peer = std::make_shared<PeerDouble>();
  // A present but empty value is refused, unlike a missing parameter. %31 is the escape of the
  // digit 1 and still does not count as 1.
  for (const std::string target : {"/healthz?peer=true", "/healthz?peer=", "/healthz?peer", "/healthz?peer=%31"}) {
    const Answer answer = healthz(peer, target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "{\"error\":\"the query parameter peer takes 0 or 1\"}\n") << target;
  }
  EXPECT_EQ(peer->calls, 0);
}

TEST(Healthz, RefusesATargetWhoseQueryDoesNotParse) {
  test::LogCapture capture;
  auto peer = std::make_shared<PeerDouble>();
  // In the first target peer=1 is fine by itself, but the bad escape in x spoils the whole query,
  // so the peer is not asked. In the second the escape is cut short.
  for (const std::string target : {"/healthz?peer=1&x=%zz", "/healthz?peer=%3"}) {
    const Answer answer = healthz(peer, target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "{\"error\":\"the request target is not a valid URL\"}\n") << target;
  }
  EXPECT_EQ(peer->calls, 0);
}

TEST(MetricsRoute, ServesTheExpositionAsPrometheusText) {
  auto metrics = std::make_shared<metrics::Metrics>(metrics::BuildInfo{.branch = "b", .commit = "c", .id = "i"});
  // One stored file makes the counter read 1 in the sample line below.
  metrics->CountFileStored();
  const OpsHandlerImpl handler(std::make_shared<PeerDouble>(), metrics);
  utils::Request r;
  utils::ResponseWriter w;
  test::run_async(handler.Metrics(w, r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The leading line feed ties the match to the start of a line, so a HELP or TYPE comment naming
  // the same metric cannot satisfy it.
  EXPECT_THAT(w.body(), HasSubstr("\ntrelvo_files_stored_total 1\n"));
  EXPECT_THAT(w.body(), HasSubstr("# TYPE trelvo_build_info gauge\n"));
}

}  // namespace
}  // namespace trelvo::api
