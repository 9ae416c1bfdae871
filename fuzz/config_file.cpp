// The configuration file: each input is written as trelvo.json into a scratch directory
// that plan_config finds first, with an environment that sets nothing but HOME.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/loader.hpp"
#include "utils/log.hpp"

namespace {

std::string& scratchDir() {
  static std::string dir;
  return dir;
}

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDir(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  trelvo::utils::log::set_min_level(6);
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trelvo-fuzz-config-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  scratchDir() = pattern + "/";
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelvo::config;
  const std::string& dir = scratchDir();
  {
    std::ofstream file(dir + "trelvo.json", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) std::abort();
  }
  const std::string home = dir + "home";
  const Inputs inputs{
      .args = {"trelvo"},
      .env = [&home](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        return std::nullopt;
      },
      .system_dir = dir,
      .working_dir = dir,
  };
  const Plan plan = plan_config(inputs);
  // The file was there, so nothing is to be created; a file that cannot be used ends the
  // process through a panic.
  if (plan.create) __builtin_trap();
  if (!plan.outcome && (plan.outcome.error().status != 2 || !plan.outcome.error().panic)) __builtin_trap();
  return 0;
}
