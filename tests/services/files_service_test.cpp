/*
 * Checks a file store by driving its service against a real directory and then looking at the disk
 * through separate helpers, so that a mistake shared by the service's reading and writing would
 * still show. The fixture builds a fresh store for each test next to a file the store must not
 * touch, and tests compare results, exact error messages and raw directory entries. Small guards
 * change process or file state, such as the umask, a size limit or the immutable flag, and undo it
 * when they go out of scope. The later tests cover foreign entries, interrupted writes and
 * concurrent use.
 */
#include "services/files_service.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file_body.hpp"
#include "support/scratch.hpp"

namespace trelvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
// bits. stat follows links, so for a link these are the target's bits. If stat fails, the test
// records it and the result is 0, because info starts zeroed.
mode_t permissionBits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every name in the directory, the store's hidden ones included.
std::set<std::string> rawEntries(const fs::path& dir) {
  // Directory iteration has no defined order; the set sorts the names so that they can be compared
  // with a literal.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The umask belongs to the whole process, so a test that left it changed would affect the files of
// later tests. umask can only be read by setting it, which is why the old value is taken from the
// call that installs the new one.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets the immutable attribute (which stops root as well) and clears it again.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(const fs::path& path) : path_(path) { ok_ = setFlag(true); }
  // Clears the flag only if this guard managed to set it. While the flag stands, the entry cannot
  // be changed or unlinked, so it has to go before anything cleans up.
  ~ImmutableGuard() {
    if (ok_) setFlag(false);
  }
  bool ok() const { return ok_; }

 private:
  bool setFlag(bool on) {
    // A read-only open is enough for the attribute ioctls and also works on a directory, which the
    // unwritable-directory test relies on.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      // The flags are read first and written back with one bit changed, so the file's other
      // attributes survive.
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  bool ok_ = false;
};

// A store directory "store/" inside a scratch directory that also holds a sentinel file,
// which no operation on the store may ever reach.
class FilesServiceTest : public ::testing::Test {
 protected:
  // The store directory has to exist before the service is used, since the service does not create
  // it. The configured directory ends in a slash, and names are appended to it as they are.
  void SetUp() override {
    root = scratch.path();
    store = root / "store";
    fs::create_directory(store);
    sentinel = root / "sentinel";
    test::write_file(sentinel, "sentinel");
    service = NewFileHandlingService(config::Vyn{store.string() + "/"});
  }

  // Joins by plain concatenation, because error messages are expected to hold the directory and
  // the name exactly as given. The path operator would not do: joining a name that starts with a
  // slash discards the store part.
  std::string pathOf(std::string_view name) const { return store.string() + "/" + std::string(name); }

  // Declared first and so destroyed last, after the service that works inside it.
  test::TempDir scratch;
  fs::path root;
  fs::path store;
  fs::path sentinel;
  std::shared_ptr<FilesHandlingService> service;
};

TEST_F(FilesServiceTest, NewFileGetsFullPermissionsLessTheCreationMask) {
  for (const mode_t mask : {0000, 0022, 0027, 0077}) {
    const UmaskGuard umask(mask);
    // to_string prints the mask in decimal, so 0022 gives "new-18". What matters is that the four
    // names differ: each write then creates a file instead of replacing one, which would keep the
    // old permissions.
    const std::string name = "new-" + std::to_string(mask);
    ASSERT_TRUE(service->WriteFile("{}", name).has_value());
    // With mask 0027, for example, 0666 & ~0027 is 0640; with 0077 it is 0600.
    EXPECT_EQ(permissionBits(store / name), 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(FilesServiceTest, ReplacingKeepsTheExistingFilesPermissions) {
  // With an empty mask a newly created file would get 0666, so finding 0640 afterwards can only
  // mean that the old file's bits were carried over.
  const UmaskGuard umask(0);
  test::write_file(store / "f", "old");
  fs::permissions(store / "f", fs::perms(0640));
  ASSERT_TRUE(service->WriteFile("new", "f").has_value());
  EXPECT_EQ(permissionBits(store / "f"), 0640);
  EXPECT_EQ(test::read_file(store / "f"), "new");
}

TEST_F(FilesServiceTest, ContentIsStoredAndReadByteForByte) {
  const std::vector<std::string> contents = {
      "{\"a\":1}",
      "",
      "no line end",
      "line end\n",
      "nul\0inside and \xff\xfe invalid UTF-8"s,
      std::string(999'999, 'x'),
  };
  // All contents go to the same name, so each round after the first is also a replacement,
  // including one by empty content and one from empty content. The s suffix on the literal with a
  // NUL keeps the bytes after it.
  for (const auto& content : contents) {
    ASSERT_TRUE(service->WriteFile(content, "f").has_value());
    EXPECT_EQ(test::read_file(store / "f"), content);
    const auto read = service->ReadFile("f");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(test::content_of(*read), content);
  }
}

// Writing over the old bytes without cutting the file would leave "[],2,3,4,5,6,7,8,9]" after the
// second write.
TEST_F(FilesServiceTest, ShorterContentReplacesLongerWhole) {
  ASSERT_TRUE(service->WriteFile("[1,2,3,4,5,6,7,8,9]", "f").has_value());
  ASSERT_TRUE(service->WriteFile("[]", "f").has_value());
  EXPECT_EQ(test::content_of(*service->ReadFile("f")), "[]");
  ASSERT_TRUE(service->WriteFile("", "f").has_value());
  EXPECT_EQ(fs::file_size(store / "f"), 0u);
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"f"});
}

// A message is the step, the configured directory with the name, and the reason in lower case. The
// step tells where it failed: a directory can be opened for reading, so ReadFile fails only at the
// read, while WriteFile is already refused at the open.
TEST_F(FilesServiceTest, FailuresCarryTheStepThePathAndTheSystemsReason) {
  fs::create_directory(store / "sub");
  fs::create_directory(store / "full");
  test::write_file(store / "full" / "x", "x");
  test::write_file(store / "plain", "x");

  EXPECT_EQ(service->ReadFile("missing").error().message(), "open " + pathOf("missing") + ": no such file or directory");
  EXPECT_EQ(service->ReadFile("sub").error().message(), "read " + pathOf("sub") + ": is a directory");
  EXPECT_EQ(service->WriteFile("{}", "sub").error().message(), "open " + pathOf("sub") + ": is a directory");
  EXPECT_EQ(service->RemoveFile("missing").error().message(),
            "remove " + pathOf("missing") + ": no such file or directory");
  EXPECT_EQ(service->RemoveFile("full").error().message(), "remove " + pathOf("full") + ": directory not empty");
  // A name below a plain file: the directory part is not one.
  const auto nested = NewFileHandlingService(config::Vyn{pathOf("plain") + "/"});
  EXPECT_EQ(nested->WriteFile("{}", "x").error().message(), "open " + pathOf("plain") + "/x: not a directory");
  // A failed write of a directory name leaves nothing behind.
  EXPECT_EQ(rawEntries(store), (std::set<std::string>{"full", "plain", "sub"}));
}

TEST_F(FilesServiceTest, UnreadableFileFailsToOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::write_file(store / "secret", "{}");
  fs::permissions(store / "secret", fs::perms::none);
  EXPECT_EQ(service->ReadFile("secret").error().message(), "open " + pathOf("secret") + ": permission denied");
  // The directory itself is writable, so putting a new file in place by rename would be allowed.
  // The refusal expected here has to come from the permissions of the existing file.
  EXPECT_EQ(service->WriteFile("{}", "secret").error().message(), "open " + pathOf("secret") + ": permission denied");
}

TEST_F(FilesServiceTest, MissingDirectoryFailsEveryOperation) {
  const std::string dir = (root / "absent").string() + "/";
  const auto absent = NewFileHandlingService(config::Vyn{dir});
  EXPECT_EQ(absent->ReadFileList().error().message(), "open " + dir + ": no such file or directory");
  EXPECT_EQ(absent->ReadFile("f").error().message(), "open " + dir + "f: no such file or directory");
  EXPECT_EQ(absent->WriteFile("{}", "f").error().message(), "open " + dir + "f: no such file or directory");
  EXPECT_EQ(absent->RemoveFile("f").error().message(), "remove " + dir + "f: no such file or directory");
  // A failed write must not create the missing directory as a side effect.
  EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_F(FilesServiceTest, ListingOfAnEmptyDirectoryIsEmpty) {
  const auto names = service->ReadFileList();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_TRUE(names->empty());
}

TEST_F(FilesServiceTest, ListingHoldsEveryEntrySortedByBytes) {
  for (const char* name : {"b", "B", "a", "a b", "Z", ".hidden", "\xc3\xa9t\xc3\xa9", "~"}) test::write_file(store / name, "{}");
  fs::create_directory(store / "sub");
  const auto names = service->ReadFileList();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Bytes compare as unsigned values, so capitals come before small letters, "a" before the longer
  // "a b", and the name starting with 0xC3 after "~" (0x7E). Compared as signed characters, that
  // last name would come first. Hidden names and subdirectories are listed too.
  const std::vector<std::string> expected = {".hidden", "B", "Z", "a", "a b", "b", "sub", "~", "\xc3\xa9t\xc3\xa9"};
  EXPECT_EQ(*names, expected);
}

// More entries than one read of the directory returns.
TEST_F(FilesServiceTest, ListingHoldsEveryEntryOfALargeDirectory) {
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    // The zero padding makes counting order equal to byte order, so expected needs no sorting;
    // without it "10" would come before "2". Each name has 105 characters, which makes 157,500
    // bytes of names in all.
    expected.push_back(fmt::format("{:04d}-{}", i, std::string(100, 'n')));
    test::write_file(store / expected.back(), "{}");
  }
  const auto names = service->ReadFileList();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, expected);
}

TEST_F(FilesServiceTest, ListingOfAPlainFileFailsReadingEntries) {
  test::write_file(store / "plain", "x");
  // No slash is added to the directory here. With one, the system would refuse to open a plain
  // file, and the failure would not get as far as reading entries.
  const auto listing = NewFileHandlingService(config::Vyn{pathOf("plain")})->ReadFileList();
  EXPECT_EQ(listing.error().message(), "readdirent " + pathOf("plain") + ": not a directory");
}

TEST_F(FilesServiceTest, RemoveTakesFilesAndEmptyDirectories) {
  test::write_file(store / "f", "{}");
  fs::create_directory(store / "empty");
  EXPECT_TRUE(service->RemoveFile("f").has_value());
  EXPECT_TRUE(service->RemoveFile("empty").has_value());
  EXPECT_TRUE(fs::is_empty(store));
}

// A file that cannot be unlinked: rmdir says "not a directory", so unlink's reason is the one given.
TEST_F(FilesServiceTest, RemoveReportsUnlinksReasonForAFile) {
  test::write_file(store / "locked", "{}");
  // Taken after the file is written, since an immutable file cannot be written, and released at
  // the end of the test body, before the fixture is torn down.
  const ImmutableGuard locked(store / "locked");
  if (!locked.ok()) GTEST_SKIP() << "cannot set the immutable attribute here";
  EXPECT_EQ(service->RemoveFile("locked").error().message(), "remove " + pathOf("locked") + ": operation not permitted");
}

TEST_F(FilesServiceTest, NamesThatAreNotOneSegmentNeverReachTheFileSystem) {
  fs::create_directory(store / "sub");
  // These are the empty name, the dot names, names with a slash, and names with a NUL. The s
  // suffix keeps the final NUL: passed on as a C string, the last two would be cut to "sentinel"
  // and "..", so a check of the visible part alone is not enough.
  const std::vector<std::string> names = {
      "", ".", "..", "../sentinel", "sub/../../sentinel", "/" + sentinel.string(), "sub/", "sentinel\0"s, "..\0"s,
  };
  for (const auto& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string path = pathOf(name);
    EXPECT_EQ(service->ReadFile(name).error().message(), "open " + path + ": invalid argument");
    // The content differs from the sentinel's, so a write that got through would show in the
    // comparison below.
    EXPECT_EQ(service->WriteFile("{\"x\":1}", name).error().message(), "open " + path + ": invalid argument");
    EXPECT_EQ(service->RemoveFile(name).error().message(), "remove " + path + ": invalid argument");
    EXPECT_EQ(test::read_file(sentinel), "sentinel");
  }
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"sub"});
  EXPECT_EQ(rawEntries(root), (std::set<std::string>{"sentinel", "store"}));
}

