# The two commands: `make run` and `make test`. Both bootstrap first.
BUILD ?= build
JOBS ?= $(shell nproc)
APP_ID := com.velmora.app
DATA_DIR ?= $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/$(APP_ID)/data
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: bootstrap configure build web-export run run-backend test test-backend test-frontend bench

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

test-backend: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-frontend: bootstrap
	@if [ -f frontend/package.json ]; then cd frontend && npm test; fi

test: test-backend test-frontend

bench: build
	@bench/run
