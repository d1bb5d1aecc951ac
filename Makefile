# The two set-up commands of a fresh machine are `make run` and `make test`;
# each installs what is missing first. `make window` starts the app's
# window, `make demo` opens the demo's profile in it.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RUN_DIR := build/run
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
CMAKE_FLAGS := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Precompiled headers: ccache hits only when it may ignore the header's
# defines, time macros and the fresh time stamps of the .gch files.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps build run window demo test test-tsan bench clean windows windows-engine test-windows-engine windows-app windows-zip windows-installer windows-manifest windows-deps windows-qt-quick windows-prefix test-windows windows-app-test-tree test-windows-app test-windows-ship test-windows-update windows-screenshots run-windows run-windows-demo

deps:
	@scripts/install-deps

# The test build: sanitized, lightly optimised so the tests run quickly.
# Debug information is line tables only (-g1): enough for sanitizer reports
# and back traces, and much quicker to compile than full variable tracking.
TEST_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DFERROW_SANITIZE=ON
build: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# PELLUMAR_GOOGLE_CLIENT_ID=… (run, window, demo, and the Windows app's
# targets) builds the app with that Google client identifier
# (docs/setup/03-google-cloud.md); the tree keeps it for later builds.
# PREBUILT=DIR builds and runs the programs in a tree configured already
# (build/test, say) instead of build/run, as it stands; the demo's folder
# stays build/run/demo.
PREBUILT ?=
CLIENT_ID_FLAG := $(if $(PELLUMAR_GOOGLE_CLIENT_ID),-DPELLUMAR_GOOGLE_CLIENT_ID=$(PELLUMAR_GOOGLE_CLIENT_ID))
APP_TREE := $(if $(PREBUILT),$(PREBUILT),$(RUN_DIR))
CONFIGURE_APP_TREE := $(if $(PREBUILT),true,cmake -S . -B $(RUN_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) -DFERROW_TESTS=OFF \
  $(CLIENT_ID_FLAG) >/dev/null)
DEMO_DIR := $(CURDIR)/$(RUN_DIR)/demo
WINDOW := $(APP_TREE)/app/src/ui/pellumar
# The leak checker of this toolchain stops with a fault of its own when it
# walks the threads of the preview module the app loads at run time (as the
# screenshot tests, the demo and the window run without it; the address
# checks stay).
NO_LEAK_CHECK := ASAN_OPTIONS=detect_leaks=0

# The main road: a backup of a generated photo folder into an encrypting
# remote over the fake Google Drive program, configured as the app
# configures it (`scripts/run-backup --local` takes a local "cloud" folder);
# then the app's own road without its window (app/testing/demo): the app
# state's three runs of an encrypted pair over a local "cloud" folder in
# build/run/demo. It builds only the programs it runs, in a tree of its own
# without the tests; the flags are the test tree's, so the compiler cache
# serves a later `make test` with what this compiled.
run: deps
	@$(CONFIGURE_APP_TREE)
	@cmake --build $(APP_TREE) -j $(JOBS) --target ferrow fakedrive pellumar_demo
	@scripts/run-backup $(APP_TREE)/engine/ferrow $(APP_TREE)/engine/testing/fakedrive/fakedrive
	@$(NO_LEAK_CHECK) app/scripts/with-secret-service $(APP_TREE)/app/pellumar_demo $(APP_TREE)/engine/ferrow $(DEMO_DIR)
	@echo
	@echo "The backup and the app's demo worked. Next: 'make window' starts the app's window,"
	@echo "'make demo' opens this demo's profile in it."

