#include <fmt/format.h>

#include "app/app.hpp"
#include "app/build_info.hpp"
#include "config/config.hpp"
#include "utils/log.hpp"

int main(int argc, char** argv) {
  namespace app = trelvo::app;
  namespace log = trelvo::utils::log;
  log::info(fmt::format("{} (BuildGitBranch: {} BuildCommitHash: {} BuildID: {}) starting...", "trelvo",
                        app::BuildGitBranch, app::BuildCommitHash, app::BuildID));
  trelvo::config::Config config = trelvo::config::NewConfig(argc, argv);
  log::set_min_level(config.Logging.Level);
  app::InitApp(std::move(config), {.branch = app::BuildGitBranch, .commit = app::BuildCommitHash, .id = app::BuildID})
      ->Run();
  return 0;
}