// Names longer than a directory entry holds are refused as too long by every operation; the
// longest that fits works.
TEST_F(FilesServiceTest, NamesLongerThanTheFileSystemTakesAreTooLong) {
  // A name of exactly NAME_MAX bytes must work in full. The temporary file of a write therefore
  // cannot be named by adding to the target's name, as the result would no longer fit in a
  // directory entry.
  const std::string longest(NAME_MAX, 'n');
  ASSERT_TRUE(service->WriteFile("{}", longest).has_value());
  EXPECT_EQ(test::content_of(*service->ReadFile(longest)), "{}");
  EXPECT_EQ(*service->ReadFileList(), std::vector<std::string>{longest});
  EXPECT_TRUE(service->RemoveFile(longest).has_value());

  // The sizes are one byte past the limit, well past it, and 5000, which also exceeds Linux's
  // limit of 4096 for a whole path. The reason must be the same for all three.
  for (const std::size_t size : {NAME_MAX + 1, 1000, 5000}) {
    const std::string name(size, 'n');
    SCOPED_TRACE(size);
    const std::string reason = ": file name too long";
    const auto read = service->ReadFile(name);
    const auto written = service->WriteFile("{}", name);
    const auto removed = service->RemoveFile(name);
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(written.has_value());
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(read.error().message(), "open " + pathOf(name) + reason);
    EXPECT_EQ(written.error().message(), "open " + pathOf(name) + reason);
    EXPECT_EQ(removed.error().message(), "remove " + pathOf(name) + reason);
    for (const utils::Error* error : {&read.error(), &written.error(), &removed.error()}) {
      EXPECT_EQ(error->code(), std::errc::filename_too_long);
    }
  }
  EXPECT_TRUE(fs::is_empty(store));
}

