# make run    installs what is missing, builds, starts the window with the bundled NSL peer
# make test   installs what is missing, builds, runs every test
# make bench  builds and runs the benchmarks
# make fuzz   builds the libFuzzer targets with clang and runs each for a bounded time
# make asan   builds and tests with AddressSanitizer and UndefinedBehaviorSanitizer
# make format rewrites the tracked C++ files with clang-format (format-check only names deviations)
# make package builds the Debian package build/veltra-aes-simulator_<version>_<arch>.deb

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
WERROR     ?= OFF
JOBS       ?= $(shell nproc)
CMAKE      ?= cmake

CONFIGURE = $(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) -DVELTRA_WERROR=$(WERROR) $(3)

.PHONY: all deps build test run bench fuzz asan screenshot format format-check package clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	$(call CONFIGURE,$(BUILD),$(BUILD_TYPE),)

build: deps $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# Builds only the window and the NSL peer (scripts/run), so the first start does not wait for
# the tests and benchmarks.
run: deps $(BUILD)/build.ninja
	@scripts/run $(BUILD)

bench: build
	@scripts/bench $(BUILD)

asan: deps
	$(call CONFIGURE,$(BUILD)-asan,Debug,-DVELTRA_SANITIZE=ON -DVELTRA_BENCH=OFF)
	$(CMAKE) --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

fuzz:
	@scripts/install-deps fuzz
	CC=clang CXX=clang++ $(call CONFIGURE,$(BUILD)-fuzz,RelWithDebInfo,-DVELTRA_FUZZ=ON -DVELTRA_TESTS=OFF -DVELTRA_BENCH=OFF)
	$(CMAKE) --build $(BUILD)-fuzz --target fuzz_all -j $(JOBS)
	@scripts/fuzz $(BUILD)-fuzz

format: deps
	@scripts/format-check --fix

format-check: deps
	@scripts/format-check

screenshot: build
	@scripts/install-deps display
	@scripts/screenshot $(BUILD)

# The programs are built for /usr (where the package puts them) and stripped by CPack; only what
# the package holds is built.
package: deps $(BUILD)/build.ninja
	@scripts/install-deps package
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=/usr
	$(CMAKE) --build $(BUILD) --target veltra-installed -j $(JOBS)
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz
