# tropfblick: `make serve` builds and runs the service, `make test` runs every test.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_ARMHF ?= build-armhf
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 15
CMAKE_FLAGS ?=
JOBS       ?= $(shell nproc)
# The port of `make serve` (the service's default when empty).
PORT       ?=
# The browser tests of the map page (label "browser"): Debian's headless chromium, QtWebKit 5.212
# (an old WebKit like the phone's browser) and acorn's ES5 syntax check of the page's script.
BROWSER_TEST_PACKAGES = chromium chromium-driver python3-selenium python3-pyqt5.qtwebkit node-acorn
# `make lint` runs clang-tidy 19 (clang 14's parser cannot read the C++23 library's std::expected).
LINT_PACKAGES = clang-tidy-19

.PHONY: all deps build serve test test-native test-asan test-tsan armhf test-armhf fuzz fuzz-smoke lint screenshots clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only the service itself, not the tests and benchmarks; `make serve PORT=9000` for another port.
# `make serve CONTACT=mail@example.org` hands the contact to the service (TROPFBLICK_CONTACT)
# through the environment, never through a shell line.
ifneq ($(CONTACT),)
serve: export TROPFBLICK_CONTACT := $(CONTACT)
endif
serve: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target himmelwart
	./$(BUILD)/himmelwart serve $(PORT)

# Every test: natively, again under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# concurrency tests under ThreadSanitizer (only their programs are built there).
test: deps test-native test-asan test-tsan

test-native: build
	@bash scripts/install-deps.sh $(BROWSER_TEST_PACKAGES)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target nebenlaeufig_tests
	ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -L nebenlaeufig

# The phone: a fully static ARMv7 executable under dist/ (scripts/build-armhf.sh), and the unit,
# integration and end-to-end tests built the same way, run under qemu-user emulating a Cortex-A8. Tests
# labelled "slow" are left out under emulation.
armhf:
	BUILD_ARMHF=$(BUILD_ARMHF) JOBS=$(JOBS) bash scripts/build-armhf.sh

test-armhf:
	BUILD_ARMHF=$(BUILD_ARMHF) JOBS=$(JOBS) bash scripts/build-armhf.sh --tests
	ctest --test-dir $(BUILD_ARMHF) --output-on-failure -j $(JOBS) -LE slow

# Every libFuzzer target for FUZZ_SECONDS each (clang-19, AddressSanitizer + UndefinedBehaviorSanitizer).
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD_FUZZ=$(BUILD_FUZZ) JOBS=$(JOBS) bash scripts/fuzz.sh

# A short run of every target, as CI makes it.
fuzz-smoke:
	FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) BUILD_FUZZ=$(BUILD_FUZZ) JOBS=$(JOBS) bash scripts/fuzz.sh

# clang-tidy (.clang-tidy) over the program's sources in src/, the unit tests beside them left out,
# with the native build's compile_commands.json and both cores; any finding fails. Not part of `make test`.
lint: deps
	@bash scripts/install-deps.sh $(LINT_PACKAGES)
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	run-clang-tidy-19 -clang-tidy-binary clang-tidy-19 -p $(BUILD) -j $(JOBS) -quiet -warnings-as-errors='*' \
		'$(CURDIR)/src/.*(?<!_test)\.cpp$$'

# The README's screenshots, as the chromium test of the map page took them in its last run.
screenshots: build
	ctest --test-dir $(BUILD) --output-on-failure -R '^browser_karte_test$$'
	cp $(BUILD)/tests/screenshots/karte-*.png docs/

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_ARMHF) $(BUILD_FUZZ)
