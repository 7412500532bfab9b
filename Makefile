# make demo   - set up, build, run the demo
# make test   - set up, build, run the whole test suite
# make check  - reliability checks (leaks, load, faults, random input, sanitizers, valgrind)
# make bench  - benchmarks against plain Python and the direct-call floor (BENCH_ARGS=--no-time:
#               instructions only)
# make dist   - sdist and manylinux wheel in dist/, checked by twine and a clean install
# make coverage - line and branch coverage of the C++ under the tests and checks (gcovr)
# make fuzz   - coverage-guided fuzzing against plain Python (FUZZ_SECONDS=0: until stopped)
# make mutants FILE=src/... FUNCTIONS="a b" - mutation testing of those functions (long)
# make matrix - the test suite on CPython 3.13, 3.14, 3.15 and their debug builds (as root:
#               a Debian chroot under build/matrix); VERSIONS="3.14 3.13-dbg" for some
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.installed
# ON: the public C API alone, with no interpreter internal (src/core/compat.h).
PUBLIC_API ?= OFF

.PHONY: test demo build check bench clean format fuzz dist coverage mutants matrix

$(STAMP): requirements-dev.txt scripts/find-python
	python="$$(scripts/find-python)" && rm -rf $(VENV) && "$$python" -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements-dev.txt
	touch $@

# The incremental build directory is the make targets' own: a plain
# `pip install` of the checkout builds in a temporary one and writes nothing here.
build: $(STAMP)
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
	  --config-settings=cmake.define.DRELLIN_WERROR=ON \
	  --config-settings=cmake.define.DRELLIN_PUBLIC_API=$(PUBLIC_API) \
	  --config-settings=build-dir=build/{wheel_tag} .

test: build
	$(VPY) -m pytest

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

mutants: build
	scripts/mutants $(FILE) $(FUNCTIONS)
