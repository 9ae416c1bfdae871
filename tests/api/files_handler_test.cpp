/*
 * Checks the file routes' answers, calling the handler's methods directly with no router or server
 * in between. Each test sets up an in-memory store, runs an operation through call() and compares
 * the status and the whole body, while call() itself checks the content type. The store also
 * records the names it was asked for, which shows whether and how a request reached it. Its
 * failure field makes each operation fail with a chosen error, so that the mapping from errors to
 * statuses can be tested.
 */
#include "api/files_handler.hpp"
#include "support/file_body.hpp"
#include "support/run_async.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace trelvo::api {
namespace {

using namespace std::string_literals;

constexpr std::string_view kJSONType = "application/json; charset=UTF-8";
constexpr std::string_view kDir = "/store/";

// An in-memory store that answers like the file system one: sorted names, the system's texts.
class FakeStore : public services::FileStore {
 public:
  utils::Result<utils::FileBody> ReadFile(std::string_view name) const override {
    // Recorded before anything can fail, so a name shows up even when the operation does not
    // succeed. Tests that expect no access to the store rely on this.
    names.emplace_back(name);
    if (failure) return utils::fail(*failure);
    const auto found = files.find(std::string(name));
    if (found == files.end()) return utils::fail(missing("open", name));
    return test::file_body_of(found->second);
  }
  utils::Result<std::vector<std::string>> ReadFileList() const override {
    if (failure) return utils::fail(*failure);
    // Goes out before the files are looked at, so a test can list names in an order, or with
    // bytes, that the map would not give.
    if (listing) return *listing;
    std::vector<std::string> list;
    // The map orders names by byte value: ".hidden" comes before "B.json", and that before
    // "b.json".
    for (const auto& [name, content] : files) list.push_back(name);
    return list;
  }
  utils::Result<void> RemoveFile(std::string_view name) const override {
    names.emplace_back(name);
    if (failure) return utils::fail(*failure);
    if (files.erase(std::string(name)) == 0) return utils::fail(missing("remove", name));
    return {};
  }
  utils::Result<void> WriteFile(std::string_view content, std::string_view name) const override {
    names.emplace_back(name);
    if (failure) return utils::fail(*failure);
    files[std::string(name)] = content;
    return {};
  }

  static utils::Error missing(std::string_view step, std::string_view name) {
    return utils::errorf("{} {}{}: no such file or directory", step, kDir, name);
  }

  // Mutable because the store's operations are const, while the double has to change its files and
  // record names.
  mutable std::map<std::string, std::string> files;
  mutable std::vector<std::string> names;  // the names the store was asked for, in order
  std::optional<std::vector<std::string>> listing;  // given out as it is when set
  std::optional<utils::Error> failure;               // every operation fails with it when set
};

struct Answer {
  int status;
  std::string body;
};

class FilesHandlerTest : public ::testing::Test {
 protected:
  using Operation = boost::asio::awaitable<void> (FilesHandlerImpl::*)(utils::ResponseWriter&, utils::Request&) const;

  // Runs one operation on a fresh request and writer and returns what a client would get. The
  // expectations on the headers run for every answer, errors included.
  Answer call(Operation operation, std::string_view id = {}, std::string body = {},
              std::optional<std::uint64_t> declared = std::nullopt) {
    utils::Request request;
    // An empty id leaves the parameter out altogether, as for the listing, which names no file.
    if (!id.empty()) request.params = {{"id", std::string(id)}};
    request.body = std::move(body);
    request.declared_length = declared;
    utils::ResponseWriter writer;
    writer.header().set("Content-Type", "text/html");  // set earlier in the chain: replaced
    testing::internal::CaptureStdout();  // error lines of the error answers
    test::run_async((handler.get()->*operation)(writer, request));
    testing::internal::GetCapturedStdout();
    const auto& fields = writer.header().fields();
    // Counts the fields as well as reading the value: a second Content-Type added beside the
    // earlier one would not show in a lookup of one value.
    EXPECT_EQ(std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "Content-Type"; }),
              1);
    EXPECT_EQ(writer.header().get("Content-Type"), kJSONType);
    EXPECT_TRUE(writer.started());
    // The whole body as the server sends it: a file answer's file, then what was written.
    const std::optional<utils::FileBody> file = writer.release_file();
    // A file answer comes in two parts: the content "[]" from the file and the line feed from the
    // written body give "[]\n". Other answers have no file, and the first part is empty.
    return {writer.status(), (file ? test::content_of(*file) : "") + writer.release_body()};
  }

  Answer upload(std::string_view id, std::string body, std::optional<std::uint64_t> declared = std::nullopt) {
    // The size has to be taken here, before the body is moved into the call. As a missing length
    // is filled in, an upload without one has to go through uploadUndeclared.
    if (!declared) declared = body.size();
    return call(&FilesHandlerImpl::UploadFile, id, std::move(body), declared);
  }
  Answer uploadUndeclared(std::string_view id, std::string body) {
    return call(&FilesHandlerImpl::UploadFile, id, std::move(body), std::nullopt);
  }

  static std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

  // Declared before the handler, whose initializer uses it: members are initialized in the order
  // of their declaration. Both are new for each test, so files and failures do not carry over.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FilesHandlerImpl> handler = NewFilesHandler(store, std::make_shared<utils::BlockingPool>(2));
};

