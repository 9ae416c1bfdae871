# The layout workbench's files, compiled into trelvo_api: the page, its script and its style
# and the layout guide's page from backend/api/workbench/, the guide itself (docs/layout.md
# and its picture) that the guide's page renders, and
# examples.json, which make_examples writes from examples/ at build time (a changed example
# or page file rebuilds the service).
add_executable(trelvo-make-examples ${CMAKE_CURRENT_SOURCE_DIR}/backend/api/workbench/make_examples.cpp)
target_link_libraries(trelvo-make-examples PRIVATE trelvo_services)

set(workbench_dir ${CMAKE_CURRENT_SOURCE_DIR}/backend/api/workbench)
set(workbench_build_dir ${CMAKE_CURRENT_BINARY_DIR}/workbench)
file(GLOB workbench_example_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/examples/*.json)
add_custom_command(
  OUTPUT ${workbench_build_dir}/examples.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${workbench_build_dir}
  COMMAND trelvo-make-examples ${workbench_build_dir}/examples.json ${CMAKE_CURRENT_SOURCE_DIR}/examples
  DEPENDS trelvo-make-examples ${workbench_example_files}
  COMMENT "Making the workbench's examples.json"
  VERBATIM)

set(workbench_files
    ${workbench_dir}/index.html ${workbench_dir}/workbench.js ${workbench_dir}/workbench.css
    ${workbench_dir}/guide.html ${workbench_dir}/guide.js
    ${workbench_build_dir}/examples.json ${CMAKE_CURRENT_SOURCE_DIR}/docs/layout.md
    ${CMAKE_CURRENT_SOURCE_DIR}/docs/layout.svg
    ${workbench_dir}/devices.html ${workbench_dir}/devices.js ${workbench_dir}/devices.css)
set(workbench_source ${CMAKE_CURRENT_BINARY_DIR}/workbench_files.cpp)
list(JOIN workbench_files "|" workbench_files_arg)
add_custom_command(
  OUTPUT ${workbench_source}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${workbench_source} -DHEADER=api/workbench_files.hpp
          -DNAMESPACE=trelvo::api -DFUNCTION=workbench_files "-DFILES=${workbench_files_arg}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Embed.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Embed.cmake ${workbench_files}
  COMMENT "Embedding the workbench's files"
  VERBATIM)
target_sources(trelvo_api PRIVATE ${workbench_source})