TEST_F(FilesServiceTest, FailuresCarryTheSystemsErrorNumber) {
  EXPECT_EQ(service->ReadFile("missing").error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(service->RemoveFile("missing").error().code(), std::errc::no_such_file_or_directory);
  // A name refused by the service's own rules carries an error code just like a failure reported
  // by the system.
  EXPECT_EQ(service->ReadFile("..").error().code(), std::errc::invalid_argument);
  fs::create_directory(store / "sub");
  EXPECT_EQ(service->WriteFile("{}", "sub").error().code(), std::errc::is_a_directory);
}

// ReadFile on a thread of its own: an open that blocks (a FIFO without a writer) fails the
// test after a few seconds instead of hanging it, and is then released through the write end.
utils::Result<utils::FileBody> readPromptly(const FilesHandlingService& service, const std::string& name,
                                            const fs::path& path) {
  // The async policy is needed: under the default one the call may be deferred, and wait_for would
  // then return at once without having started the read.
  auto read = std::async(std::launch::async, [&] { return service.ReadFile(name); });
  if (read.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading " << path << " still blocks after 5 s";
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    auto result = read.get();
    if (writer >= 0) ::close(writer);
    return result;
  }
  return read.get();
}

// A listening Unix socket bound at `path`; the descriptor stays open for the test's length.
int bindSocket(const fs::path& path) {
  // Binding is what creates the socket's directory entry. The caller owns the returned descriptor
  // and has to close it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the final NUL. A longer path would be cut by the copy below, and
  // the entry would appear under another name.
  EXPECT_LT(path.string().size(), sizeof address.sun_path) << path;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// Entries that are neither a regular file nor a directory, as someone with access to the
// directory could leave them. The store neither follows nor opens them: each reads as a
// missing file, is left out of the listing, and an upload replaces the entry itself.
TEST_F(FilesServiceTest, EntriesThatAreNotFilesReadAsMissingAndAreReplacedWhole) {
  fs::create_directory(root / "outside");
  test::write_file(root / "outside" / "inner.json", "outside");
  // Set by the socket case through its capture by reference; -1 means there is nothing to close.
  int socketFd = -1;
  const struct {
    std::string what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"link to a file outside", [&](const fs::path& at) { fs::create_symlink(sentinel, at); }},
      {"link to a directory outside", [&](const fs::path& at) { fs::create_directory_symlink(root / "outside", at); }},
      {"link to a file inside", [&](const fs::path& at) { fs::create_symlink("plain.json", at); }},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(root / "nothing", at); }},
      {"FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << std::strerror(errno); }},
      {"socket", [&](const fs::path& at) { socketFd = bindSocket(at); }},
  };
  // Has to exist before the loop: the "link to a file inside" case names it relative to the link's
  // own directory, and must be refused although its target is an ordinary file of the store.
  test::write_file(store / "plain.json", "plain");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "entry.json";
    c.make(store / name);
    // symlink_status looks at the entry itself, so a dangling link counts as present. The check
    // also stops the test when make failed, because an ASSERT inside the lambda only leaves the
    // lambda.
    ASSERT_TRUE(fs::symlink_status(store / name).type() != fs::file_type::not_found);

    const auto read = readPromptly(*service, name, store / name);
    ASSERT_FALSE(read.has_value()) << test::content_of(*read);
    EXPECT_EQ(read.error().message(), "open " + pathOf(name) + ": no such file or directory");
    EXPECT_EQ(read.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(*service->ReadFileList(), std::vector<std::string>{"plain.json"});

    const auto written = service->WriteFile(R"({"new":1})", name);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // Checked without following links: a write through the link would leave a link here and change
    // its target, which the comparisons after the removal would reveal.
    EXPECT_EQ(fs::symlink_status(store / name).type(), fs::file_type::regular);
    EXPECT_EQ(test::content_of(*service->ReadFile(name)), R"({"new":1})");
    EXPECT_EQ(*service->ReadFileList(), (std::vector<std::string>{"entry.json", "plain.json"}));
    // Frees the name as well, since the next case creates its entry under the same one.
    ASSERT_TRUE(service->RemoveFile(name).has_value());

    EXPECT_EQ(test::read_file(sentinel), "sentinel");
    EXPECT_EQ(test::read_file(store / "plain.json"), "plain");
    EXPECT_EQ(rawEntries(root / "outside"), std::set<std::string>{"inner.json"});
    EXPECT_EQ(test::read_file(root / "outside" / "inner.json"), "outside");
    // The exchange resets the variable, so the descriptor is closed only once.
    if (socketFd >= 0) ::close(std::exchange(socketFd, -1));
  }
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"plain.json"});
}

