#pragma once

#include <string>
#include <string_view>

namespace trelvo::app {
// Fixed by the build (from git where available); shown in the start-up line and by --version.
extern const char* const Version;
extern const char* const BuildGitBranch;
extern const char* const BuildCommitHash;
extern const char* const BuildID;

// What --version prints: "<program> <version>", then one line per build text.
std::string VersionText(std::string_view program);
}  // namespace trelvo::app