# The app's window, the engine on its PATH, against a private keyring in a
# throw-away home (app/scripts/with-secret-service): the profile made there
# goes when the window closes. The Google client file is copied in from
# $APPDATA/Pellumar-dev, else ~/.config/Pellumar-dev. Without a display the
# window goes to a virtual screen (app/scripts/with-xvfb), whose name it prints.
window: deps
	@$(CONFIGURE_APP_TREE)
	@cmake --build $(APP_TREE) -j $(JOBS) --target ferrow pellumar
	@$(NO_LEAK_CHECK) app/scripts/with-secret-service app/scripts/open-window $(APP_TREE)/engine $(WINDOW) \
	  "$${APPDATA:-$$HOME/.config}/Pellumar-dev"

# The demo of `make run` again, then its profile in the window, both in one
# private keyring session (the pair's token is there): unlock with the
# password printed, and "Run now" runs its pair over the demo's local "cloud".
demo: deps
	@$(CONFIGURE_APP_TREE)
	@cmake --build $(APP_TREE) -j $(JOBS) --target ferrow pellumar pellumar_demo
	@$(NO_LEAK_CHECK) app/scripts/with-secret-service app/scripts/open-window --demo $(APP_TREE)/app/pellumar_demo \
	  $(DEMO_DIR) $(APP_TREE)/engine $(WINDOW)

test: build
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DFERROW_TSAN=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	  -DFERROW_TESTS=OFF -DFERROW_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bench/run $(BENCH_DIR)

# Windows x86-64, cross-built with MinGW-w64 (cmake/mingw-w64.cmake) from
# the libraries scripts/windows-deps builds, and run here under Wine
# (docs/windows.md): `make windows-engine` makes
# build/windows/engine/ferrow.exe (Release, one statically linked file),
# `make test-windows-engine` builds the engine's tests in the same tree (the
# engine compiled once for both) and runs them with CTest, each test binary
# as `wine64 x.exe` in a Wine prefix made once (build/windows/prefix).
# Wine's crash dialog is off, so that a crashing test ends with a failing
# code, and so is its menu builder, which would copy the shortcuts an
# installer makes into this machine's own menus. `make windows` and `make test-windows` do the same for both
# deliverables.
WIN_DIR := build/windows
WIN_DEPS ?= $(CURDIR)/$(WIN_DIR)/deps
# Read when a recipe runs (after windows-prefix has installed Wine).
WINE = $(shell dpkg -L wine64 2>/dev/null | grep '/wine64$$' | head -n 1)
WIN_PREFIX := $(CURDIR)/$(WIN_DIR)/prefix
WIN_ENV := WINEPREFIX=$(WIN_PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe,winemenubuilder.exe=d
# The app (pellumar.exe, its core, its tests and pellumar_demo.exe) is
# built on Qt 6.8.2 for Windows, cross-built once by
# scripts/windows-qt-quick from Debian's sources (about 2 CPU-hours) into
# a cache that build/windows/qt-quick links to: mingw/ the Windows Qt, host/
# the build machine's Qt whose tools the cross build runs.
WIN_QT ?= $(CURDIR)/$(WIN_DIR)/qt-quick
# Some libraries' .pc files name the prefix they were made for rather than
# the folder they sit in: pkg-config takes the prefix from where it finds them.
WIN_FLAGS := $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
  -DFERROW_WINDOWS_DEPS=$(WIN_DEPS) "-DPKG_CONFIG_ARGN=--static;--define-prefix"
# The engine's targets build without Qt; the app's (windows-app,
# test-windows-app, run-windows-demo) add it, in trees of their own.
WIN_ENGINE_FLAGS := $(WIN_FLAGS) -DPELLUMAR_APP=OFF
WIN_APP_FLAGS := $(WIN_FLAGS) $(CLIENT_ID_FLAG) -DPELLUMAR_WINDOWS_QT=$(WIN_QT)/mingw \
  -DQT_HOST_PATH=$(WIN_QT)/host -DQT_HOST_PATH_CMAKE_DIR=$(WIN_QT)/host/lib/cmake
WIN_APP_DIR := build/windows-app
WIN_APP_TEST_DIR := build/windows-app-test
# The folder a user unzips (pellumar.exe, ferrow.exe and what they load,
# nothing else) and its zip.
WIN_DIST := $(WIN_APP_DIR)/dist
WIN_ZIP := $(WIN_APP_DIR)/pellumar-windows-x64.zip
WIN_EMULATOR = "-DCMAKE_CROSSCOMPILING_EMULATOR=env;$(subst $() ,;,$(WIN_ENV));$(WINE)"
# Wine's server and its system programs (services.exe, explorer.exe ...),
# started before CTest with their output away from CTest's pipes, the
# server staying a minute after its last program: started by the first
# test instead, they keep that test's output open, and CTest counts that
# test running (its slot taken) until the last one ends. Not for the app's
# tests: Wine's desktop program would then stand without the display
# that their windows are shown on.
WINE_UP = $(WIN_ENV) $(dir $(WINE))wineserver64 -p60 </dev/null >/dev/null 2>&1; \
  $(WIN_ENV) $(WINE) wineboot </dev/null >/dev/null 2>&1 || true
# The app's tests start a server of their own: one left by the engine's
# tests has a desktop without a display and ends a minute after its last
# program, which may be while the app's first tests start (a test whose
# window Wine then failed to make waited for ever).
WINE_DOWN = $(WIN_ENV) $(dir $(WINE))wineserver64 -k </dev/null >/dev/null 2>&1; \
  $(WIN_ENV) $(dir $(WINE))wineserver64 -w </dev/null >/dev/null 2>&1 || true
# A run of Windows tests ends the prefix's programs whatever its result:
# what a test left running there (a fake server whose test CTest ended,
# Wine's console host) would hold the next run's server and its output.
# $(call WINE_CTEST,tree,more arguments)
WINE_CTEST = status=0; ctest --test-dir $(1) --output-on-failure $(2) || status=$$?; \
  $(WINE_DOWN); exit $$status

windows-deps:
	@scripts/windows-deps $(WIN_DEPS)

windows-qt-quick:
	@scripts/windows-qt-quick $(WIN_QT)

# Both deliverables: the engine alone (windows-engine, no Qt needed) and the
# app's folder (windows-app).
windows: windows-engine windows-app

windows-engine: windows-deps
	@cmake -S . -B $(WIN_DIR) $(WIN_ENGINE_FLAGS) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN_DIR) -j $(JOBS) --target ferrow

