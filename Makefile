# One command per job; see README.
JOBS ?= 2

# OBS Studio's per-user plug-in folder; `make install` puts both modules there.
OBS_PLUGINS ?= $(HOME)/.config/obs-studio/plugins

.PHONY: demo install deps build test test-default test-asan test-tsan test-fuzz fuzz format clean bench

# The whole pipeline live on this machine for DEMO_SECONDS (default 30);
# output in demo-out/. scripts/demo.sh installs dependencies and builds first.
demo:
	bash scripts/demo.sh

# Both Studio modules in OBS Studio's plug-in layout (<module>/bin/64bit,
# <module>/data) with what they need at run time: locale, the carried editor
# plug-ins and the signing tool that verifies them.
install: build
	cmake --install build/default --component obs-plugins --prefix "$(OBS_PLUGINS)" --strip

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j$(JOBS)

test-default: build
	ctest --preset default

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan

# Every fuzzer for a few seconds from its corpus (FUZZ_SECONDS each).
FUZZ_SECONDS ?= 5
test-fuzz: deps
	cmake --preset fuzz -DPELKO_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz --target pelko_fuzzers -j$(JOBS)
	ctest --preset fuzz

# Every test: the full suite on the default build, unit tests under ASan+UBSan,
# the threaded components' unit tests under TSan, and a short run of each fuzzer.
test: test-default test-asan test-tsan test-fuzz

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target pelko_fuzzers -j$(JOBS)

# The picture road's speed table (bench/table.sh), ratios from one run.
bench: build
	bash bench/table.sh build/default

format:
	git ls-files '*.cpp' '*.h' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
