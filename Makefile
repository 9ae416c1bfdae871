# The two commands users meet: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
VAR := $(CURDIR)/var
PACKAGE_DIR := build/package
OPS_DIR := tests/ops

.PHONY: deps test run build release clean package package-test openapi-check

deps:
	@./scripts/install-deps.sh

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: deps
	@cmake -G Ninja -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTRELVO_SANITIZE=ON -DTRELVO_BENCH=OFF >/dev/null
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory openapi-check

release: deps
	@cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS)

# Starts tolq-sim (the development tolq service) and trelvo on loopback, trelvo pointed at
# the simulator, with its store and configuration home under var/; Ctrl-C stops both.
run: deps
	@cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target trelvo tolq-sim
	@BUILD_DIR=$(RELEASE_DIR) VAR_DIR=$(VAR) ./scripts/run-dev.sh

# The Debian package, from a release build of its own: build/package/trelvo_<version>_<arch>.deb.
package: deps
	@cmake -G Ninja -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF -DTRELVO_BENCH=OFF >/dev/null
	cmake --build $(PACKAGE_DIR) -j$(JOBS) --target trelvo
	rm -f $(PACKAGE_DIR)/trelvo_*.deb
	cd $(PACKAGE_DIR) && cpack -G DEB
	@ls $(PACKAGE_DIR)/trelvo_*.deb

# Unpacks the package into a scratch root and checks its files, conffiles and unit.
package-test: package
	tests/ops/package_test.sh $(PACKAGE_DIR)/trelvo_*.deb

# Lints docs/openapi.yaml and compares its routes with the router's. The linter is pinned
# in tests/ops/package-lock.json and installed again only when the lock file changes.
openapi-check: $(OPS_DIR)/node_modules/.package-lock.json
	$(OPS_DIR)/openapi_check.sh

$(OPS_DIR)/node_modules/.package-lock.json: $(OPS_DIR)/package.json $(OPS_DIR)/package-lock.json
	@node -e 'const [a, b] = process.versions.node.split(".").map(Number); if (a < 20 || (a === 20 && b < 19)) { console.error("openapi-check needs Node.js 20.19 or later, found " + process.version); process.exit(1); }'
	npm ci --prefix $(OPS_DIR) --no-audit --no-fund

clean:
	rm -rf build