# A release's own settings, when they are given (`make windows-installer
# PELLUMAR_APP_VERSION=0.1.4 PELLUMAR_UPDATE_PUBLIC_KEY=...`,
# docs/release.md): the tree keeps them until they are given anew.
WIN_RELEASE_SETTINGS := $(foreach s,PELLUMAR_APP_VERSION PELLUMAR_UPDATE_BASE_URL PELLUMAR_UPDATE_PUBLIC_KEY \
  PELLUMAR_UPDATE_LABEL,$(if $($(s)),"-D$(s)=$($(s))"))

# build/windows-app/dist: the folder a user unzips and runs, pellumar.exe
# and ferrow.exe with the DLLs, plug-ins and QML modules they load and
# qt.conf, and nothing else; `make windows-zip` zips it. The demo
# (pellumar_demo.exe, for run-windows-demo) is in build/windows-app/app.
windows-app: windows-deps windows-qt-quick
	@cmake -S . -B $(WIN_APP_DIR) $(WIN_APP_FLAGS) -DCMAKE_BUILD_TYPE=Release -DFERROW_TESTS=OFF $(WIN_RELEASE_SETTINGS) >/dev/null
	@cmake --build $(WIN_APP_DIR) -j $(JOBS) --target pellumar_windows_dist pellumar_windows_deploy

windows-zip: windows-app
	@rm -f $(WIN_ZIP)
	@cd $(WIN_DIST) && cmake -E tar cf $(CURDIR)/$(WIN_ZIP) --format=zip -- *
	@echo "$(WIN_ZIP)"

