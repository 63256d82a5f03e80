# The README's commands. Each installs what it needs first.
.PHONY: all build run test test-unit test-asan test-tsan cross test-windows fuzz bench screenshots deps clean

FUZZ_SECONDS ?= 20

all: build

deps:
	scripts/install-deps.sh build

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	scripts/run.sh

test:
	scripts/install-deps.sh test
	$(MAKE) build test-unit test-asan test-tsan test-windows fuzz screenshots

test-unit:
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# KeyferryServer.exe and the Windows tests, with GoogleTest and pugixml
# built for MinGW-w64 into build-mingw/mingw-deps first.
cross:
	scripts/install-deps.sh test
	scripts/build-mingw-deps.sh build-mingw
	cmake --preset mingw
	cmake --build --preset mingw

# The Windows tests under Wine (a private prefix in build-mingw).
test-windows: build cross
	ctest --preset mingw

fuzz:
	scripts/install-deps.sh test
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzzers
	scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench:
	scripts/install-deps.sh test
	$(MAKE) build cross
	scripts/run-benchmarks.sh build

# Pictures of the setup dialog, the viewer's three codes and a message box:
# the Qt ones rendered offscreen, the Win32 ones as Wine shows them on a
# private X server in a Chinese locale (build/screenshots/windows).
screenshots: build cross
	build/tools/screenshot_tool build/screenshots
	scripts/windows-screenshots.sh build-mingw build/screenshots/windows

clean:
	rm -rf build build-asan build-tsan build-fuzz build-mingw
