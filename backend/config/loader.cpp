/*
 * Decides the whole configuration before anything is written. plan_config parses the command line,
 * reads the first configuration file found and resolves each setting with value_in_effect; the
 * results go into one Values map, which decode turns into the Config and default_file_content into
 * the text of a new file. The returned Plan holds log lines, perhaps a file to create, and a
 * Config or an Exit. create_default_file does the writing and belongs after a plan that succeeded.
 * Failures travel as Exit values; nothing here ends the process.
 */
#include "config/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <system_error>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "config/flags.hpp"
#include "config/values.hpp"
#include "utils/json_text.hpp"

namespace trelvo::config {
namespace {

namespace json = boost::json;

constexpr std::string_view kName = "trelvo";
constexpr std::string_view kFileName = "trelvo.json";

using Values = std::map<std::string, utils::Result<json::value>, std::less<>>;

std::string os_error(std::string_view operation, std::string_view path, int error) {
  return fmt::format("{} {}: {}", operation, path, std::error_code(error, std::system_category()).message());
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

// The member named `key` in any letter case; of several, the last one counts.
const json::value* find_member(const json::object& object, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& member : object) {
    if (equal_ignoring_case(member.key(), key)) found = &member.value();
  }
  return found;
}

Exit panic_exit(std::string message) { return Exit{.status = 2, .writes = {}, .panic = std::move(message)}; }

// Descriptor 2 gets the message and the usage, descriptor 1 the message alone. Both are only
// recorded here and are written when the Exit is carried out.
Exit usage_error(std::string_view program, std::string_view message) {
  return Exit{.status = 2,
              .writes = {{2, fmt::format("{}\nUsage of {}:\n{}", message, program, flag_usages(trelvo_flags()))},
                         {1, fmt::format("{}\n", message)}},
              .panic = std::nullopt};
}

Exit help_exit() {
  return Exit{.status = 0,
              .writes = {{1, fmt::format("{} usage:\n", kName)}, {2, flag_usages(trelvo_flags())}},
              .panic = std::nullopt};
}

// The first directory holding a regular file of the configuration's name.
std::optional<std::string> find_config_file(std::initializer_list<std::string_view> dirs) {
  // Directory and name are joined without a separator, so each directory must end in a slash or be
  // empty, which gives a name relative to the current directory.
  for (const std::string_view dir : dirs) {
    const std::string path = fmt::format("{}{}", dir, kFileName);
    struct stat info {};
    // stat follows links, so a link to a regular file counts. A file that exists but cannot be
    // read is still chosen, and the later open then fails instead of the search going on.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return path;
  }
  return std::nullopt;
}

utils::Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return utils::fail(utils::Error(os_error("open", path, errno)));
  std::string content;
  char buffer[8192];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // errno is saved before close can change it. Only EINTR gets past both tests and repeats the
      // read.
      if (n < 0) error = errno;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return utils::fail(utils::Error(os_error("read", path, error)));
  return content;
}

std::string position_of(std::string_view text, std::size_t offset) {
  // Lines and columns count from 1, columns in bytes. For "{\n  x" and offset 4, one line feed
  // comes before, so the line is 2; that line starts at index 2, so the column is 4 - 2 + 1 = 3.
  const std::string_view before = text.substr(0, offset);
  const auto line = std::ranges::count(before, '\n') + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("line {}, column {}", line, column);
}

// The file's top-level object; null counts as an empty one.
utils::Result<json::object> read_config_file(const std::string& path) {
  auto content = read_file(path);
  if (!content) return utils::fail(content.error());

  json::parse_options options;
  options.max_depth = 10'000;
  options.allow_invalid_utf8 = true;
  json::parser parser(json::storage_ptr(), options);
  boost::system::error_code ec;
  // The buffer must hold one complete JSON text: an empty file, or more text after the value, is
  // an error too. used tells where parsing stopped.
  const std::size_t used = parser.write(content->data(), content->size(), ec);
  if (ec) {
    return utils::fail(
        utils::errorf("While parsing config: {} at {}", ec.message(), position_of(*content, used)));
  }
  json::value top = parser.release();
  if (top.is_null()) return json::object();
  if (!top.is_object()) {
    return utils::fail(utils::errorf("While parsing config: expected an object at the top level, got {}", kind_of(top)));
  }
  return std::move(top.as_object());
}

// The value in effect for the setting of `flag`: flag, environment, file, default.
utils::Result<json::value> value_in_effect(const Flag& flag, const CommandLine& command_line, const EnvLookup& env,
                                           const json::object* file) {
  if (const auto given = command_line.values.find(flag.name); given != command_line.values.end()) {
    return given->second;
  }

  // The dot of the setting stays in the name: "server.port" is looked up as TRELVO_SERVER.PORT.
  std::string variable = fmt::format("{}_{}", kName, flag.setting);
  std::ranges::transform(variable, variable.begin(), ascii_upper);
  // An empty variable counts as unset. The text stays a string even for a number setting;
  // Decoder::integer has it converted later.
  if (const auto text = env(variable); text && !text->empty()) return json::value(json::string(*text));

  if (file != nullptr) {
    // For "server.port", dot is 6, which gives the section "server" and the field "port".
    const std::size_t dot = flag.setting.find('.');
    const std::string_view section_name = std::string_view(flag.setting).substr(0, dot);
    const std::string_view field_name = std::string_view(flag.setting).substr(dot + 1);
    const json::value* section = find_member(*file, section_name);
    if (section != nullptr && !section->is_null()) {
      if (!section->is_object()) {
        // The message names the section and not the field, so all fields of one bad section
        // produce the same text, which Decoder::problem records once.
        return utils::fail(utils::errorf("'{}': expected an object, got {}", section_name, kind_of(*section)));
      }
      const json::value* field = find_member(section->get_object(), field_name);
      if (field != nullptr && !field->is_null()) return *field;
    }
  }
  return flag_value(flag, flag.default_value);
}

// Converts the values in effect into the record, collecting every failure.
class Decoder {
 public:
  // Holds a reference, so the map must outlive the decoder. On failure the getters return 0 or an
  // empty string, so their results count only while problems() is empty.
  explicit Decoder(const Values& values) : values_(values) {}

