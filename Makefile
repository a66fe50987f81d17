# The two commands of the README: `make run` and `make test`.
# Both install missing Debian packages, configure and build first.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# ccache lives outside the checkout so a fresh clone (CI) reuses it. Paths
# below the checkout are hashed relative to it, so a clone in another folder
# hits the same entries; the sloppiness is what ccache needs for precompiled
# headers. Without ccache the build still works, only slower.
CCACHE_DIR ?= $(shell if [ -w /var/cache ] || [ "$$(id -u)" -eq 0 ]; then echo /var/cache/tarnvelle-ccache; else echo $$HOME/.cache/tarnvelle-ccache; fi)
export CCACHE_DIR
export CCACHE_MAXSIZE ?= 8G
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER = $(shell command -v ccache >/dev/null 2>&1 && echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache")

CONFIGURE = cmake -S . -B $(1) -G Ninja $(LAUNCHER) $(2) $(CMAKE_ARGS)

.PHONY: all deps build run test test-sanitize test-tsan test-only-functions bench build-times clean page-contract-fixtures screenshots

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@$(call CONFIGURE,$(BUILD),)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/run-app.sh $(BUILD)

# Before the tests, the Debian VST2 plug-ins the hosting tests load are
# unpacked into the build folder (never installed; the .deb files are cached
# outside the checkout).
test: build
	@bash tools/check-layering.sh
	@bash tools/fetch-plugin-fixtures.sh $(BUILD)
	@bash tools/run-tests.sh $(BUILD)

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer.
# Any report fails the test that made it. intercept_tls_get_addr=0: this
# compiler's runtime guesses the extent of a thread's dynamic TLS block from
# the 16 bytes before it whenever the block starts 16 bytes into a page, which
# under its own allocator is a heap chunk's header, and the exit-time leak
# check then crashes reading that range ("LeakSanitizer has encountered a
# fatal error", seen in the web-view host and in plug-in hosts). Left
# untracked, those blocks are still scanned: the thread's TLS points to its
# TLS vector and that to them, both heap memory the check follows.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(CURDIR)/tools/sanitizers/tsan.supp

# Tests left out under ASan (a ctest regex), each with its reason:
# - EightLspEditors...: the LSP plug-ins' editors set the process's locale on
#   the message thread while a thread of theirs reads its name, which
#   setlocale has just freed (their race, reported as a use after free).
ASAN_EXCLUDED = ^PluginWindowUnderWindowManager\.EightLspEditorsCloseTheSessionQuitAndReopen$$

test-sanitize: deps
	@$(call CONFIGURE,build-asan,-DTARNVELLE_SANITIZE=address)
	@cmake --build build-asan -j $(JOBS)
	@bash tools/fetch-plugin-fixtures.sh build-asan
	@$(SANITIZER_ENV) TARNVELLE_TEST_EXCLUDE='$(ASAN_EXCLUDED)' bash tools/run-tests.sh build-asan

# ThreadSanitizer over the tests that hand data between threads: the ones
# labelled "threads", then the engine session's (test_engine carries no label,
# so its suites are named here).
TSAN_ENGINE_SUITES = ^(EngineManagerFixture|TransportFixture|SequenceCacheFixture|MetronomeClick|PluginWindowTransportState)\.

test-tsan: deps
	@$(call CONFIGURE,build-tsan,-DTARNVELLE_SANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS) --target tarnvelle_threads_tests test_engine
	@bash tools/fetch-plugin-fixtures.sh build-tsan
	@$(SANITIZER_ENV) TARNVELLE_TEST_LABEL=threads bash tools/run-tests.sh build-tsan
	@$(SANITIZER_ENV) TARNVELLE_TEST_REGEX='$(TSAN_ENGINE_SUITES)' bash tools/run-tests.sh build-tsan

# The product's functions that only tests call (the application linked again
# from the build's objects with unreached functions dropped), each with the
# reason tools/test-only-functions.allow gives; `make test` runs the same
# scan as the test scan_test_only_functions and fails on one it does not explain.
test-only-functions: build
	@python3 tools/test-only-functions.py --build $(BUILD) --verbose --check

# Records the real engine's replies and pushes again, through the bridge
# driver, into the page suites' contract fixtures (tests/page/contract/),
# after a deliberate change of either side.
page-contract-fixtures: build
	@python3 tests/page/contract_record.py $(BUILD)/bridge_driver --write

bench: build
	@bash tools/run-benchmarks.sh $(BUILD)

# The README's pictures (docs/screenshots/), from the built program on a
# virtual display of its own; not part of `make test`.
screenshots: build
	@bash tools/make-screenshots.sh $(BUILD)

# A cold build from an empty cache, measured: `make build-times JOBS=2 CPUS=0,1`.
build-times: deps
	@bash tools/build-times.sh -j $(JOBS) $(if $(CPUS),-c $(CPUS))

clean:
	rm -rf $(BUILD) build-asan build-tsan
