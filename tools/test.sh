#!/usr/bin/env bash
# Builds and runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the download tests under ThreadSanitizer too, and
# the wizard of the layout that installs its module as a file.
# GTK tests run on a private Xvfb display.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-asan -DORVEX_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
cmake -S . -B build-tsan -DORVEX_SANITIZE=thread -DORVEX_ONLY_DOWNLOAD_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_download
# The layout that installs the wizard module as a file, without sanitizers:
# the suite opens its wizard (WizardModule.EachSourceOpensTheWizard).
cmake -S . -B build-plugin -DORVEX_WIZARD_PLUGIN=ON -DORVEX_BUILD_TESTS=OFF >/dev/null
cmake --build build-plugin -j"$jobs" --target OrvexSetup orvex_wizard_module
export ORVEX_PLUGIN_SETUP="$PWD/build-plugin/bin/OrvexSetup"
status=0
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" || status=1
exit $status