// Removing takes the link itself and leaves what it names alone, file or directory.
TEST_F(FilesServiceTest, RemoveTakesALinkAndNotWhatItNames) {
  fs::create_directory(root / "outside");
  fs::create_symlink(sentinel, store / "to-file");
  test::write_file(root / "outside" / "inner.json", "outside");
  fs::create_directory_symlink(root / "outside", store / "to-dir");
  EXPECT_TRUE(service->RemoveFile("to-file").has_value());
  EXPECT_TRUE(service->RemoveFile("to-dir").has_value());
  EXPECT_TRUE(fs::is_empty(store));
  EXPECT_EQ(test::read_file(sentinel), "sentinel");
  EXPECT_EQ(test::read_file(root / "outside" / "inner.json"), "outside");
}

// Guards against rules that are too strict. Two dots inside a longer name are harmless, a
// backslash is an ordinary byte on Linux, "%2F" must not be decoded into a slash, and a name need
// not be valid UTF-8.
TEST_F(FilesServiceTest, UnusualButSingleSegmentNamesWork) {
  for (const std::string name : {"...", "a..b", "..x", "a\\b", "sp ace", "%2F", "\xff"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(service->WriteFile("1", name).has_value());
    EXPECT_EQ(test::content_of(*service->ReadFile(name)), "1");
    EXPECT_TRUE(service->RemoveFile(name).has_value());
  }
}

TEST_F(FilesServiceTest, TemporaryNamesAreHiddenAndReserved) {
  const std::string stray = std::string(kTempFilePrefix) + "stray";
  // Written directly to disk, because the service refuses names with this prefix. The refusal
  // keeps callers from reading, replacing or removing the temporary file of a write in progress.
  test::write_file(store / stray, "left over");
  test::write_file(store / "f", "{}");
  EXPECT_EQ(*service->ReadFileList(), std::vector<std::string>{"f"});
  EXPECT_EQ(service->ReadFile(stray).error().message(), "open " + pathOf(stray) + ": invalid argument");
  EXPECT_EQ(service->WriteFile("{}", stray).error().message(), "open " + pathOf(stray) + ": invalid argument");
  EXPECT_EQ(service->RemoveFile(stray).error().message(), "remove " + pathOf(stray) + ": invalid argument");
  EXPECT_EQ(test::read_file(store / stray), "left over");
}

// Limits the size of files this process may write, so that a write fails part-way with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the
    // write return EFBIG, which the service can report.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged
    // process could not raise it again in the destructor.
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(FilesServiceTest, WriteFailingPartWayLeavesTheOldContentWhole) {
  const std::string old = "{\"old\":true}";
  ASSERT_TRUE(service->WriteFile(old, "f").has_value());
  {
    // The old content has 12 bytes and fits under 16; the new one has 4098, so it fails after its
    // first bytes. The limit covers the whole process, so the inner block ends it before the
    // checks on the result.
    const FileSizeLimit limit(16);
    const auto written = service->WriteFile("[" + std::string(4096, '1') + "]", "f");
    ASSERT_FALSE(written.has_value());
    // The message names the target "f", not the temporary file that was being written.
    EXPECT_EQ(written.error().message(), "write " + pathOf("f") + ": file too large");
  }
  EXPECT_EQ(test::content_of(*service->ReadFile("f")), old);
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"f"});
}

