// The file routes over real HTTP: the server, the router and the store in a scratch
// directory, with request targets as clients send them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/files_handler.hpp"
#include "api/router.hpp"
#include "services/files_service.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/scratch.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;

// The device routes are not under test here.
class NoDevices : public api::VynHandler {
 public:
  // Each override answers 418, a status that no test here expects, so a file request routed to a
  // device handler by mistake fails its status check.
  boost::asio::awaitable<void> BuildVYNConfiguration(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
  boost::asio::awaitable<void> CheckVYNConfiguration(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
  boost::asio::awaitable<void> PreviewVYNConfiguration(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
  boost::asio::awaitable<void> EditVYNConfiguration(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
  boost::asio::awaitable<void> DeleteVYNScript(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
  boost::asio::awaitable<void> GetVYNScript(utils::ResponseWriter& w, utils::Request&) const override {
    co_return w.write_header(418);
  }
};

// Frames `body` for Transfer-Encoding: chunked, with sizes in hex. "abcde" in pieces of 2 becomes
// 2, ab, 2, cd, 1, e and then the closing 0, each ended by CRLF. `chunk` must not be zero, or the
// loop would never advance.
std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    const std::string_view part = body.substr(i, chunk);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  // The zero-sized chunk and blank line end the message; an empty body consists of just these.
  return out + "0\r\n\r\n";
}

class FilesHttpTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server is constructed before the store directory
  // exists. The sentinel lies beside the store, one ".." away from it.
  FilesHttpTest() {
    fs::create_directory(scratch.path("store"));
    test::write_file(scratch.path("sentinel"), "sentinel");
  }

  // Opens a new client for each request. A transport failure is recorded without ending the test,
  // and the caller gets a default response to compare.
  test::HttpResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                          test::HeaderList headers = {}) {
    headers.emplace_back("X-ROLE", "ADMIN");
    test::HttpClient client(server.port());
    auto response = client.request(method, target, headers, body);
    if (!response) ADD_FAILURE() << method << " " << target << ": " << response.error().message();
    return response.value_or(test::HttpResponse{});
  }

  std::string store() const { return scratch.path("store/"); }

  // Declared before the server, whose initializer uses its path, and therefore destroyed after it.
  test::TempDir scratch;
  test::RunningServer server{api::NewRouter(
      api::NewFilesHandler(services::NewFileHandlingService(config::Vyn{scratch.path("store/")}),
                           std::make_shared<utils::BlockingPool>(2)),
      std::make_shared<NoDevices>())};
};

TEST_F(FilesHttpTest, UploadsFetchesListsAndDeletes) {
  EXPECT_EQ(send("GET", "/api/trelvo/v1/files").body, "[]\n");
  // The space after the closing brace shows that the upload is kept byte for byte, not parsed and
  // written out again.
  EXPECT_EQ(send("POST", "/api/trelvo/v1/files/a%20b.json", R"({"k": [1, 2]} )").status, 204);
  EXPECT_EQ(test::read_file(store() + "a b.json"), R"({"k": [1, 2]} )");

  const test::HttpResponse fetched = send("GET", "/api/trelvo/v1/files/a%20b.json");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.header("Content-Type"), "application/json; charset=UTF-8");
  // The stored bytes come back with their own trailing space, plus a newline that is not in the
  // file.
  EXPECT_EQ(fetched.body, "{\"k\": [1, 2]} \n");
  EXPECT_EQ(send("GET", "/api/trelvo/v1/files").body, "[\"a b.json\"]\n");

  EXPECT_EQ(send("DELETE", "/api/trelvo/v1/files/a%20b.json").status, 204);
  const test::HttpResponse gone = send("GET", "/api/trelvo/v1/files/a%20b.json");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"open " + store() + "a b.json: no such file or directory\"}\n");
}

TEST_F(FilesHttpTest, RefusesUploadsAboveTheLimitWithOrWithoutADeclaredLength) {
  // Two bytes, 999,995 and two more make 999,999. The added space below makes 1,000,000 and leaves
  // the JSON valid, so size alone is the reason for refusal.
  const std::string largest = "[\"" + std::string(999'995, 'x') + "\"]";
  ASSERT_EQ(largest.size(), 999'999u);
  const std::string too_large = largest + " ";
  const std::vector<test::HeaderList> framings = {{}, {{"Transfer-Encoding", "chunked"}}};
  for (const test::HeaderList& framing : framings) {
    const bool is_chunked = !framing.empty();
    SCOPED_TRACE(is_chunked ? "chunked" : "Content-Length");
    // In chunks of 65536 the largest body is 15 full chunks and one of 16,959 bytes. The size
    // lines push the transfer past 999,999 bytes, yet it must be accepted: the limit applies to
    // the decoded body.
    const auto body = [&](const std::string& b) { return is_chunked ? chunked(b, 65536) : b; };
    EXPECT_EQ(send("POST", "/api/trelvo/v1/files/big", body(largest), framing).status, 204);
    EXPECT_EQ(test::read_file(store() + "big"), largest);
    const test::HttpResponse refused = send("POST", "/api/trelvo/v1/files/big", body(too_large), framing);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"File too large\"}\n");
    // A refused upload must leave the earlier file whole, neither truncated nor partly
    // overwritten.
    EXPECT_EQ(test::read_file(store() + "big"), largest);
  }
}

TEST_F(FilesHttpTest, NoTargetReachesOutsideTheStore) {
  // Each raw path segment, and the name the store must see for it (nothing: refused).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..", ""},
      {".", ""},
      {"%2E%2E", "%2E%2E"},
      {"..%2Fsentinel", "..%2Fsentinel"},
      {"%2E%2E%2Fsentinel", "%2E%2E%2Fsentinel"},
      {"%2F..%2Fsentinel", "%2F..%2Fsentinel"},
  };
  for (const auto& [segment, stored] : cases) {
    SCOPED_TRACE(segment);
    const std::string target = "/api/trelvo/v1/files/" + segment;
    // Nothing is stored under the name yet, so 404 is due; reaching the sentinel would give its
    // content instead.
    EXPECT_EQ(send("GET", target).status, 404);
    const test::HttpResponse uploaded = send("POST", target, R"({"overwritten":true})");
    if (stored.empty()) {
      EXPECT_EQ(uploaded.status, 500);
      EXPECT_NE(uploaded.body.find("invalid argument"), std::string::npos) << uploaded.body;
    } else {
      EXPECT_EQ(uploaded.status, 204);
      EXPECT_EQ(test::read_file(store() + stored), R"({"overwritten":true})");
    }
    // Clears the upload for the final emptiness check and tries the same target with DELETE. The
    // status is ignored since refused names stored nothing; the sentinel check that follows covers
    // reading, writing and deleting.
    send("DELETE", target);
    EXPECT_EQ(test::read_file(scratch.path("sentinel")), "sentinel");
  }
  // A NUL byte is no part of any name: refused before the store is asked.
  EXPECT_EQ(send("GET", "/api/trelvo/v1/files/%00").status, 400);
  EXPECT_EQ(send("POST", "/api/trelvo/v1/files/%00", R"({"overwritten":true})").status, 400);
  // Also whatever a path cleaner would make of dot segments: they are segments of their own.
  EXPECT_EQ(send("GET", "/api/trelvo/v1/files/../../sentinel").status, 404);
  EXPECT_TRUE(fs::is_empty(store()));
  // Just the store and the sentinel may remain; a third entry would be a file written outside the
  // store.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace trelvo