# A build setting of the app's tree, when a recipe runs.
WIN_SETTING = $$(sed -n 's/^$(1):[A-Z]*=//p' $(WIN_APP_DIR)/CMakeCache.txt)

# The app's installer, build/windows-app/"Orlund Pellumar-<version>-setup.exe",
# made with NSIS (scripts/windows-installer) from the folder of
# `make windows-app`, of the version that tree is built as.
windows-installer: windows-app
	@scripts/windows-installer $(WIN_DIST) "$(call WIN_SETTING,PELLUMAR_APP_VERSION)" $(WIN_APP_DIR)

# The update manifest of that installer, build/windows-app/latest.json,
# signed with the private key UPDATE_KEY (scripts/update-signing) for the
# tree's version, update server, label and public key.
windows-manifest:
	@[ -n "$(UPDATE_KEY)" ] || { echo "usage: make windows-manifest UPDATE_KEY=private-key-file" >&2; exit 2; }
	@scripts/update-signing sign --label "$(call WIN_SETTING,PELLUMAR_UPDATE_LABEL)" \
	  --public-key "$(call WIN_SETTING,PELLUMAR_UPDATE_PUBLIC_KEY)" \
	  "$(WIN_APP_DIR)/Orlund Pellumar-$(call WIN_SETTING,PELLUMAR_APP_VERSION)-setup.exe" \
	  "$(call WIN_SETTING,PELLUMAR_APP_VERSION)" "$(call WIN_SETTING,PELLUMAR_UPDATE_BASE_URL)" "$(UPDATE_KEY)"

windows-prefix:
	@scripts/windows-prefix $(WIN_PREFIX)

# Every test of both: the engine's (test-windows-engine, no Qt needed) and
# the app's (test-windows-app, and the update from one release to the
# next, test-windows-update).
test-windows: test-windows-engine test-windows-app test-windows-update

# A test of `make test-windows` that hangs fails after this many seconds,
# with its output, instead of holding the run for ever: about twice the
# longest entry (docs/windows.md has the times).
WIN_TEST_TIMEOUT := 300

# One test compares with the Linux program, built here as `make run` builds
# it (with the Linux packages, deps).
test-windows-engine: deps windows-deps windows-prefix
	@cmake -S . -B $(RUN_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) -DFERROW_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target ferrow
	@cmake -S . -B $(WIN_DIR) $(WIN_ENGINE_FLAGS) -DCMAKE_BUILD_TYPE=Release $(WIN_EMULATOR) \
	  -DFERROW_LINUX_PROGRAM=$(CURDIR)/$(RUN_DIR)/engine/ferrow >/dev/null
	@cmake --build $(WIN_DIR) -j $(JOBS)
	@$(WINE_UP)
	@$(call WINE_CTEST,$(WIN_DIR),--timeout $(WIN_TEST_TIMEOUT) -j $(JOBS))

# The app's tests for Windows, built in a tree of their own.
windows-app-test-tree: windows-deps windows-qt-quick windows-prefix
	@cmake -S . -B $(WIN_APP_TEST_DIR) $(WIN_APP_FLAGS) -DCMAKE_BUILD_TYPE=Release $(WIN_EMULATOR) >/dev/null
	@cmake --build $(WIN_APP_TEST_DIR) -j $(JOBS) --target pellumar_windows_deploy

test-windows-app: windows-app-test-tree test-windows-ship
	@$(WINE_DOWN)
	@$(call WINE_CTEST,$(WIN_APP_TEST_DIR),--timeout $(WIN_TEST_TIMEOUT) -j $(JOBS) -R '^pellumar_(core|ui)')

# What ships, as a user meets it: every DLL a shipped file imports is in
# the folder or one of Windows' own, and the zip unpacked in a fresh prefix
# runs (scripts/windows-ship-check: pellumar.exe's first screen, ferrow.exe
# backing up a photo tree plainly and encrypted).
test-windows-ship: windows-zip windows-prefix
	@scripts/windows-ship-check $(WIN_DIST) $(WIN_ZIP) $(WIN_APP_DIR)/ship-check

