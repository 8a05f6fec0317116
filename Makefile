# The two commands of the README. Both install whatever Debian packages are
# missing first, then build with every core.
JOBS := $(shell nproc)
CMAKE_CONFIGURE := cmake -S . -G Ninja

.PHONY: run test

run:
	scripts/install-deps.sh
	$(CMAKE_CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target lumivane
	build/release/src/startup/lumivane

# Every product unit against the Windows SDK headers, everything under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the concurrency tests
# once more under ThreadSanitizer.
test:
	scripts/install-deps.sh
	scripts/check-windows-build.sh
	$(CMAKE_CONFIGURE) -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DLUMIVANE_BUILD_TESTS=ON -DLUMIVANE_BUILD_BENCH=ON -DLUMIVANE_SANITIZE=address,undefined
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	$(CMAKE_CONFIGURE) -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DLUMIVANE_BUILD_TESTS=ON -DLUMIVANE_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target concurrency_tests
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L concurrency
