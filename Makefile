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

# The desktop tests drive real X servers and web processes side by side; on a
# crowded machine one of those now and then fails to start or stops answering.
# Failed cases run once more, one at a time, and must pass then.
test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure || \
	  { echo "re-running the failed cases one at a time"; \
	    ctest --test-dir $(BUILD) --rerun-failed --output-on-failure; }

fuzz: setup
	bash scripts/fuzz.sh

bench: build
	bash bench/run.sh

clean:
	rm -rf $(BUILD)
