# Wrapper around CMake. `make` installs missing packages, configures, builds and
# stages the programs under stage/bin/linux and the share data under stage/share.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The sanitizer build that `make test` also runs, and the fuzzing build.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 240

.PHONY: all deps configure build suite test sanitize-test fuzz demo bench calibrate clean

all: build

# The packages to install: all of them, or only those of the build for the
# demo (the browser of the page tests and the fuzzing compiler come with test
# and fuzz).
DEPS_SET ?=
deps:
	@scripts/install-deps $(DEPS_SET)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# Everything: programs, tools, share data, tests and benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The staged programs, the tools and the share data only.
suite: configure
	@cmake --build $(BUILD) -j $(JOBS) --target suite

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) sanitize-test

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# (its programs are staged inside its own build folder); undefined behaviour
# fails the test that meets it.
sanitize-test: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DKZM_SANITIZE=ON -DKZM_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# libFuzzer harnesses (clang) run for FUZZ_SECONDS in all; scripts/fuzz tells
# FUZZ_WORKERS and FUZZ_RUNS.
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DKZM_FUZZ=ON \
		-DKZM_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_harnesses
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The demo runs the programs only, so it builds no test and no benchmark.
demo: DEPS_SET = build
demo: suite
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

# The calibration of the permutation test on simulated data folders, JOBS
# folders at a time; CALIBRATE holds the settings of bench/calibrate.sh, for
# example CALIBRATE="kind=peak fwhm=24 folders=40".
CALIBRATE ?=
calibrate: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kzm_shell share_data mknull fwerates >&2
	@bench/calibrate.sh $(BUILD) jobs=$(JOBS) $(CALIBRATE)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) stage
