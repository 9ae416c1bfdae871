# The two commands users meet: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
VAR := $(CURDIR)/var

.PHONY: deps test run build release clean

deps:
	@./scripts/install-deps.sh

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, then every test.
test: deps
	@cmake -G Ninja -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTRELVO_SANITIZE=ON -DTRELVO_BENCH=OFF >/dev/null
	cmake --build $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

release: deps
	@cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS)

# Starts tolq-sim (the development tolq service) and trelvo on loopback, trelvo pointed at
# the simulator, with its store and configuration home under var/; Ctrl-C stops both.
run: deps
	@cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) -j$(JOBS) --target trelvo tolq-sim
	@BUILD_DIR=$(RELEASE_DIR) VAR_DIR=$(VAR) ./scripts/run-dev.sh

clean:
	rm -rf build
