# Build, test, run, benchmark and package tolvek-node. Every target installs the
# Debian packages it needs first (scripts/install-deps; quiet when present).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  ?= -G Ninja
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_TEST_SECONDS ?= 10
FUZZ_TEST_RUNS ?= 5000

.PHONY: all deps deps-fuzz build build-demo asan fuzz-build test test-release test-asan test-fuzz \
	run bench package fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake $(CMAKE_GEN) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

$(ASAN_BUILD)/build.ninja: | deps
	cmake $(CMAKE_GEN) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTOLVEK_SANITIZE=ON -DTOLVEK_BENCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# What the demo runs, and nothing else: the node and the stand-in panel
# (no tests, no benchmarks).
build-demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tolvek-node tolvek-devpanel

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Every test of the release build and of the sanitizer build, and every fuzz target briefly.
test: test-release test-asan test-fuzz

run: build-demo
	scripts/run-demo $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

# The Debian package of the release build: $(BUILD)/tolvek-node_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls -t $(BUILD)/tolvek-node_*.deb | head -n 1

deps-fuzz:
	@scripts/install-deps --fuzz

$(FUZZ_BUILD)/build.ninja: | deps-fuzz
	cmake $(CMAKE_GEN) -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTOLVEK_FUZZ=ON \
	  -DTOLVEK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"

fuzz-build: deps-fuzz $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Every fuzz target for FUZZ_TEST_RUNS inputs from a fixed seed, from the seeds alone (a fresh corpus each
# time), so that none of them can stop building or running clean unnoticed.
test-fuzz: fuzz-build
	rm -rf $(FUZZ_BUILD)/test-corpus
	fuzz/seed-corpus $(FUZZ_BUILD)/test-corpus >/dev/null
	FUZZ_RUNS=$(FUZZ_TEST_RUNS) scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS) $(FUZZ_BUILD)/test-corpus

# The libFuzzer targets of fuzz/ (clang): built, seeded from the vectors and the
# unit tests' inputs, and each run for FUZZ_SECONDS; fails on any crash. The
# corpus grows in $(FUZZ_BUILD)/corpus from run to run.
fuzz: fuzz-build
	fuzz/seed-corpus $(FUZZ_BUILD)/corpus
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
