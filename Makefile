# make demo   - set up, build, run the demo
# make test   - set up, build, run the whole test suite
# make check  - reliability checks (leaks, load, faults, random input, sanitizers, valgrind)
# make where WORKLOAD="s_e dict" - where that workload's instructions over the C floor go
# make bench  - benchmarks against plain Python and the direct-call floor (BENCH_ARGS=--no-time:
#               instructions only)
# make dist   - sdist and manylinux wheel in dist/, checked by twine and a clean install
# make coverage - line and branch coverage of the C++ under the tests and checks (gcovr)
# make fuzz   - coverage-guided fuzzing against plain Python (FUZZ_SECONDS=0: until stopped)
# make mutants FILE=src/... FUNCTIONS="a b" - mutation testing of those functions (long)
# make matrix - the test suite on CPython 3.13, 3.14, 3.15, their debug builds, 3.13t and
#               3.13t-dbg (as root: a Debian chroot kept in /var/cache/drellintools);
#               VERSIONS="3.14 3.13-dbg" for some
# make prerequisites - as root: the Debian packages that check, matrix and dist use
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
VPY := $(VENV)/bin/python
# The environment is made anew when what it installs changes: the stamp is
# named by the content, so a fresh copy of the tree reuses a kept one.
STAMP := $(VENV)/.installed-$(shell cat requirements-dev.txt scripts/find-python | sha256sum | cut -c1-16)
# Where the incremental build lives (per wheel tag by default).
BUILD_DIR ?= build/{wheel_tag}
# Compiles go through ccache where it is installed (make prerequisites).
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug information may then name the tree that first compiled an object.
export CCACHE_NOHASHDIR ?= true
endif
# ON: the public C API alone, with no interpreter internal (src/core/compat.h).
PUBLIC_API ?= OFF

.PHONY: test demo build check bench clean format fuzz dist coverage mutants matrix prerequisites where

# A free-threaded interpreter has no wheel of these (their compiled parts are
# built for the GIL, and the build needs what is not here): the tests that
# need them skip there, and tests/openssl_ca.py stands in for trustme.
GIL_ONLY := hypothesis|mypy|trustme|gevent|greenlet|zope\.event|zope\.interface
$(STAMP):
	python="$$(scripts/find-python)" && rm -rf $(VENV) && "$$python" -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	if $(VPY) -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))'; then \
	  grep -vE '^($(GIL_ONLY))==' requirements-dev.txt >$(VENV)/requirements.txt; \
	else cp requirements-dev.txt $(VENV)/requirements.txt; fi
	$(VPY) -m pip install --quiet -r $(VENV)/requirements.txt
	touch $@

# The incremental build directory is the make targets' own: a plain
# `pip install` of the checkout builds in a temporary one and writes nothing here.
build: $(STAMP)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
	  --config-settings=cmake.define.DRELLIN_WERROR=ON \
	  --config-settings=cmake.define.DRELLIN_PUBLIC_API=$(PUBLIC_API) \
	  --config-settings=build-dir=$(BUILD_DIR) .

# The tests wait on servers, threads and child processes more than they
# compute: four workers keep two cores busy.
PYTEST_JOBS ?= 4
test: build
	$(VPY) -m pytest -n $(PYTEST_JOBS)

demo: build
	$(VPY) examples/demo.py

format: $(STAMP)
	$(VPY) -m pip install --quiet clang-format==23.1.5
	$(VENV)/bin/clang-format -i $$(find src -name '*.cpp' -o -name '*.h')

clean:
	rm -rf $(VENV) build dist

check: build
	scripts/check

coverage: $(STAMP)
	scripts/coverage

dist: $(STAMP)
	scripts/dist

FUZZ_SECONDS ?= 600
fuzz: build
	scripts/fuzz $(FUZZ_SECONDS)

bench: build
	$(VPY) -m pip install --quiet -r requirements-bench.txt
	command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind; }
	$(VPY) bench/run.py $(BENCH_ARGS)

matrix:
	scripts/matrix $(VERSIONS)

# Where one workload's instructions over the C floor go, function by function
# (WORKLOAD="s_e dict", "a_e", ...), on the module built as released with symbols.
WORKLOAD ?= s_e dict
where: $(STAMP)
	command -v valgrind >/dev/null || scripts/prerequisites
	cmake -S . -B build/where -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS=-g -DDRELLIN_WERROR=ON >/dev/null
	cmake --build build/where >/dev/null
	PYTHONPATH=build/where/python $(VPY) bench/where.py "$(WORKLOAD)"

# Everything the root-only targets (check, matrix, dist, scripts/debian11)
# install with apt, in one go: make prerequisites is the only step that must
# run as root before them.
prerequisites:
	scripts/prerequisites

mutants: build
	scripts/mutants $(FILE) $(FUNCTIONS)
