#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/build_info.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "utils/log.hpp"

int main(int argc, char** argv) {
  namespace app = trelvo::app;
  namespace log = trelvo::utils::log;
  // Before the start-up line, so that the answer is the version alone.
  if (argc > 1 && trelvo::config::asks_for_version(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(app::VersionText("trelvo").c_str(), stdout);
    return 0;
  }
  log::info(fmt::format("{} (BuildGitBranch: {} BuildCommitHash: {} BuildID: {}) starting...", "trelvo",
                        app::BuildGitBranch, app::BuildCommitHash, app::BuildID));
  trelvo::config::Config config = trelvo::config::NewConfig(argc, argv);
  log::set_min_level(config.Logging.Level);
  app::InitApp(std::move(config), {.branch = app::BuildGitBranch, .commit = app::BuildCommitHash, .id = app::BuildID})
      ->Run();
  return 0;
}
