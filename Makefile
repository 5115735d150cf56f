# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds, and runs the database generator once
#   make test  installs what is missing, builds, and runs every test
BUILD ?= build
JOBS  ?= $(shell nproc)
PACKAGES = cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libicu-dev zlib1g-dev \
           libsqlite3-dev locales qt6-base-dev

.PHONY: deps configure build programs run test sanitize bench

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	@# A comma-decimal locale, to show that nothing reads the process locale.
	@locale -a 2>/dev/null | grep -qi '^de_DE.utf8$$' || { \
	  sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen && locale-gen >/dev/null; } || true

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the two programs and the libraries they stand on; the tests wait for `make test`.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target seedwright portwell

# The generator creates (or brings up to date) the version 2.x database in "Data"
# beside the built program; without a display it runs on the offscreen platform.
run: programs
	$(BUILD)/bin/seedwright
	@echo "Database folder: $$(cd $(BUILD)/bin/Data && pwd)"
	@echo "Tables:"; for f in $(BUILD)/bin/Data/*.dat; do b=$${f##*/}; echo "  $${b%.dat}"; done

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

sanitize:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  $(MAKE) test BUILD=build-asan CMAKE_ARGS=-DVIZARA_SANITIZE=ON

# The storage and the SQL benchmarks against SQLite, and the server benchmark against a
# private PostgreSQL cluster over loopback (optimised build of their own; not part of test).
BENCH_PACKAGES = postgresql-15 libpq-dev

bench: deps
	@missing=""; for p in $(BENCH_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; fi
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZARA_BENCH=ON -DVIZARA_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target vizara_bench vizara_sql_bench vizara_server_bench
	./build-bench/bench/vizara_bench
	./build-bench/bench/vizara_sql_bench
	./build-bench/bench/vizara_server_bench