bool operator==(const Answer& a, const Answer& b) { return a.status == b.status && a.body == b.body; }
// Lets a failed comparison show the status and the quoted body instead of raw bytes.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << testing::PrintToString(a.body); }

TEST_F(FilesHandlerTest, ListIsACompactJSONArrayInTheStoresOrder) {
  EXPECT_EQ(call(&FilesHandlerImpl::GetFileList), (Answer{200, "[]\n"}));
  store->files = {{"b.json", "{}"}, {"B.json", "{}"}, {".hidden", "{}"}};
  EXPECT_EQ(call(&FilesHandlerImpl::GetFileList), (Answer{200, "[\".hidden\",\"B.json\",\"b.json\"]\n"}));
  store->listing = {{"z", "<a&b>", "\xff", "q\"\\", "\xe2\x80\xa8", "\xc3\xa9"}};
  EXPECT_EQ(call(&FilesHandlerImpl::GetFileList),
            (Answer{200, R"(["z","\u003ca\u0026b\u003e","\ufffd","q\"\\","\u2028","é"])"
                         "\n"}));
}

TEST_F(FilesHandlerTest, ListFailureIs500WithTheStoresText) {
  store->failure = utils::Error("open /gone/: no such file or directory");
  EXPECT_EQ(call(&FilesHandlerImpl::GetFileList),
            (Answer{500, errorBody("open /gone/: no such file or directory")}));
}

TEST_F(FilesHandlerTest, GetAnswersTheContentAndALineFeed) {
  store->files = {{"a.json", "{\"a\":1}"}, {"empty", ""}, {"ends", "[]\n"}};
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "a.json"), (Answer{200, "{\"a\":1}\n"}));
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "empty"), (Answer{200, "\n"}));
  // The line feed is added without a look at the content, so a file that already ends with one is
  // answered with two.
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "ends"), (Answer{200, "[]\n\n"}));
  EXPECT_EQ(store->names, (std::vector<std::string>{"a.json", "empty", "ends"}));
}

TEST_F(FilesHandlerTest, GetFailureOfAnyKindIs404) {
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "missing"),
            (Answer{404, errorBody("open /store/missing: no such file or directory")}));
  // A failure other than a missing file, and one without a system error code, still gives 404 on
  // this route.
  store->failure = utils::Error("read /store/sub: is a directory");
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "sub"), (Answer{404, errorBody("read /store/sub: is a directory")}));
}

struct UploadCase {
  std::string what;
  std::string body;
  std::optional<std::uint64_t> declared;
  Answer answer;
};

