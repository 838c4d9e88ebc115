# Front door of the build. `make test` and `make demo` set themselves up on a
# fresh Debian machine (see scripts/deps.sh).

JOBS    ?= $(shell nproc)
CMAKE   := cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST   := ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps build build-release test test-asan test-tsan fuzz fuzz-seeds bench demo clean

all: build

deps:
	@scripts/deps.sh

build/build.ninja: | deps
	$(CMAKE) -S . -B build

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && $(CTEST)

# AddressSanitizer + UndefinedBehaviorSanitizer over every test.
test-asan: deps
	$(CMAKE) -S . -B build-asan -DVEXLO_SANITIZE=address -DVEXLO_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

# ThreadSanitizer over every test.
test-tsan: deps
	$(CMAKE) -S . -B build-tsan -DVEXLO_SANITIZE=thread -DVEXLO_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST)

# libFuzzer targets (clang), one after the other, each run for FUZZ_SECONDS in
# FUZZ_WORKERS processes.
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
fuzz: deps
	CXX=clang++ $(CMAKE) -S . -B build-fuzz -DVEXLO_FUZZ=ON -DVEXLO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz-all
	scripts/run-fuzz.sh build-fuzz/bin $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# Writes the seed corpus of receive_path_fuzz again from a session with the simulator.
fuzz-seeds: deps
	CXX=clang++ $(CMAKE) -S . -B build-fuzz -DVEXLO_FUZZ=ON -DVEXLO_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target capture_seeds
	build-fuzz/bin/capture_seeds fuzz/corpus/receive_path_fuzz

# Benchmarks measure a Release build of their own. Each prints its comparisons with a
# baseline of the same run as "ratio|..." lines; the table of all of them comes last.
build-release: deps
	cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -S . -B build-release
	cmake --build build-release -j $(JOBS)

bench: build-release
	@rm -f build-release/bench.log
	@for b in build-release/bin/*_bench; do echo "== $$b"; $$b | tee -a build-release/bench.log; done
	@scripts/ratio-table.sh build-release/bench.log

demo: build
	build/bin/vexlo demo

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
