# The two commands of the README: `make run` and `make test`.
# Both install missing Debian packages, configure and build first.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# ccache lives outside the checkout so a fresh clone (CI) reuses it.
CCACHE_DIR ?= $(shell if [ -w /var/cache ] || [ "$$(id -u)" -eq 0 ]; then echo /var/cache/tarnvelle-ccache; else echo $$HOME/.cache/tarnvelle-ccache; fi)
export CCACHE_DIR
export CCACHE_MAXSIZE ?= 8G

CONFIGURE = cmake -S . -B $(1) -G Ninja \
	-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache $(2) $(CMAKE_ARGS)

.PHONY: all deps build run test test-sanitize test-tsan bench clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	@$(call CONFIGURE,$(BUILD),)
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash tools/run-app.sh $(BUILD)

test: build
	@bash tools/run-tests.sh $(BUILD)

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer.
test-sanitize: deps
	@$(call CONFIGURE,build-asan,-DTARNVELLE_SANITIZE=address)
	@cmake --build build-asan -j $(JOBS)
	@bash tools/run-tests.sh build-asan

# ThreadSanitizer over the tests that hand data between threads.
test-tsan: deps
	@$(call CONFIGURE,build-tsan,-DTARNVELLE_SANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS)
	@TARNVELLE_TEST_LABEL=threads bash tools/run-tests.sh build-tsan

bench: build
	@bash tools/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan
