#pragma once

namespace trelvo::app {
// Fixed by the build (from git where available); shown only in the start-up line.
extern const char* const BuildGitBranch;
extern const char* const BuildCommitHash;
extern const char* const BuildID;
}  // namespace trelvo::app
