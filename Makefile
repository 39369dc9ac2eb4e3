# Thin driver over CMake: host build in build/, aarch64 cross build in
# build/aarch64/, sanitizer build in build/asan/, fuzzers in build/fuzz/.
JOBS    ?= $(shell nproc)
WERROR  ?= $(if $(CI),ON,OFF)
CMAKE   ?= cmake
FUZZ_SECONDS ?= 60
PREFIX  ?= /usr/local
CTEST_FLAGS ?= --output-on-failure -j$(JOBS)

HOST_DIR  := build
CROSS_DIR := build/aarch64
ASAN_DIR  := build/asan
TSAN_DIR  := build/tsan
FUZZ_DIR  := build/fuzz

.PHONY: demo all deps host aarch64 test test-host test-aarch64 asan test-asan tsan test-tsan \
        fuzz fuzz-run bench bench-record format format-check install uninstall package clean

all: host aarch64

# The dependency script runs at most once per make invocation (deps is one
# target), and not at all while its stamp is newer than the script and qemu
# is still registered (the registration does not survive a reboot).
DEPS_STAMP := build/.deps-installed
BINFMT     := /proc/sys/fs/binfmt_misc/qemu-aarch64

deps:
	@if [ ! -e $(BINFMT) ] || [ ! $(DEPS_STAMP) -nt scripts/install-deps.sh ]; then \
	  bash scripts/install-deps.sh && mkdir -p $(dir $(DEPS_STAMP)) && touch $(DEPS_STAMP); \
	fi

HOST_CONFIG  = $(CMAKE) -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=$(WERROR) \
  -DCORVANE_BENCH=ON
CROSS_CONFIG = $(CMAKE) -S . -B $(CROSS_DIR) -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=$(WERROR) \
  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-toolchain.cmake -DCORVANE_STATIC=ON

host: deps
	$(HOST_CONFIG)
	$(CMAKE) --build $(HOST_DIR) -j$(JOBS)

aarch64: deps
	$(CROSS_CONFIG)
	$(CMAKE) --build $(CROSS_DIR) -j$(JOBS)

test: test-host test-aarch64

# The aarch64 build is made first so host tests can use its launcher too.
test-host: aarch64 host
	cd $(HOST_DIR) && ctest $(CTEST_FLAGS)

test-aarch64: aarch64
	cd $(CROSS_DIR) && ctest $(CTEST_FLAGS)

asan: deps
	$(CMAKE) -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=$(WERROR) -DCORVANE_SANITIZE=ON
	$(CMAKE) --build $(ASAN_DIR) -j$(JOBS)

test-asan: asan
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest $(CTEST_FLAGS)

# ThreadSanitizer over the tests of the threaded code (the archive source).
tsan: deps
	$(CMAKE) -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=$(WERROR) -DCORVANE_TSAN=ON
	$(CMAKE) --build $(TSAN_DIR) -j$(JOBS) --target archive_test

test-tsan: tsan
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_FLAGS) -L '^archive_test$$'

fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_WERROR=$(WERROR) -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=OFF
	$(CMAKE) --build $(FUZZ_DIR) -j$(JOBS)

# Runs every fuzzer for FUZZ_SECONDS each.
fuzz-run: fuzz
	bash scripts/run-fuzzers.sh $(FUZZ_DIR)/bin $(FUZZ_SECONDS)

bench: host
	bash scripts/run-bench.sh $(HOST_DIR)

# The same run, its output kept in docs/bench-run.md with the machine and
# its load.
bench-record: host
	bash scripts/bench-record.sh $(HOST_DIR) docs/bench-run.md

SOURCES = find base xz tar archive contract elf cache launcher preload tools tests fuzz bench -name '*.cpp' -o -name '*.h' -o -name '*.c'

format:
	$(SOURCES) | xargs -r clang-format -i

format-check:
	$(SOURCES) | xargs -r clang-format --dry-run --Werror

# What make install put in place is kept apart from CMake's own list, which
# any later cmake --install (the README check's, into a scratch prefix)
# writes over.
INSTALLED := $(HOST_DIR)/.installed-files

install: host aarch64
	$(CMAKE) --install $(HOST_DIR) --prefix $(PREFIX)
	cp $(HOST_DIR)/install_manifest.txt $(INSTALLED)

# Removes what the last make install put in place, then the directories of
# ours it leaves empty.
uninstall:
	@test -f $(INSTALLED) || { echo "nothing installed from $(HOST_DIR)"; exit 1; }
	xargs -rd '\n' rm -fv < $(INSTALLED)
	@sed -n 's|/lib/corvane/[^/]*/[^/]*$$||p' $(INSTALLED) | sort -u | \
	  while read -r p; do rmdir "$$p"/lib/corvane/* "$$p"/lib/corvane "$$p"/share/doc/corvane 2>/dev/null || true; done
	rm -f $(INSTALLED)

# A Debian package in build/package/: its dependencies are what the two
# programs need (dpkg-shlibdeps, which reads a control file of its own) and
# patchelf; the launchers are static and the libraries bundles carry are
# never loaded from the package.
PACKAGE_DIR := build/package

package: host aarch64
	rm -rf $(PACKAGE_DIR) && mkdir -p $(PACKAGE_DIR)/debian
	printf 'Source: corvane\n\nPackage: corvane\nArchitecture: any\n' > $(PACKAGE_DIR)/debian/control
	cd $(PACKAGE_DIR) && dpkg-shlibdeps -O -e$(CURDIR)/$(HOST_DIR)/bin/corvane \
	  -e$(CURDIR)/$(HOST_DIR)/bin/corvane-unxz | sed -n 's/^shlibs:Depends=//p' > shlibs
	$(CMAKE) -S . -B $(HOST_DIR) -DCORVANE_DEB_SHLIBS="$$(cat $(PACKAGE_DIR)/shlibs)"
	cd $(HOST_DIR) && cpack -G DEB -B $(CURDIR)/$(PACKAGE_DIR)
	@ls $(PACKAGE_DIR)/*.deb

clean:
	rm -rf build

# The main job: build what the demo runs (the tools, both architectures'
# launchers and the libraries bundles carry, no tests), then show the
# product at work (scripts/demo.sh). The build's own output goes to a log.
DEMO_LOG := build/demo-build.log
demo:
	@mkdir -p build
	@echo "building corvane and both launchers (the build's output: $(DEMO_LOG))"
	@{ $(MAKE) --no-print-directory deps && \
	  $(CROSS_CONFIG) && \
	  $(CMAKE) --build $(CROSS_DIR) -j$(JOBS) --target corvane-launcher corvane-nss corvane-view && \
	  $(HOST_CONFIG) && \
	  $(CMAKE) --build $(HOST_DIR) -j$(JOBS) --target corvane corvane-unxz; } >$(DEMO_LOG) 2>&1 || \
	  { tail -n 20 $(DEMO_LOG); echo "the build failed; its output: $(DEMO_LOG)"; exit 1; }
	@bash scripts/demo.sh
