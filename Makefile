# Convenience entry points; each one installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build dev test fuzz bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds and runs the application in the foreground (Ctrl-C stops it).
dev: build
	$(BUILD)/bin/kestrav

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

fuzz: setup
	bash scripts/fuzz.sh

bench: build
	bash bench/run.sh

clean:
	rm -rf $(BUILD)
