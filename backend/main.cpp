#include <fmt/format.h>

#include "app/build_info.hpp"
#include "config/config.hpp"
#include "utils/log.hpp"

namespace log = trelvo::utils::log;

int main(int argc, char** argv) {
  log::info(fmt::format("{} (BuildGitBranch: {} BuildCommitHash: {} BuildID: {}) starting...", "trelvo",
                        trelvo::app::BuildGitBranch, trelvo::app::BuildCommitHash, trelvo::app::BuildID));
  const trelvo::config::Config config = trelvo::config::NewConfig(argc, argv);
  log::set_min_level(config.Logging.Level);
  return 0;
}
