/*
 * Applies a configuration plan to the running process. NewConfig collects the inputs, lets
 * plan_config decide, logs its lines and then either ends the process through finish or, after
 * creating a default file if one is planned, returns the Config.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "config/loader.hpp"
#include "utils/log.hpp"

namespace trelvo::config {
namespace {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string working_dir() {
  // getcwd allocates the buffer itself when given a null pointer, so it is released with free.
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return {};  // a removed directory: fall back to relative names
  std::string dir(cwd.get());
  if (!dir.ends_with('/')) dir += '/';
  return dir;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void finish(const Exit& exit) {
  for (const Write& write : exit.writes) write_all(write.fd, write.bytes);
  if (exit.panic) utils::log::panic(*exit.panic);
  // The writes above went straight to the descriptors, so none of their bytes wait in a stdio
  // buffer, which _Exit would not flush.
  std::_Exit(exit.status);
}

}  // namespace

Config NewConfig(int argc, char** argv) {
  Inputs inputs{.args = {}, .env = process_env, .system_dir = "/etc/trelvo/", .working_dir = working_dir()};
  for (int i = 0; i < argc; ++i) inputs.args.emplace_back(argv[i]);

  Plan plan = plan_config(inputs);
  for (const std::string& line : plan.info) utils::log::info(line);
  if (!plan.outcome) finish(plan.outcome.error());
  if (plan.create) {
    if (auto created = create_default_file(*plan.create); !created) finish(created.error());
  }
  return std::move(*plan.outcome);
}

}  // namespace trelvo::config
