// The file endpoints over the real store in a scratch directory, called without a server.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

#include "api/files_handler.hpp"
#include "services/files_service.hpp"
#include "support/file_body.hpp"
#include "support/run_async.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Status and body together, so that one comparison checks both. The defaulted operator makes
// EXPECT_EQ work on whole answers.
struct Answer {
  int status;
  std::string body;
  bool operator==(const Answer&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages.
// PrintToString quotes the body and shows control characters such as line feeds as escapes.
void PrintTo(const Answer& a, std::ostream* os) { *os << a.status << " " << testing::PrintToString(a.body); }

// The text goes in as it is, so a caller must pass it already escaped for JSON.
std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// A store "store/" beside a sentinel file that no request may read, write or remove.
class FilesEndpointsTest : public ::testing::Test {
 protected:
  using Operation = boost::asio::awaitable<void> (api::FilesHandlerImpl::*)(utils::ResponseWriter&, utils::Request&) const;

  void SetUp() override {
    root = scratch.path();
    store = root / "store";
    fs::create_directory(store);
    sentinel = root / "sentinel";
    std::ofstream(sentinel) << "sentinel";
    // The directory is passed with a trailing slash, and pathOf builds its paths in the same form,
    // so the expected error texts match to the character.
    handler = api::NewFilesHandler(services::NewFileHandlingService(config::Vyn{store.string() + "/"}),
                                   std::make_shared<utils::BlockingPool>(2));
  }

  // Runs one handler method, chosen by member pointer, and folds its response into an Answer. It
  // also checks that each response, including errors and 204s, has the JSON content type.
  Answer call(Operation operation, std::string_view id, std::string body = {}) {
    utils::Request request;
    request.params = {{"id", std::string(id)}};
    // Has to come before the move on the next line, after which the size of body is no longer
    // reliable.
    request.declared_length = body.size();
    request.body = std::move(body);
    utils::ResponseWriter writer;
    testing::internal::CaptureStdout();
    test::run_async((handler.get()->*operation)(writer, request));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(writer.header().get("Content-Type"), "application/json; charset=UTF-8");
    // A response may hold a file as well as text. The file's content is put first and the text
    // after it, which is how a fetched file gets its closing line feed.
    const std::optional<utils::FileBody> file = writer.release_file();
    return {writer.status(), (file ? test::content_of(*file) : "") + writer.release_body()};
  }
  Answer list() { return call(&api::FilesHandlerImpl::GetFileList, {}); }
  Answer get(std::string_view id) { return call(&api::FilesHandlerImpl::GetFile, id); }
  Answer upload(std::string_view id, std::string body) { return call(&api::FilesHandlerImpl::UploadFile, id, body); }
  Answer remove(std::string_view id) { return call(&api::FilesHandlerImpl::DeleteFile, id); }

  // Joins plain strings on purpose. The path operator of std::filesystem would drop the store when
  // the name is absolute, while the error texts expect the name appended unchanged.
  std::string pathOf(std::string_view name) const { return store.string() + "/" + std::string(name); }

  // Declared first and so destroyed last, after the handler that works inside this directory.
  test::TempDir scratch;
  fs::path root;
  fs::path store;
  fs::path sentinel;
  std::shared_ptr<api::FilesHandlerImpl> handler;
};

TEST_F(FilesEndpointsTest, UploadListFetchReplaceDelete) {
  EXPECT_EQ(list(), (Answer{200, "[]\n"}));
  EXPECT_EQ(upload("b.json", "{\"b\":1}"), (Answer{204, ""}));
  EXPECT_EQ(upload("B.json", " [1, 2]\n"), (Answer{204, ""}));
  // The list is in byte order, not in order of upload: 'B' sorts before 'b' although it was stored
  // second.
  EXPECT_EQ(list(), (Answer{200, "[\"B.json\",\"b.json\"]\n"}));
  // The stored file already ends in a line feed and the answer adds its own, hence two.
  EXPECT_EQ(get("B.json"), (Answer{200, " [1, 2]\n\n"}));
  EXPECT_EQ(upload("b.json", "2"), (Answer{204, ""}));
  EXPECT_EQ(get("b.json"), (Answer{200, "2\n"}));
  // On disk there is just "2"; the extra line feed belongs to the answer.
  EXPECT_EQ(test::read_file(store / "b.json"), "2");
  EXPECT_EQ(remove("b.json"), (Answer{204, ""}));
  EXPECT_EQ(get("b.json"), (Answer{404, errorBody("open " + pathOf("b.json") + ": no such file or directory")}));
  // A missing file is a 404 when fetched but a 500 when removed.
  EXPECT_EQ(remove("b.json"), (Answer{500, errorBody("remove " + pathOf("b.json") + ": no such file or directory")}));
  EXPECT_EQ(list(), (Answer{200, "[\"B.json\"]\n"}));
}

TEST_F(FilesEndpointsTest, LargestUploadIsStoredWholeAndARefusedOneWritesNothing) {
  // The two brackets and two quotes add four bytes to the 999,995 letters, which gives 999,999.
  const std::string largest = "[\"" + std::string(999'995, 'x') + "\"]";
  ASSERT_EQ(largest.size(), 999'999u);
  EXPECT_EQ(upload("big", largest), (Answer{204, ""}));
  EXPECT_EQ(test::read_file(store / "big"), largest);
  // The added blank keeps the JSON valid and brings the size to 1,000,000, so size alone causes
  // this refusal. The earlier content must survive it, as the read below shows.
  EXPECT_EQ(upload("big", largest + " "), (Answer{400, errorBody("File too large")}));
  EXPECT_EQ(upload("other", "{"), (Answer{400, errorBody("Not json file")}));
  EXPECT_EQ(test::read_file(store / "big"), largest);
  EXPECT_EQ(list(), (Answer{200, "[\"big\"]\n"}));
}

TEST_F(FilesEndpointsTest, DirectoryNames) {
  fs::create_directory(store / "sub");
  // The error names "read" and not "open": a directory can be opened for reading, and only the
  // read fails.
  EXPECT_EQ(get("sub"), (Answer{404, errorBody("read " + pathOf("sub") + ": is a directory")}));
  EXPECT_EQ(upload("sub", "{}"), (Answer{500, errorBody("open " + pathOf("sub") + ": is a directory")}));
  EXPECT_EQ(list(), (Answer{200, "[\"sub\"]\n"}));
  // The directory is empty, so removing it succeeds just as for a file.
  EXPECT_EQ(remove("sub"), (Answer{204, ""}));
}

TEST_F(FilesEndpointsTest, NamesOutsideTheStoreNeverReachTheFileSystem) {
  // The s suffix keeps the NUL byte, which a plain literal would lose when turned into a string.
  // The last name lies inside the store, yet it must get the same refusal.
  const std::vector<std::string> ids = {".", "..", "../sentinel", "x/../../sentinel", "/" + sentinel.string(),
                                        "sentinel\0"s, ".trelvo-tmp-x"};
  for (const auto& id : ids) {
    SCOPED_TRACE(testing::PrintToString(id));
    const std::string path = pathOf(id);
    std::string escaped = path;
    if (const auto nul = escaped.find('\0'); nul != std::string::npos) escaped.replace(nul, 1, "\\u0000");
    EXPECT_EQ(get(id), (Answer{404, errorBody("open " + escaped + ": invalid argument")}));
    EXPECT_EQ(upload(id, "{\"overwritten\":true}"), (Answer{500, errorBody("open " + escaped + ": invalid argument")}));
    EXPECT_EQ(remove(id), (Answer{500, errorBody("remove " + escaped + ": invalid argument")}));
  }
  EXPECT_EQ(test::read_file(sentinel), "sentinel");
  EXPECT_TRUE(fs::is_empty(store));
  EXPECT_EQ(list(), (Answer{200, "[]\n"}));
}

// The file system's limit on a name is the request's fault: 400 on every route, with the
// store's text; the longest name that fits is stored.
TEST_F(FilesEndpointsTest, NamesTooLongForTheFileSystemAre400) {
  // 256 is one byte more than the longest name accepted below.
  for (const std::size_t size : {256, 4096}) {
    const std::string name(size, 'n');
    SCOPED_TRACE(size);
    EXPECT_EQ(get(name), (Answer{400, errorBody("open " + pathOf(name) + ": file name too long")}));
    EXPECT_EQ(upload(name, "{}"), (Answer{400, errorBody("open " + pathOf(name) + ": file name too long")}));
    EXPECT_EQ(remove(name), (Answer{400, errorBody("remove " + pathOf(name) + ": file name too long")}));
  }
  EXPECT_TRUE(fs::is_empty(store));
  EXPECT_EQ(upload(std::string(255, 'n'), "{}"), (Answer{204, ""}));
  EXPECT_EQ(get(std::string(255, 'n')), (Answer{200, "{}\n"}));
}

}  // namespace
}  // namespace trelvo
