// The executable's file store facing entries that someone with access to its directory left
// there, and names the file system cannot take: real HTTP against the running process.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/scratch.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::call;
using test::kAdmin;
using test::Service;

constexpr std::string_view kFiles = "/api/trelvo/v1/files";
constexpr std::string_view kJSONType = "application/json; charset=UTF-8";

// Builds the exact 404 body by joining the store path and the name with nothing between them, so
// `store()` has to end with its slash. The name goes in unescaped: pass only names that JSON needs
// no escape for.
std::string missingBody(const Service& service, std::string_view name) {
  return "{\"error\":\"open " + service.store() + std::string(name) + ": no such file or directory\"}\n";
}

TEST(StoreEntries, ALinkOutOfTheStoreIsNeitherServedNorListed) {
  const test::TempDir outside;
  const std::string secret = "{\"outside\":\"secret-7f3a\"}";
  test::write_file(outside.path("secret.json"), secret);
  // The callback fills the store directory. It receives the path with its trailing slash, so a
  // bare file name can be appended.
  Service service("http://127.0.0.1:1", {}, [&](const std::string& store) {
    fs::create_symlink(outside.path("secret.json"), store + "evil.json");
    test::write_file(store + "plain.json", "{}");
  });
  ASSERT_TRUE(service.ready());

  const test::HttpResponse link = call(service.port(), "GET", std::string(kFiles) + "/evil.json");
  // The control: a name that was never created. The link has to give the same status and the same
  // wording, so an answer does not tell that an entry is there.
  const test::HttpResponse missing = call(service.port(), "GET", std::string(kFiles) + "/nothing.json");
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(link.status, missing.status);
  EXPECT_EQ(link.header("Content-Type"), kJSONType);
  EXPECT_EQ(link.body, missingBody(service, "evil.json"));
  EXPECT_EQ(missing.body, missingBody(service, "nothing.json"));
  EXPECT_THAT(link.body, Not(HasSubstr("secret-7f3a")));

  // The ordinary file beside the link shows that the listing works and leaves out just the link.
  EXPECT_EQ(call(service.port(), "GET", kFiles).body, "[\"plain.json\"]\n");
  EXPECT_EQ(test::read_file(outside.path("secret.json")), secret);
}

// A FIFO's open waits for a writer unless told not to: each GET would hold a serving thread
// for good, and a few of them the whole server.
TEST(StoreEntries, AFifoAnswersAsMissingAtOnceAndTheServerGoesOn) {
  Service service("http://127.0.0.1:1", {}, [](const std::string& store) {
    // `ASSERT_EQ` returns from the enclosing function, here the lambda, which therefore has to
    // return void.
    ASSERT_EQ(::mkfifo((store + "fifo.json").c_str(), 0666), 0);
  });
  ASSERT_TRUE(service.ready());

  constexpr int kRequests = 8;
  // Both vectors get their full size before the threads start. Each thread writes its own slot, so
  // no lock is needed and no element moves.
  std::vector<test::HttpResponse> answers(kRequests);
  std::vector<std::string> failures(kRequests);
  {
    // Declared inside the block so that the `jthread` destructors join at its closing brace; the
    // checks below then read finished results.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, i] {
        test::HttpClient client(service.port(), 5s);
        auto answer = client.request("GET", std::string(kFiles) + "/fifo.json", kAdmin);
        if (answer) answers[i] = *answer;
        else failures[i] = answer.error().message();
      });
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(answers[i].status, 404);
    EXPECT_EQ(answers[i].body, missingBody(service, "fifo.json"));
  }

  // A new connection after the eight FIFO requests shows that the server still has a thread to
  // answer with.
  test::HttpClient health(service.port(), 5s);
  const auto healthz = health.request("GET", "/healthz");
  ASSERT_TRUE(healthz.has_value()) << healthz.error().message();
  EXPECT_EQ(healthz->status, 200);
  EXPECT_EQ(call(service.port(), "GET", kFiles).body, "[]\n");
}

// A name is bytes: 128 two-byte letters are as long as 256 ASCII ones.
TEST(StoreEntries, ANameTooLongForTheFileSystemIs400WithAJSONError) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());

  std::string accented, accentedTarget;
  // 128 rounds of two bytes make a 256-byte name, one byte over the limit of 255, while its
  // escaped form in the target takes 768 characters.
  for (int i = 0; i < 128; ++i) {
    accented += "\xc3\xa9";
    accentedTarget += "%C3%A9";
  }
  const struct {
    std::string segment;  // as sent in the target
    std::string name;     // as the store sees it
  } cases[] = {{std::string(256, 'n'), std::string(256, 'n')}, {accentedTarget, accented}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment.substr(0, 12));
    const std::string target = std::string(kFiles) + "/" + c.segment;
    // The tail that all three errors share, with the decoded name. Only the operation in front
    // differs: "open" for GET and POST, "remove" for DELETE.
    const std::string tooLong = service.store() + c.name + ": file name too long\"}\n";
    const test::HttpResponse got = call(service.port(), "GET", target);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.header("Content-Type"), kJSONType);
    EXPECT_EQ(got.body, "{\"error\":\"open " + tooLong);
    const test::HttpResponse uploaded = call(service.port(), "POST", target, R"({"k":1})");
    EXPECT_EQ(uploaded.status, 400);
    EXPECT_EQ(uploaded.header("Content-Type"), kJSONType);
    EXPECT_EQ(uploaded.body, "{\"error\":\"open " + tooLong);
    const test::HttpResponse removed = call(service.port(), "DELETE", target);
    EXPECT_EQ(removed.status, 400);
    EXPECT_EQ(removed.body, "{\"error\":\"remove " + tooLong);
  }
  // The refused uploads left nothing behind, not even a temporary file. This has to run before the
  // successful upload below, which adds an entry.
  EXPECT_TRUE(fs::is_empty(service.store()));

  // The longest name that fits is an ordinary one.
  const std::string longest(255, 'n');
  // With 255 bytes there is no room for a suffix: an upload written first under this name plus an
  // ending would fail here.
  EXPECT_EQ(call(service.port(), "POST", std::string(kFiles) + "/" + longest, R"({"k":1})").status, 204);
  EXPECT_EQ(call(service.port(), "GET", std::string(kFiles) + "/" + longest).body, "{\"k\":1}\n");
}

}  // namespace
}  // namespace trelvo
