# Everything goes through CMake; these targets only fix the order and the folders.
JOBS   ?= $(shell nproc)
REL    := build/release
DEV    := build/dev
ASAN   := build/asan
CMAKE  := cmake -G Ninja -Wno-dev

.PHONY: setup web release run build test test-unit test-web test-asan test-fuzz bench bench-build bench-program bench-page clean

setup:
	@scripts/setup.sh

web: setup
	@if [ -f web/package.json ]; then npm --prefix web run --silent build; fi

release: web
	@$(CMAKE) -S . -B $(REL) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The program alone; the tests and benchmarks build with their own targets.
build: release
	@ninja -C $(REL) -j$(JOBS) tarno

run: build
	$(REL)/tarno

# Every test: the page's unit tests, the native tests (unit, network namespaces, end to
# end), the unit tests again under AddressSanitizer and UBSan, and a short run of each
# fuzz target (scripts/fuzz.sh TARGET SECONDS runs one for longer).
test: test-web test-unit test-asan test-fuzz

test-web: web
	@if [ -f web/package.json ]; then npm --prefix web test --silent; fi

test-unit: web
	@$(CMAKE) -S . -B $(DEV) -DCMAKE_BUILD_TYPE=Debug -DTARNO_AUTOMATION=ON >/dev/null
	@ninja -C $(DEV) -j$(JOBS)
	@cd $(DEV) && ctest --output-on-failure -j$(JOBS)

test-asan: web
	@$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTARNO_SANITIZE=ON -DTARNO_PROGRAM=OFF >/dev/null
	@ninja -C $(ASAN) -j$(JOBS)
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -L unit -j$(JOBS)

test-fuzz: setup
	@for t in records dest_path; do \
	  scripts/fuzz.sh $$t 10 > build/fuzz-$$t.log 2>&1 || { tail -40 build/fuzz-$$t.log; exit 1; }; \
	done
	@echo "fuzz: records and dest_path ran 10 s each without a finding"

# Throughput figures between network namespaces: QUIC against TCP and TLS, whole
# transfers against scp and a plain TCP copy, and the real program against its engine
# (which also runs the engine under random packet loss next to TCP).
bench: release bench-build
	@ninja -C $(REL) -j$(JOBS)
	bench/transport/run.sh $(REL)
	bench/transfer/run.sh $(REL)
	bench/program/run.sh $(BENCH)

# The real program against its engine, and big folders through both pages: two copies
# driven through WebDriver on a namespace LAN (a release build that lets the driver in).
BENCH  := build/bench
bench-build: web
	@$(CMAKE) -S . -B $(BENCH) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNO_AUTOMATION=ON >/dev/null
	@ninja -C $(BENCH) -j$(JOBS) tarno tarno_node transport_bench

bench-program: bench-build
	bench/program/run.sh $(BENCH)

bench-page: bench-build
	bench/page/run.sh $(BENCH)

clean:
	rm -rf build web/dist
