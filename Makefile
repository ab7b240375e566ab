# The two commands: `make run` and `make test`. Both bootstrap first.
BUILD ?= build
JOBS ?= $(shell nproc)
APP_ID := com.velmora.app
DATA_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/$(APP_ID)/data
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: bootstrap configure build web-export run run-backend test test-backend test-frontend test-e2e bench

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The web interface's static export (frontend/out), which the desktop build embeds.
web-export: bootstrap
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent --if-present build; fi

# The desktop shell on the user's display; it starts and supervises the backend itself.
run: web-export configure
	@cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/desktop/velmora-desktop

# Only the backend, on a fixed port (for the web interface's development server or curl).
run-backend: build
	$(BUILD)/backend/velmora-backend --port 8000 --data-dir "$(DATA_DIR)"

# The export is built first so that the desktop build embeds the real interface.
test-backend: web-export build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-frontend: bootstrap
	cd frontend && npm test

# Pages in Debian's Chromium against the real backend.
# Screenshots of the chat views (both themes, both languages) are kept in $(BUILD)/e2e-screenshots.
test-e2e: web-export build
	cd frontend && SCREENSHOT_DIR=$(CURDIR)/$(BUILD)/e2e-screenshots BACKEND_BIN=$(CURDIR)/$(BUILD)/backend/velmora-backend npm run test:e2e

test: test-backend test-frontend test-e2e

# The web benchmarks read the export, as the desktop build embeds it.
bench: web-export build
	@JOBS=$(JOBS) bench/run
