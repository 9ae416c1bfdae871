# Build information shown in the start-up line. Taken from git when the source
# is a checkout; otherwise (a tarball, no git) each text is "unknown".
# TRELVO_BUILD_ID may be given by CI (for example "2026-12-15.42").
set(TRELVO_BUILD_BRANCH "unknown")
set(TRELVO_BUILD_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE tag_rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE branch_rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE commit_rc)
  if(tag_rc EQUAL 0 AND tag)
    set(TRELVO_BUILD_BRANCH "${tag}")
  elseif(branch_rc EQUAL 0 AND branch)
    set(TRELVO_BUILD_BRANCH "${branch}")
  endif()
  if(commit_rc EQUAL 0 AND commit)
    set(TRELVO_BUILD_COMMIT "${commit}")
  endif()
endif()
if(DEFINED ENV{TRELVO_BUILD_ID} AND NOT "$ENV{TRELVO_BUILD_ID}" STREQUAL "")
  set(TRELVO_BUILD_ID "$ENV{TRELVO_BUILD_ID}")
else()
  string(TIMESTAMP TRELVO_BUILD_ID "%Y-%m-%d.local" UTC)
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/build_info.cpp @ONLY)
add_library(trelvo_buildinfo STATIC ${CMAKE_CURRENT_BINARY_DIR}/build_info.cpp)
target_include_directories(trelvo_buildinfo PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/backend)
