# The one front door: make demo | test | build | sanitize | ct-check | lint | fuzz | bench | format
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
CT_BUILD ?= build-ct
LINT_BUILD ?= build-lint
FUZZ_BUILD ?= build-fuzz
# Time each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# Line tables only: stack traces and sanitizer reports keep their files and lines, and the trees
# compile faster than with full debug information (a quarter less for the optimised tree, with
# the precompiled test headers).
LINE_TABLES = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1"

.PHONY: all bootstrap configure build demo test sanitize sanitize-build ct-check ct-build lint fuzz \
	bench format clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(LINE_TABLES) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The three-node mesh in network namespaces (root): coordinator, relay, STUN, an exit and the kill
# switch, with a summary of each step and its time.
demo: bootstrap
	@$(MAKE) --no-print-directory build
	$(BUILD)/test/demo/qv-demo

test: bootstrap
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# Every test (unit, netns, interop) again, built with AddressSanitizer and UndefinedBehaviorSanitizer,
# the programs the tests start included.
sanitize: sanitize-build
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) --output-on-failure

# The post-quantum code under valgrind with every secret marked undefined, so a branch or a memory
# address that depends on a secret is reported (see platform/pq/ct_check.cpp).
ct-check: ct-build
	valgrind --error-exitcode=1 -q $(CT_BUILD)/platform/pq/pq_ct_check

# The builds of the two trees above without their runs (.ci/run starts them beside other work).
sanitize-build: bootstrap
	@test -f $(SAN_BUILD)/build.ninja || cmake -S . -B $(SAN_BUILD) -G Ninja -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(LINE_TABLES) $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)

ct-build: bootstrap
	@test -f $(CT_BUILD)/build.ninja || cmake -S . -B $(CT_BUILD) -G Ninja $(LINE_TABLES) -DQV_PQ_CT_CHECK=ON -DQV_ONLY="platform/base;platform/crypto;platform/pq" $(CMAKE_FLAGS)
	cmake --build $(CT_BUILD) -j $(JOBS) --target pq_ct_check

# The locks checked by clang's thread-safety analysis over the product's sources (scripts/lint):
# a guarded member touched without its lock, or a ...Locked function called without it, fails.
lint: bootstrap
	@test -f $(LINT_BUILD)/build.ninja || cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_C_COMPILER=clang -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON $(CMAKE_FLAGS) >/dev/null
	@# The generated sources the unity files include, each by its own command only: through ninja
	@# they would wait on their target's libraries, and building those took longer than the check.
	cd $(LINT_BUILD) && for gen in $$(ninja -t targets all | sed -n 's/^\([^/][^:]*_embedded\.cpp\): CUSTOM_COMMAND$$/\1/p'); do \
		sh -c "$$(ninja -t commands -s $$gen)" || exit 1; done
	scripts/lint $(LINT_BUILD) $(JOBS)

# Each parser of outside input as a libFuzzer program (clang, AddressSanitizer and UBSan), run for
# FUZZ_SECONDS each from a scratch copy of its corpus in fuzz/corpus; fails naming the target
# and the reproducer of any find.
fuzz: bootstrap
	@test -f $(FUZZ_BUILD)/build.ninja || cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQV_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_programs
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: bootstrap
	@test -f $(BENCH_BUILD)/build.ninja || cmake -S . -B $(BENCH_BUILD) -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@# Exit status 77: the benchmark could not run here (it says why) and gave no figures.
	@failed=""; skipped=""; \
	for b in $(BENCH_BUILD)/bench/*_bench; do \
	  echo "== $$b"; $$b; rc=$$?; \
	  if [ $$rc = 77 ]; then skipped="$$skipped $${b##*/}"; \
	  elif [ $$rc != 0 ]; then failed="$$failed $${b##*/}"; fi; \
	done; \
	if [ -n "$$skipped" ]; then echo "bench: skipped, no figures:$$skipped"; fi; \
	if [ -n "$$failed" ]; then echo "bench: FAILED:$$failed"; exit 1; fi

format:
	@git ls-files '*.h' '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD) $(CT_BUILD) $(LINT_BUILD) $(FUZZ_BUILD)
