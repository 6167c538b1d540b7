# make demo   build everything and run the analyses on a generated sample stack
# make test   build (GCC, and Clang with ASan+UBSan) and run every test
# make validate-bleach  the bleach correction on full-size simulated stacks
# make fuzz   build the libFuzzer targets and run each for FUZZ_SECONDS (60)
# make validate  the imaging FCS fit and the analyses beyond it against
#                simulated stacks of known truth, at full size: prints the
#                tables of docs/imaging-fcs.md and docs/analyses.md
# make test-windows  cross-build the 32-bit and 64-bit Windows plug-ins and
#                    xophost.exe / xophost64.exe, check them and compare their
#                    calls under Wine with Linux's
# make test-windows-large  a stack of just under 1,000,000,000 bytes through
#                    every function with both Windows builds under Wine, against
#                    Linux's, with each call's peak memory (not run by CI)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
WINDOWS_BUILD ?= build-windows
WINDOWS64_BUILD ?= build-windows64
CMAKE_FLAGS ?=

.PHONY: all deps deps-windows build build-san build-windows build-windows64 demo bench bench-batch validate validate-bleach test test-plain test-san \
	test-windows test-windows-large fuzz clean

all: build

deps:
	@sh tools/install/install_deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DSTACKCORR_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-san: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DSTACKCORR_WERROR=ON -DSTACKCORR_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-san: build-san
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-san

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DSTACKCORR_WERROR=ON -DSTACKCORR_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	sh tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

deps-windows: deps
	@sh tools/install/install_windows_deps.sh

build-windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTACKCORR_WERROR=ON
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

build-windows64: deps-windows
	cmake -S . -B $(WINDOWS64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTACKCORR_WERROR=ON
	cmake --build $(WINDOWS64_BUILD) -j $(JOBS)

test-windows: build build-windows build-windows64
	/usr/bin/python3 tools/checks/windows_check.py --require-all --source . --linux $(BUILD) --windows $(WINDOWS_BUILD) --windows64 $(WINDOWS64_BUILD)

test-windows-large: build build-windows build-windows64
	/usr/bin/python3 tools/checks/windows_large_check.py --source . --linux $(BUILD) --windows $(WINDOWS_BUILD) --windows64 $(WINDOWS64_BUILD)

demo: build
	sh tools/demo.sh $(BUILD)

# The bleach correction on full-size simulated stacks (a few minutes): the
# table of docs/imaging-fcs.md; the stacks stay in $(BUILD)/validate-bleach.
validate-bleach: build
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 tools/validate/bleach.py $(BUILD)/validate-bleach

bench: build
	@sh tools/install/install_deps.sh bench
	/usr/bin/python3 bench/run_bench.py --build $(BUILD)

validate: build
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m stackcorr.validation --size full
	PYTHONPATH=$(BUILD)/python /usr/bin/python3 -m stackcorr.analysis_validation

bench-batch: build
	/usr/bin/python3 bench/batch_layouts.py --build $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(WINDOWS64_BUILD) demo-out build-pip python/stackcorr.egg-info