  std::int64_t integer(std::string_view setting, std::int64_t min, std::int64_t max, std::string_view type_name) {
    const json::value* value = lookup(setting);
    if (value == nullptr) return 0;
    auto converted = to_integer(*value, min, max, type_name);
    if (!converted) {
      problem(fmt::format("'{}': {}", setting, converted.error().message()));
      return 0;
    }
    return *converted;
  }

  std::string text(std::string_view setting) {
    const json::value* value = lookup(setting);
    if (value == nullptr) return {};
    auto converted = to_text(*value);
    if (!converted) {
      problem(fmt::format("'{}': {}", setting, converted.error().message()));
      return {};
    }
    return std::move(*converted);
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // Two failures are recorded here: a setting that is not in the map, and one whose
  // value_in_effect call returned an error. The returned pointer leads into the map.
  const json::value* lookup(std::string_view setting) {
    const auto found = values_.find(setting);
    if (found == values_.end()) {
      problem(fmt::format("'{}': no such setting", setting));
      return nullptr;
    }
    if (!found->second) {
      problem(found->second.error().message());
      return nullptr;
    }
    return &*found->second;
  }

  void problem(std::string message) {
    // A section of the wrong shape fails each of its fields alike: say it once.
    if (std::ranges::find(problems_, message) == problems_.end()) problems_.push_back(std::move(message));
  }

  const Values& values_;
  std::vector<std::string> problems_;
};

std::expected<Config, std::string> decode(const Values& values) {
  Decoder decoder(values);
  Config config;
  config.Logging.Level = static_cast<std::int8_t>(decoder.integer(
      "logging.level", std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max(), "int8"));
  config.Db.Path = decoder.text("db.path");
  config.Server.Host = decoder.text("server.host");
  config.Server.Port = decoder.integer("server.port", std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), "int64");
  config.Vyn.Path = decoder.text("vyn.path");
  config.Tolq.URL = decoder.text("tolq.url");
  // Every field is decoded before this test, so one run reports all the bad settings, joined by ";
  // ".
  if (!decoder.problems().empty()) return std::unexpected(fmt::format("{}", fmt::join(decoder.problems(), "; ")));
  return config;
}

// Members sorted at every level, two spaces per level, no line feed at the end.
void append_pretty(std::string& out, const json::value& value, int depth) {
  const auto indent = [&](int level) { out.append(static_cast<std::size_t>(2 * level), ' '); };
  switch (value.kind()) {
    case json::kind::object: {
      const json::object& object = value.get_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      std::vector<const json::key_value_pair*> members;
      for (const auto& member : object) members.push_back(&member);
      std::ranges::sort(members, {}, [](const json::key_value_pair* m) { return std::string_view(m->key()); });
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1);
        utils::append_json_string(out, members[i]->key());
        out += ": ";
        append_pretty(out, members[i]->value(), depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += '}';
      return;
    }
    case json::kind::array: {
      const json::array& array = value.get_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < array.size(); ++i) {
        indent(depth + 1);
        append_pretty(out, array[i], depth + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += ']';
      return;
    }
    case json::kind::string: utils::append_json_string(out, value.get_string()); return;
    default: out += json::serialize(value); return;
  }
}

// Stores the values in effect, not the bare defaults: a first run with --port 9000 writes 9000.
// Each result is dereferenced without a check, so this may run only after decode has succeeded.
// That proves the settings decode reads, so a setting added to the flag table must be read there
// too.
std::string default_file_content(const Values& values) {
  json::object root;
  for (const auto& [setting, value] : values) {
    const std::size_t dot = setting.find('.');
    json::value& section = root[setting.substr(0, dot)];
    // Indexing creates the section as null the first time; later fields of the same section find
    // the object and add to it.
    if (!section.is_object()) section = json::object();
    section.get_object()[setting.substr(dot + 1)] = *value;
  }
  std::string out;
  append_pretty(out, root, 0);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `dir` and its missing parents.
utils::Result<void> make_directories(const std::string& dir) {
  // Starting at 1 skips the root slash. "/home/a/.config/" yields "/home", "/home/a",
  // "/home/a/.config" and last the whole text, when find returns npos.
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = dir.substr(0, end);
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return utils::fail(utils::Error(os_error("mkdir", prefix, ENOTDIR)));
    } else if (::mkdir(prefix.c_str(), 0777) != 0) {
      // Saved because is_directory calls stat, which may overwrite errno.
      const int error = errno;
      // Another process may have made it in the meantime.
      if (error != EEXIST || !is_directory(prefix)) return utils::fail(utils::Error(os_error("mkdir", prefix, error)));
    }
    if (end == std::string::npos) return {};
  }
}

// Creates `path` exclusively and writes `content` whole; on failure no file is left.
utils::Result<void> write_new_file(const std::string& path, std::string_view content) {
  // O_EXCL makes the open fail if the file has appeared since the search, so another process's
  // file is neither overwritten nor, thanks to the early return, removed below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return utils::fail(utils::Error(os_error("open", path, errno)));
  int error = 0;
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO is reported for it; retrying instead could loop
      // forever.
      error = n < 0 ? errno : EIO;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a late write error. An error from the loop is kept, since it came first.
  if (::close(fd) != 0 && error == 0) error = errno;
  // A partly written file would be found and parsed by the next run, so it is removed.
  if (error != 0) {
    ::unlink(path.c_str());
    return utils::fail(utils::Error(os_error("write", path, error)));
  }
  return {};
}

}  // namespace

