# Front door of the build. `make test` and `make demo` set themselves up on a
# fresh Debian machine (see scripts/deps.sh).

JOBS    ?= $(shell nproc)
# ON turns warnings into errors (CI does); users' builds only report them.
WERROR  ?= OFF
# Optimised, with line tables (-g1): backtraces, sanitizer reports and profiles name
# functions, files and lines. DEBUG=-g adds variables and types for a debugger, at about
# a fifth more compile time.
DEBUG   ?= -g1
CMAKE   := cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG) -DNDEBUG" \
           -DVEXLO_WERROR=$(WERROR)
CTEST   := ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps configure-all build build-release test test-asan test-tsan fuzz fuzz-seeds bench demo docs-check release-gcc release-clang clean

all: build

deps:
	@scripts/deps.sh all

# The build folder is configured for the program alone by `make demo` and for
# everything by `make build` and `make test`; each turns on what it needs.
build/build.ninja:
	@scripts/deps.sh program
	$(CMAKE) -S . -B build -DVEXLO_TESTS=OFF -DVEXLO_BENCH=OFF

configure-all: build/build.ninja
	@scripts/deps.sh test
	@grep -q '^VEXLO_TESTS:BOOL=ON' build/CMakeCache.txt && grep -q '^VEXLO_BENCH:BOOL=ON' build/CMakeCache.txt \
	  && grep -q '^VEXLO_WERROR:BOOL=$(WERROR)' build/CMakeCache.txt \
	  && grep -qxF 'CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=-O2 $(DEBUG) -DNDEBUG' build/CMakeCache.txt \
	  || $(CMAKE) -S . -B build -DVEXLO_TESTS=ON -DVEXLO_BENCH=ON

build: configure-all
	cmake --build build -j $(JOBS)

test: build
	cd build && $(CTEST)

# The documentation's snippets, links and manual page (also part of `make test`).
docs-check: build
	cd build && ctest -R '^DocsCheck$$' --output-on-failure

# Only what the demo runs: the libraries and the program.
demo: build/build.ninja
	@scripts/deps.sh program
	cmake --build build -j $(JOBS) --target vexlo
	build/bin/vexlo demo

# AddressSanitizer + UndefinedBehaviorSanitizer over every test.
test-asan:
	@scripts/deps.sh test
	$(CMAKE) -S . -B build-asan -DVEXLO_SANITIZE=address -DVEXLO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

# ThreadSanitizer over every test.
test-tsan:
	@scripts/deps.sh test
	$(CMAKE) -S . -B build-tsan -DVEXLO_SANITIZE=thread -DVEXLO_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST)

# Release builds of the libraries and the program, as users make them, with GCC and
# with clang (no tests: those run once, in the main build). The clang build goes
# without precompiled headers and compiles every file on its own (no unity build), so
# that it finds a file that does not include what it uses.
release-gcc:
	@scripts/deps.sh program
	CXX=g++ cmake -G Ninja -S . -B build-release-gcc -DCMAKE_BUILD_TYPE=Release -DVEXLO_WERROR=$(WERROR) \
	  -DVEXLO_TESTS=OFF -DVEXLO_BENCH=OFF
	cmake --build build-release-gcc -j $(JOBS)

release-clang:
	@scripts/deps.sh program fuzz
	CXX=clang++ cmake -G Ninja -S . -B build-release-clang -DCMAKE_BUILD_TYPE=Release -DVEXLO_WERROR=$(WERROR) \
	  -DVEXLO_TESTS=OFF -DVEXLO_BENCH=OFF -DVEXLO_PCH=OFF -DVEXLO_UNITY=OFF
	cmake --build build-release-clang -j $(JOBS)

# libFuzzer targets (clang), one after the other, each run for FUZZ_SECONDS in
# FUZZ_WORKERS processes.
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
fuzz:
	@scripts/deps.sh fuzz
	CXX=clang++ $(CMAKE) -S . -B build-fuzz -DVEXLO_FUZZ=ON -DVEXLO_TESTS=OFF -DVEXLO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz-all
	scripts/run-fuzz.sh build-fuzz/bin $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# Writes the seed corpus of receive_path_fuzz again from a session with the simulator.
fuzz-seeds:
	@scripts/deps.sh fuzz
	CXX=clang++ $(CMAKE) -S . -B build-fuzz -DVEXLO_FUZZ=ON -DVEXLO_TESTS=OFF -DVEXLO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target capture_seeds
	build-fuzz/bin/capture_seeds fuzz/corpus/receive_path_fuzz

# Benchmarks measure a Release build of their own (without the tests, which a Release
# build leaves out unless asked). Each prints its comparisons with a baseline of the
# same run as "ratio|..." lines; the table of all of them comes last.
build-release: deps
	cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -S . -B build-release -DVEXLO_TESTS=OFF -DVEXLO_BENCH=ON
	cmake --build build-release -j $(JOBS)

bench: build-release
	@rm -f build-release/bench.log
	@for b in build-release/bin/*_bench; do echo "== $$b"; $$b | tee -a build-release/bench.log; done
	@scripts/ratio-table.sh build-release/bench.log

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-release-gcc build-release-clang
