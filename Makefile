# The two commands users meet: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
RELEASE_DIR := build/release
VAR := $(CURDIR)/var
PACKAGE_DIR := build/package
OPS_DIR := tests/ops
# What the black-box tests sent and got back (tests/CMakeLists.txt names it for them).
EXCHANGES := $(ASAN_DIR)/exchanges.jsonl
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := byte_entries is_json hide_secrets config_file router script_generator preview_body
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2

# The builds that `make test` runs treat a compiler warning as an error, so none creeps in.
WERROR := -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The release build that `make run`, `make release` and `make package` share.
RELEASE_CONFIGURE := cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF

.PHONY: deps preflight test tsan run build release clean package package-test openapi-check fuzz fuzz-ci fuzz-build screenshots

deps:
	@./scripts/install-deps.sh

# The tools that the checks after the long build need, looked for before it starts.
preflight: deps
	@/usr/bin/python3 -c 'import jsonschema, yaml' 2>/dev/null || { echo "make: /usr/bin/python3 cannot import yaml" \
	  "and jsonschema (Debian: python3-yaml python3-jsonschema); run scripts/install-deps.sh as root" >&2; exit 1; }
	@command -v clang++-19 >/dev/null || { echo "make: clang++-19 is missing (Debian: clang-19 libclang-rt-19-dev);" \
	  "run scripts/install-deps.sh as root" >&2; exit 1; }

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: preflight
	@cmake -G Ninja -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTRELVO_SANITIZE=ON -DTRELVO_BENCH=OFF $(WERROR) >/dev/null
	cmake --build $(ASAN_DIR) -j$(JOBS)
	@rm -f $(EXCHANGES)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)
	@test -s $(EXCHANGES) || { echo "make: the black-box tests recorded no exchanges in $(EXCHANGES)" >&2; exit 1; }
	@$(MAKE) --no-print-directory openapi-check
	@$(MAKE) --no-print-directory tsan
	@$(MAKE) --no-print-directory fuzz-ci

# ThreadSanitizer build of the tests that run threads against each other: concurrent
# requests, shutdown while serving, concurrent logging, the executable under a signal, and
# one device's data selector rounds taken in turn.
TSAN_TESTS := utils_http_server_test utils_log_test utils_context_test api_router_test \
  clients_http_client_test app_service_process_test utils_lock_table_test app_service_data_selector_test \
  utils_async_test app_files_http_test services_peer_check_test
# Each test binary runs under a time limit, so that a hang fails the run instead of stalling it.
tsan: deps
	@cmake -G Ninja -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTRELVO_TSAN=ON -DTRELVO_BENCH=OFF $(WERROR) >/dev/null
	cmake --build $(TSAN_DIR) -j$(JOBS) --target trelvo $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "tsan: $$t"; TSAN_OPTIONS="halt_on_error=1" timeout 600 $(TSAN_DIR)/tests/$$t --gtest_brief=1; \
	done

release: deps
	@$(RELEASE_CONFIGURE) >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS)

# Starts tolq-sim (the development tolq service) and trelvo on loopback, trelvo pointed at
# the simulator, with its store and configuration home under var/; Ctrl-C stops both.
# TOLQ_SIM_PORT and TRELVO_PORT move them off 8013 and 8016.
run: deps
	@$(RELEASE_CONFIGURE) >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target trelvo tolq-sim
	@BUILD_DIR=$(RELEASE_DIR) VAR_DIR=$(VAR) ./scripts/run-dev.sh

# docs/workbench.png: trelvo's layout workbench (/workbench/) with the "v2" example, taken by
# headless Chromium from the trelvo and tolq-sim that `make run` starts.
screenshots: deps
	@$(RELEASE_CONFIGURE) >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target trelvo tolq-sim
	/usr/bin/python3 tests/app/workbench_browser_test.py --trelvo $(RELEASE_DIR)/trelvo \
	  --sim $(RELEASE_DIR)/tools/tolq-sim/tolq-sim --examples examples --screenshot docs/workbench.png

# The Debian package from the release build, which is reused as it stands when it is current:
# build/package/trelvo_<version>_<arch>.deb.
package: deps
	@$(RELEASE_CONFIGURE) >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target trelvo trelvo-package-files
	rm -f $(PACKAGE_DIR)/trelvo_*.deb
	cpack -G DEB --config $(RELEASE_DIR)/CPackConfig.cmake -B $(CURDIR)/$(PACKAGE_DIR)
	@rm -rf $(PACKAGE_DIR)/_CPack_Packages
	@ls $(PACKAGE_DIR)/trelvo_*.deb

# Unpacks the package into a scratch root and checks its files, conffiles and unit, then
# runs lintian, which must find no error and no warning.
package-test: package
	tests/ops/package_test.sh $(PACKAGE_DIR)/trelvo_*.deb

# Validates docs/openapi.yaml, compares its routes with the router's and holds the exchanges
# that the last run of the black-box tests recorded against it (python3 with Debian's
# python3-yaml and python3-jsonschema).
openapi-check:
	$(OPS_DIR)/openapi_check.sh $(wildcard $(EXCHANGES))

# libFuzzer targets (clang-19, AddressSanitizer and UndefinedBehaviorSanitizer): `make fuzz`
# runs each for FUZZ_SECONDS, `make fuzz-ci` for 20 s. New inputs go to build/fuzz/corpus,
# crashing ones to build/fuzz/artifacts; the seeds in fuzz/corpus are only read.
fuzz: fuzz-build
	@$(call run_fuzzers,$(FUZZ_SECONDS))

fuzz-ci: fuzz-build
	@$(call run_fuzzers,20)

fuzz-build: deps
	@cmake -G Ninja -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++-19 $(WERROR) >/dev/null
	cmake --build $(FUZZ_DIR) -j$(FUZZ_JOBS)

# FUZZ_JOBS targets at a time, one to a core; any failure fails the make.
run_fuzzers = scripts/run-fuzzers.sh $(FUZZ_DIR) $(1) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build