Plan plan_config(const Inputs& inputs) {
  Plan plan{.info = {}, .create = std::nullopt, .outcome = Config{}};
  // A failure keeps the log lines gathered so far but drops the planned file, so a failed plan
  // creates nothing. It moves plan out, so its result must be returned at once.
  const auto failed = [&plan](Exit exit) -> Plan {
    plan.create.reset();
    plan.outcome = std::unexpected(std::move(exit));
    return std::move(plan);
  };

  const std::optional<std::string> home = inputs.env("HOME");
  // HOME is required before the command line is looked at, even for --help.
  if (!home || home->empty()) return failed(panic_exit("error: $HOME is not defined"));
  const std::string user_dir = fmt::format("{}/.config/{}/", *home, kName);

  const std::span<const std::string> args(inputs.args);
  const std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  // The first argument is the program path and is not parsed. The empty case is kept apart because
  // subspan(1) needs at least one element.
  const auto command_line = parse_command_line(args.empty() ? args : args.subspan(1), trelvo_flags());
  if (!command_line) return failed(usage_error(program, command_line.error().message()));
  if (command_line->is_true("help")) return failed(help_exit());

  std::optional<json::object> file;
  if (const auto path = find_config_file({inputs.system_dir, user_dir, inputs.working_dir})) {
    auto read = read_config_file(*path);
    if (!read) return failed(panic_exit(fmt::format("Error parsing config file: {} \n", read.error().message())));
    plan.info.push_back(fmt::format("Using config file: {}", *path));
    file = std::move(*read);
  } else {
    // This is the path in user_dir that find_config_file tries, so a later run can find the file.
    // Its content stays empty until the values are decoded.
    const std::string new_path = fmt::format("{}{}.json", user_dir, kName);
    plan.info.push_back("Config file didn't exist");
    plan.info.push_back(fmt::format("Creating default config: {}", new_path));
    plan.create = DefaultFile{.dir = user_dir, .path = new_path, .content = {}};
  }

  Values values;
  for (const Flag& flag : trelvo_flags()) {
    if (flag.setting.empty()) continue;
    // An error is stored rather than returned, so that decode can report it together with the
    // others.
    values.emplace(flag.setting, value_in_effect(flag, *command_line, inputs.env, file ? &*file : nullptr));
  }
  auto config = decode(values);
  // Decoding comes before the default file is written, so that a value that cannot be
  // used is never stored for the runs that follow.
  if (!config) return failed(panic_exit(fmt::format("unable to decode into struct, {}", config.error())));
  if (!config->Vyn.Path.ends_with('/')) {
    // The store's paths are this value followed directly by a file name.
    return failed(panic_exit(
        fmt::format("invalid vyn.path \"{}\": the store directory must end with a slash", config->Vyn.Path)));
  }
  if (plan.create) plan.create->content = default_file_content(values);
  plan.outcome = std::move(*config);
  return plan;
}

std::expected<void, Exit> create_default_file(const DefaultFile& file) {
  if (auto made = make_directories(file.dir); !made) {
    return std::unexpected(panic_exit(fmt::format("Can not create config dir: {}", made.error().message())));
  }
  if (auto written = write_new_file(file.path, file.content); !written) {
    return std::unexpected(panic_exit(fmt::format("Fatal error config file: {} \n", written.error().message())));
  }
  return {};
}

}  // namespace trelvo::config
