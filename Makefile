# Front door for people: `make demo` runs the main example, `make test` builds and runs every test.
# Both install missing Debian packages first. CMake presets do the real work.

PRESET ?= default
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=
BUILD_DIR = $(if $(filter default,$(PRESET)),build,build-$(PRESET))
SOAK_MINUTES ?= $(or $(ZELK_SOAK_MINUTES),5)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo bench soak fuzz asan tsan format format-check clean

all: build

# The clang preset needs the compiler too.
deps:
	@./scripts/install-deps.sh $(if $(filter clang,$(PRESET)),clang)

configure: deps
	cmake --preset $(PRESET) $(CMAKE_ARGS)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS) $(CTEST_ARGS)

# The demo and the tools build only what they run, so a first `make demo` is quick.
demo: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target sound_events
	./$(BUILD_DIR)/examples/sound_events $(ARGS)

bench: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target zelk-bench
	./$(BUILD_DIR)/bench/zelk-bench $(ARGS)
	@if ninja -C $(BUILD_DIR) -t targets all | grep -q '^zelk-bench-python:'; then \
	  cmake --build --preset $(PRESET) --target zelk-bench-python; fi

# The random-network soak, then the whole liveness search, each for SOAK_MINUTES (the search
# always completes one round, however short the time).
soak: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target stress_test liveness_test
	ZELK_SOAK_MINUTES=$(SOAK_MINUTES) ./$(BUILD_DIR)/tests/stress_test --gtest_filter='Soak.*'
	ZELK_SOAK_MINUTES=$(SOAK_MINUTES) ./$(BUILD_DIR)/tests/liveness_test --gtest_filter='Soak.*'

fuzz:
	./scripts/install-deps.sh clang libclang-rt-14-dev
	./scripts/fuzz.sh $(FUZZ_SECONDS)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

format:
	find include src node tests bench examples fuzz audio files dds studio tools python -name node_modules -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | xargs clang-format -i

format-check:
	find include src node tests bench examples fuzz audio files dds studio tools python -name node_modules -prune -o \( -name '*.h' -o -name '*.cpp' \) -print | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-*
