# Tarvex: the two commands of the Quick start, and the rest of the developer's loop.
#   make demo   install what is missing, build, run a working demo (simulated PBX, relay, client)
#   make test   install what is missing, build, run every test
SHELL := /bin/bash
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps configure build test demo asan tsan test-asan test-tsan thread-safety nogui deb service-test format format-check lint layers function-length clean bench soak fuzz

all: build

deps:
	@scripts/install-deps

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

demo: deps build
	scripts/demo $(BUILD)

# The same tests with AddressSanitizer + UndefinedBehaviorSanitizer, and with ThreadSanitizer
# (without the windows: Debian's Qt is not built for TSan).
test-asan: deps
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DTARVEX_SANITIZE=address $(CMAKE_FLAGS)"

test-tsan: deps
	$(MAKE) test BUILD=build-tsan BUILD_TYPE=Debug CMAKE_FLAGS="-DTARVEX_SANITIZE=thread -DTARVEX_GUI=OFF $(CMAKE_FLAGS)"

# Everything built with clang, whose thread-safety analysis checks the locking
# annotations (GUARDED_BY, REQUIRES, ...): a broken contract fails the build. Debug, so the
# main-thread assertions are in. Only the checks that the analysis bites run here (the
# suite runs in the other builds).
thread-safety: deps
	CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVEX_THREAD_SAFETY=ON $(CMAKE_FLAGS)
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang -R '^thread_safety\.' --output-on-failure

# A build without the windows, as a Qt-less machine makes it.
nogui: deps
	cmake -S . -B build-nogui -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARVEX_GUI=OFF -DTARVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-nogui -j $(JOBS) --target tarvex tarvex-pbxsim

# The Debian packages build-deb/<package>_<version>_<arch>.deb: an optimised build (-O2, as
# Debian builds its packages; the programs are stripped in the packages) installed under /usr:
# tarvex (the service without windows: the program, the units, the sysusers file, the
# settings, the man page), tarvex-desktop (the windowed program) and tarvex-tools (the
# simulator). lintian checks them, and any error or warning fails the build.
deb: deps
	cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DTARVEX_BUILD_TESTS=OFF -DTARVEX_DEB_PACKAGES=ON $(CMAKE_FLAGS)
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/*.deb
	cd build-deb && cpack -G DEB
	lintian --fail-on error,warning build-deb/*.deb

# The packages under a real systemd: a Debian 12 root booted with systemd-nspawn (the root is
# made once with debootstrap in build-service-test/ and kept), see scripts/service-test.
service-test: deb
	scripts/service-test

# The soak test: tarvex --headless, tarvex-pbxsim and about 50 clients coming and going
# for SOAK_SECONDS (default 600), then every byte, the raw log, threads, descriptors and
# memory are checked (tests/soak/soak.py). Not part of make test or CI.
SOAK_SECONDS ?= 600
soak: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target tarvex tarvex-pbxsim
	python3 tests/soak/soak.py --build $(BUILD) --seconds $(SOAK_SECONDS)

# libFuzzer targets built with clang, each run for FUZZ_SECONDS (default 600).
fuzz: deps
	scripts/fuzz

# Benchmarks (bench/run.py, the package bench/tarvexbench/) against the direct reading, the
# batching limit (bench/batchcaster.cpp), the one-thread limit (bench/limitcaster.cpp),
# `ncat --broker`, ser2net and a one-to-one `socat` copy (and, for TLS clients, stunnel in front
# of the plain port and `ncat --ssl --broker`), in a Release build, every measured
# process pinned to two cores (the last two; BENCH_CORES=12,13 names others); writes
# bench/RESULTS.md, bench/results.json and bench/chart.png. The "tarvex before" column is the
# previous full run's (bench/results-before.json), or, with
# BENCH_FLAGS="--before-build DIR", another Release build's Tarvex (DIR/src/app/tarvex) run
# side by side in the same run: a refactoring shows its figures unchanged that way.
# BENCH_QUICK=1 tries the harness with small sizes and one run each (report in
# build-release/bench-quick/). BENCH_FLAGS passes options to bench/run.py, e.g.
# BENCH_FLAGS="--only stuck,latency"; BENCH_FLAGS="--only serial,push --merge" measures the
# inputs' figures alone and adds them to the last full run's report (as does "--only tls --merge").
bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BENCH=ON -DTARVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS) --target tarvex tarvex-pbxsim tarvex-benchclient tarvex-limitcaster tarvex-batchcaster tarvex-windowping
	python3 bench/run.py --build build-release $(if $(BENCH_QUICK),--quick --out build-release/bench-quick/RESULTS.md) $(BENCH_FLAGS)

# Formats every C++ file with the repository's .clang-format; format-check only says
# which files differ (CI runs it).
CXX_FILES = git ls-files '*.cpp' '*.h'
format:
	$(CXX_FILES) | xargs clang-format -i

format-check:
	$(CXX_FILES) | xargs clang-format --dry-run --Werror

# clang-tidy with the committed .clang-tidy over the program's, the simulator's and the
# tests' sources, using the compile commands of $(BUILD). Not part of CI: it takes minutes.
lint: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarvex_autogen 2>/dev/null || true
	run-clang-tidy -quiet -j $(JOBS) -p $(BUILD) '$(CURDIR)/(src|tools)/.*\.cpp$$'
	scripts/check-function-length

# Every folder under src/ includes only the folders below it (also a test in make test).
layers:
	scripts/check-layers

# Names every function of src/ and tools/ over 80 lines and fails if there is one (CI runs
# it with the layer check).
function-length:
	scripts/check-function-length

clean:
	rm -rf build build-asan build-tsan build-clang build-nogui build-release build-fuzz build-deb build-service-test