# The update from one release to the next under Wine on Xvfb
# (app/testing/update_road/update_road): releases A (0.1.3) and B (0.1.4)
# built as a release is, with a test key (made once, $(WIN_ROAD_KEY)) and
# the update server https://127.0.0.1:$(WIN_UPDATE_PORT), each in a tree of
# its own: B's compiles from the compiler cache what A's compiled, all but
# the file that holds the version. The test is A's tree's, under a CTest
# resource lock on that port.
WIN_ROAD_DIR := build/windows-update
WIN_ROAD_KEY := $(WIN_ROAD_DIR)/update-key.pem
WIN_UPDATE_PORT := 38417
WIN_ROAD_FLAGS = $(WIN_APP_FLAGS) -DCMAKE_BUILD_TYPE=Release -DFERROW_TESTS=OFF \
  -DPELLUMAR_UPDATE_BASE_URL=https://127.0.0.1:$(WIN_UPDATE_PORT) \
  -DPELLUMAR_UPDATE_PUBLIC_KEY=$$(scripts/update-signing public-key $(WIN_ROAD_KEY))

test-windows-update: windows-deps windows-qt-quick windows-prefix
	@[ -f $(WIN_ROAD_KEY) ] || scripts/update-signing new-key $(WIN_ROAD_KEY) >/dev/null
	@cmake -S . -B $(WIN_ROAD_DIR)/b $(WIN_ROAD_FLAGS) -DPELLUMAR_APP_VERSION=0.1.4 >/dev/null
	@cmake --build $(WIN_ROAD_DIR)/b -j $(JOBS) --target pellumar_windows_dist
	@cmake -S . -B $(WIN_ROAD_DIR)/a $(WIN_ROAD_FLAGS) -DPELLUMAR_APP_VERSION=0.1.3 \
	  -DPELLUMAR_UPDATE_ROAD=$(CURDIR)/$(WIN_ROAD_DIR) >/dev/null
	@cmake --build $(WIN_ROAD_DIR)/a -j $(JOBS) --target pellumar_windows_dist pellumar_windows_deploy pellumar_road_profile
	@ctest --test-dir $(WIN_ROAD_DIR)/a --output-on-failure -R '^pellumar_update_road$$'

# The screens' pictures through Wine under Xvfb, in build/windows-app-test/screenshots.
windows-screenshots: windows-app-test-tree
	@$(WINE_DOWN)
	@$(call WINE_CTEST,$(WIN_APP_TEST_DIR),-R pellumar_screenshots)

# The main road of `make run` with the Windows program under Wine and the
# fake Drive program of the Linux build.
run-windows: deps windows-engine windows-prefix
	@cmake -S . -B $(RUN_DIR) $(CMAKE_FLAGS) $(TEST_FLAGS) -DFERROW_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target fakedrive
	@$(WIN_ENV) scripts/run-backup --windows $(WIN_DIR)/engine/ferrow.exe $(RUN_DIR)/engine/testing/fakedrive/fakedrive

# The app's road without its window (as the end of `make run`) with both
# programs under Wine: pellumar_demo.exe starting ferrow.exe.
run-windows-demo: windows-app windows-prefix
	@$(WIN_ENV) $(WINE) $(WIN_APP_DIR)/app/pellumar_demo.exe $(WIN_APP_DIR)/engine/ferrow.exe $(CURDIR)/$(WIN_APP_DIR)/demo
	@# The demo read its token back from the protected store; no file holds it in the clear.
	@! grep -rlF demo-refresh $(WIN_APP_DIR)/demo $(WIN_PREFIX)/*.reg $(WIN_PREFIX)/drive_c/users \
	  || { echo "the token is in a file in the clear" >&2; exit 1; }
	@echo "the token is only in the protected store"

clean:
	rm -rf build
