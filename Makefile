# The two set-up commands of a fresh machine are `make run` and `make test`;
# each installs what is missing first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RUN_DIR := build/run
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
CMAKE_FLAGS := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Precompiled headers: ccache hits only when it may ignore the header's
# defines, time macros and the fresh time stamps of the .gch files.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build run test test-tsan bench clean

deps:
	@scripts/install-deps

# The test build: sanitized, lightly optimised so the tests run quickly.
# Debug information is line tables only (-g1): enough for sanitizer reports
# and back traces, and much quicker to compile than full variable tracking.
TEST_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DFERROW_SANITIZE=ON
build: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# The main road: a backup of a generated photo folder into an encrypting
# remote over the fake Google Drive program, configured as the app
# configures it (`scripts/run-backup --local` takes a local "cloud" folder);
# then the app's own road without its window (app/testing/demo): the app
# state's three runs of an encrypted pair over a local "cloud" folder in
# build/run/demo. It builds only the programs it runs, in a tree of its own
# without the tests; the flags are the test tree's, so the compiler cache
# serves a later `make test` with what this compiled.
run: deps
	@cmake -S . -B $(RUN_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) -DFERROW_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target ferrow fakedrive pellumar_demo
	@scripts/run-backup $(RUN_DIR)/engine/ferrow $(RUN_DIR)/engine/testing/fakedrive/fakedrive
	@# The leak checker of this toolchain stops with a fault of its own when it
	@# walks the threads of the preview module the app loads at run time (as
	@# the screenshot tests, the demo runs without it; the address checks stay).
	@ASAN_OPTIONS=detect_leaks=0 app/scripts/with-secret-service $(RUN_DIR)/app/pellumar_demo $(RUN_DIR)/engine/ferrow $(CURDIR)/$(RUN_DIR)/demo

test: build
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DFERROW_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	  -DFERROW_TESTS=OFF -DFERROW_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bench/run $(BENCH_DIR)

clean:
	rm -rf build
