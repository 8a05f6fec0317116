# The two commands of the README. `make run` starts the host with "-0": a
# client's pairing PIN is typed on its standard input. Both install whatever Debian packages are
# missing first, then build with every core.
JOBS := $(shell nproc)
CMAKE_CONFIGURE := cmake -S . -G Ninja

# The sanitizer builds of `make test` compile with clang, which takes about
# half of g++'s time on this tree's Asio- and GoogleTest-heavy units; g++ 12,
# the product's compiler, builds `make run` and the Release stage of
# `make test`, and mingw-w64's g++ checks every product unit against the
# Windows headers. The sanitizer builds keep line tables only (enough for the
# sanitizers' stack traces).
# AddressSanitizer's build is not optimised. ThreadSanitizer's product code
# is, lightly (-O1), so its tests run faster; the tests themselves compile
# unoptimised (tests/CMakeLists.txt), which saves a third of their compile
# time. What it cannot see inside libstdc++ is in
# tests/tsan.supp; the leaks a library keeps to itself are in tests/lsan.supp.
# Every build here is a unity build: CMake compiles each target's sources in
# batches of eight, one unit per batch, so the heavy headers (Asio, Beast,
# GoogleTest, the Windows substitute's) are parsed once per batch rather than
# once per file, which takes the compile time to about a third. File-local
# helpers therefore need names of their own within a target; sources that
# must not meet the others (Linux sockets beside Windows Sockets' declarations)
# are left out of the batches in their CMakeLists.txt.
SANITIZER_COMPILERS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
UNITY := -DCMAKE_UNITY_BUILD=ON
ASAN_BUILD := $(SANITIZER_COMPILERS) $(UNITY) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1"
TSAN_BUILD := $(SANITIZER_COMPILERS) $(UNITY) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"

.PHONY: run test

run:
	scripts/install-deps.sh
	$(CMAKE_CONFIGURE) -B build/release $(UNITY) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target lumivane
	build/release/src/startup/lumivane -0

# Every product unit against the Windows SDK headers; everything with the
# tests (the fuzz targets with their seed replays among them, so the clang
# build of `make fuzz` stays whole) under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Windows
# deliverables cross-built with mingw-w64 for their wine tests, this build
# only), the libraries' layering checked on that build, the web pages driven
# in headless Chromium against that build's host; then the `concurrency`
# tests, and only what they need, once more under ThreadSanitizer. Last, the
# whole tree with the benchmarks (built, not run) in Release without
# sanitizers: the optimised build of the product's compiler, so the warnings
# only its optimiser finds fail it, and the one fast enough for the
# end-to-end sessions to check the stream's frame rate.
test:
	scripts/install-deps.sh
	scripts/check-windows-build.sh
	scripts/check-shaders.sh
	$(CMAKE_CONFIGURE) -B build/test $(ASAN_BUILD) \
	  -DLUMIVANE_BUILD_TESTS=ON -DLUMIVANE_BUILD_BENCH=OFF -DLUMIVANE_SANITIZE=address,undefined
	cmake --build build/test -j $(JOBS)
	scripts/check-layering.sh build/test
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --test-dir build/test --output-on-failure -j $(JOBS)
	cd tests/web && npm ci --no-audit --no-fund
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp LUMIVANE_BIN=build/test/src/startup/lumivane LUMIVANE_SCREENSHOTS=build/test/web-screenshots node --test tests/web/*.test.mjs
	$(CMAKE_CONFIGURE) -B build/tsan $(TSAN_BUILD) -DLUMIVANE_BUILD_TESTS=ON -DLUMIVANE_TEST_LABEL=concurrency \
	  -DLUMIVANE_BUILD_BENCH=OFF -DLUMIVANE_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target test_programs
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp ctest --test-dir build/tsan --output-on-failure -j $(JOBS)
	$(CMAKE_CONFIGURE) -B build/e2e $(UNITY) -DCMAKE_BUILD_TYPE=Release -DLUMIVANE_BUILD_TESTS=ON -DLUMIVANE_TEST_LABEL=e2e \
	  -DLUMIVANE_BUILD_BENCH=ON
	cmake --build build/e2e -j $(JOBS)
	ctest --test-dir build/e2e --output-on-failure

# The fuzz targets (fuzz/) built with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, all run at once for
# FUZZ_SECONDS each; fails when any of them finds a fault.
FUZZ_SECONDS ?= 600
FUZZ_BUILD := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"

.PHONY: fuzz
fuzz:
	scripts/install-deps.sh
	CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B build/fuzz $(FUZZ_BUILD) \
	  -DLUMIVANE_FUZZ=ON -DLUMIVANE_SANITIZE=address,undefined
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)
