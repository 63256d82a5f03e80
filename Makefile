# The README's commands. Each installs what it needs first.
.PHONY: all build run test test-unit test-package test-asan test-tsan cross test-windows package-windows \
        fuzz bench screenshots package deps clean

# make fuzz: each target makes FUZZ_RUNS runs in FUZZ_JOBS workers, for at
# most FUZZ_SECONDS (about a minute for the slowest target here).
FUZZ_RUNS ?= 1000000
FUZZ_JOBS ?= 4
FUZZ_SECONDS ?= 300
VERSION := $(shell grep -o 'project.Keyferry VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)

all: build

deps:
	scripts/install-deps.sh build

build: deps
	cmake --preset default
	cmake --build --preset default

# With a display the setup dialog, without one the server in the foreground
# (scripts/run.sh).
run: build
	scripts/run.sh

test:
	scripts/install-deps.sh test
	$(MAKE) build test-unit test-package test-asan test-tsan test-windows fuzz screenshots

test-unit:
	ctest --preset default

# The Debian package checked by lintian, installed, used and removed on a
# clean Debian 12 made by debootstrap (kept in build/debian12 between runs),
# and built again elsewhere to the same bytes.
test-package: package
	scripts/install-deps.sh test
	tests/deb_package_test.sh build/keyferry_$(VERSION)_amd64.deb build/debian12
	tests/deb_reproducible_test.sh build/keyferry_$(VERSION)_amd64.deb

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# KeyferryServer.exe, WlanSetupTool.exe, their installer and the Windows
# tests, with GoogleTest and pugixml built for MinGW-w64 into
# build-mingw/mingw-deps first.
cross:
	scripts/install-deps.sh test
	scripts/build-mingw-deps.sh build-mingw
	cmake --preset mingw
	cmake --build --preset mingw

# The Windows installer, build-mingw/KeyferrySetup-VERSION.exe (NSIS; the
# cross build makes it with the programs).
package-windows: cross
	cmake --build --preset mingw --target windows-installer

# The Windows tests under Wine (private prefixes in build-mingw), the
# installer's among them.
# As root they run in a network namespace of their own (with loopback up), so
# that a KeyferryServer of the machine's on port 7757 and the Windows
# servers of the tests cannot meet.
test-windows: build package-windows
	if [ "$$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then \
	  unshare -n sh -c 'ip link set lo up && exec ctest --preset mingw'; \
	else \
	  ctest --preset mingw; \
	fi

fuzz:
	scripts/install-deps.sh test
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzzers
	scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_RUNS) $(FUZZ_JOBS)

bench:
	scripts/install-deps.sh test
	$(MAKE) build cross
	scripts/run-benchmarks.sh build

# build/keyferry_VERSION_amd64.deb, built by dpkg-buildpackage from debian/
# on a copy of the tree in build/deb (which keeps the .changes, the debug
# symbols and the log), with only the package's build dependencies.
package:
	scripts/install-deps.sh package
	scripts/build-deb.sh build

# Pictures of the setup dialog, the viewer's three codes and a message box:
# the Qt ones rendered offscreen in Chinese and in English
# (build/screenshots/en), the Win32 ones as Wine shows them on a private X
# server in a Chinese locale (build/screenshots/windows) and in an English
# one (build/screenshots/windows/english).
screenshots: build cross
	build/tools/screenshot_tool build/screenshots
	scripts/windows-screenshots.sh build-mingw build/screenshots/windows

clean:
	rm -rf build build-asan build-tsan build-fuzz build-mingw