TEST_F(FilesServiceTest, ProcessDyingMidWriteLeavesTheOldContentWhole) {
  const std::string old = "{\"old\":true}";
  ASSERT_TRUE(service->WriteFile(old, "f").has_value());
  // The child is killed by SIGXFSZ inside its write, the way a crash would stop it.
  const auto dieWhileWriting = [&] {
    // A death by SIGXFSZ would normally dump core; a limit of zero prevents the file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit small{16, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)service->WriteFile("[" + std::string(4096, '1') + "]", "f");
    // Reached only if the write returned. Exit code 0 then fails the expectation of a signal, and
    // _Exit runs no destructors or exit handlers in the child.
    std::_Exit(0);
  };
  // The statement runs in a child process, so its limits and signal setting do not reach the test
  // itself, while the directory on disk is shared and can be examined afterwards.
  EXPECT_EXIT(dieWhileWriting(), testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(test::content_of(*service->ReadFile("f")), old);
  EXPECT_EQ(*service->ReadFileList(), std::vector<std::string>{"f"});
  // What the dead writer left is its temporary file, which the listing hides.
  const auto entries = rawEntries(store);
  EXPECT_EQ(entries.size(), 2u);
  // The set is sorted, so this relies on the temporary prefix coming before "f".
  EXPECT_TRUE(entries.begin()->starts_with(kTempFilePrefix));
}

TEST_F(FilesServiceTest, UnwritableDirectoryFailsToOpenAndKeepsTheOldContent) {
  ASSERT_TRUE(service->WriteFile("{\"old\":1}", "f").has_value());
  std::optional<ImmutableGuard> immutable;
  // Root ignores permission bits, so it needs the immutable attribute on the directory; for other
  // users, removing the write bits is enough.
  if (::geteuid() == 0) {
    immutable.emplace(store);
    if (!immutable->ok()) GTEST_SKIP() << "root writes any directory and the immutable attribute is not available";
  } else {
    fs::permissions(store, fs::perms(0555));
  }
  const auto written = service->WriteFile("{\"new\":1}", "f");
  // The attribute goes first, because permissions of an immutable directory cannot be changed.
  // Both are undone before the first ASSERT, which could otherwise leave the test with the
  // directory still locked.
  immutable.reset();
  fs::permissions(store, fs::perms(0755));
  ASSERT_FALSE(written.has_value());
  // Only the beginning is compared, because the reason depends on the method: missing write bits
  // give "permission denied", the immutable attribute "operation not permitted".
  EXPECT_TRUE(written.error().message().starts_with("open " + pathOf("f") + ": ")) << written.error().message();
  EXPECT_EQ(test::content_of(*service->ReadFile("f")), "{\"old\":1}");
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"f"});
}

// Readers see one whole version or the other, never a truncated or half-written file.
TEST_F(FilesServiceTest, ReadersNeverSeeAPartialReplacement) {
  const std::string small = "[1]";
  const std::string large = "[" + std::string(100'000, '2') + "]";
  // The file has to exist before the reader starts, since a failed read counts as torn too. The
  // name must therefore stay present through every replacement.
  ASSERT_TRUE(service->WriteFile(small, "f").has_value());
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      const auto read = service->ReadFile("f");
      if (!read || (test::content_of(*read) != small && test::content_of(*read) != large)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // At equal i the two writers pick opposite contents, 3 bytes against 100,002, so a mixture
      // of versions would match neither.
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(service->WriteFile((i + w) % 2 ? large : small, "f").has_value());
    });
  }
  // The writers are joined first so that the reader runs for as long as they write; only then is
  // it told to stop. The threads hold references to these locals, so all must be joined before the
  // test returns.
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // After a hundred competing replacements no temporary file may remain.
  EXPECT_EQ(rawEntries(store), std::set<std::string>{"f"});
}

}  // namespace
}  // namespace trelvo::services