// A valid JSON string of exactly this many bytes, quotes included: 999,999 gives 999,997 x's. The
// size must be at least 2, or the subtraction wraps around.
std::string jsonOfSize(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

TEST_F(FilesHandlerTest, UploadChecksSizeThenJSONThenStores) {
  const Answer tooLarge{400, errorBody("File too large")};
  const Answer notJSON{400, errorBody("Not json file")};
  const Answer stored{204, ""};
  // The limit is exclusive: 999,999 bytes are stored and 1,000,000 are refused, whether the length
  // was declared or not. A declared length is enough for a refusal, even with a body of two bytes.
  // A body that is both too large and not JSON gets the size message, which fixes the order of the
  // checks.
  const std::vector<UploadCase> cases = {
      {"999,999 bytes declared", jsonOfSize(999'999), 999'999, stored},
      {"999,999 bytes undeclared", jsonOfSize(999'999), std::nullopt, stored},
      {"1,000,000 bytes declared", jsonOfSize(1'000'000), 1'000'000, tooLarge},
      {"1,000,000 bytes undeclared", jsonOfSize(1'000'000), std::nullopt, tooLarge},
      {"declared too large, nothing read", "", 1'000'000, tooLarge},
      {"declared too large, small body", "{}", 5'000'000, tooLarge},
      {"too large and not JSON", std::string(1'000'000, 'x'), std::nullopt, tooLarge},
      {"empty", "", 0, notJSON},
      {"empty undeclared", "", std::nullopt, notJSON},
      {"two values", "{} {}", std::nullopt, notJSON},
      {"value and text", "[1] x", std::nullopt, notJSON},
      {"not JSON", "hello", std::nullopt, notJSON},
      {"object", "{\"a\":[1,2]}", std::nullopt, stored},
      {"string", "\"s\"", std::nullopt, stored},
      {"number", "-1.5e3", std::nullopt, stored},
      {"true", "true", std::nullopt, stored},
      {"false", "false", std::nullopt, stored},
      {"null", "null", std::nullopt, stored},
      {"white space kept", " \n\t{\"a\":1}\r\n ", std::nullopt, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same name, so a file left by the case before would make a refusal look
    // like a stored upload.
    store->files.clear();
    EXPECT_EQ(call(&FilesHandlerImpl::UploadFile, "f.json", c.body, c.declared), c.answer);
    if (c.answer.status == 204) {
      // The stored text is the body byte for byte, with the white space around the value kept.
      EXPECT_EQ(store->files, (std::map<std::string, std::string>{{"f.json", c.body}}));
    } else {
      EXPECT_TRUE(store->files.empty());
    }
  }
}

TEST_F(FilesHandlerTest, RefusedUploadNeverReachesTheStore) {
  upload("a", "not json");
  upload("b", "{}", 1'000'000);
  // Valid JSON, as white space may come before a value, but 1,000,001 bytes long: only the size
  // check can refuse it.
  uploadUndeclared("c", std::string(1'000'000, ' ') + "1");
  // Looks at the recorded names and not at the files, so an attempt to write that failed would be
  // noticed too.
  EXPECT_TRUE(store->names.empty());
}

TEST_F(FilesHandlerTest, SecondUploadReplacesTheFirst) {
  EXPECT_EQ(upload("f", "{\"version\":1,\"long\":\"xxxxxxxx\"}").status, 204);
  EXPECT_EQ(upload("f", "[2]").status, 204);
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "f"), (Answer{200, "[2]\n"}));
}

TEST_F(FilesHandlerTest, UploadStoreFailureIs500WithTheStoresText) {
  store->failure = utils::Error("open /store/sub: is a directory");
  EXPECT_EQ(upload("sub", "{}"), (Answer{500, errorBody("open /store/sub: is a directory")}));
}

TEST_F(FilesHandlerTest, DeleteAnswers204OrTheStoresError) {
  store->files = {{"f", "{}"}};
  EXPECT_EQ(call(&FilesHandlerImpl::DeleteFile, "f"), (Answer{204, ""}));
  EXPECT_TRUE(store->files.empty());
  // The first call removed the file, so the same request now fails in the store. That is a 500
  // here, where reading a missing file gives 404.
  EXPECT_EQ(call(&FilesHandlerImpl::DeleteFile, "f"),
            (Answer{500, errorBody("remove /store/f: no such file or directory")}));
}

// A name the file system cannot take is the request's fault on every route that names a
// file; any other store failure keeps its route's status, and so does every listing failure.
TEST_F(FilesHandlerTest, StoreFailureStatusFollowsTheSystemsError) {
  // The four numbers are the statuses expected for reading, uploading, deleting and listing. Only
  // the error code for a name that is too long turns the first three into 400; the listing takes
  // no name from the request and stays at 500.
  const struct {
    std::string what;
    std::error_code code;
    int get, upload, remove, list;
  } cases[] = {
      {"name too long", std::make_error_code(std::errc::filename_too_long), 400, 400, 400, 500},
      {"missing", std::make_error_code(std::errc::no_such_file_or_directory), 404, 500, 500, 500},
      {"not a name", std::make_error_code(std::errc::invalid_argument), 404, 500, 500, 500},
      {"no system error", {}, 404, 500, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "step /store/x: " + c.what;
    // The status has to follow from the code, while the text goes into the body unchanged in every
    // case.
    store->failure = utils::Error(text, c.code);
    EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "x"), (Answer{c.get, errorBody(text)}));
    // The body has to be valid JSON and small, or the upload would be refused with 400 before it
    // reached the failing store.
    EXPECT_EQ(upload("x", "{}"), (Answer{c.upload, errorBody(text)}));
    EXPECT_EQ(call(&FilesHandlerImpl::DeleteFile, "x"), (Answer{c.remove, errorBody(text)}));
    EXPECT_EQ(call(&FilesHandlerImpl::GetFileList), (Answer{c.list, errorBody(text)}));
  }
}

TEST_F(FilesHandlerTest, NamesReachTheStoreAsTheRouterDeliveredThem) {
  // The s suffix keeps the NUL as a fourth character; a plain literal would end at "nul". The
  // names are neither normalized nor split by the handler: ".." and "x/y" arrive as they are.
  const std::vector<std::string> ids = {"a b", "..", "x/y", "nul\0"s, "<&>"};
  for (const auto& id : ids) upload(id, "1");
  EXPECT_EQ(store->names, ids);
}

TEST_F(FilesHandlerTest, ErrorTextsAreEscapedInTheBody) {
  // The name contains a quote and a real line feed. In the expected raw string these are the
  // two-character escapes \" and \n, while the line feed after the closing brace is a real one.
  EXPECT_EQ(call(&FilesHandlerImpl::GetFile, "<a>&\"\n"),
            (Answer{404, R"({"error":"open /store/\u003ca\u003e\u0026\"\n: no such file or directory"})"
                         "\n"}));
}

}  // namespace
}  // namespace trelvo::api
