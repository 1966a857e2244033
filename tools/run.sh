#!/usr/bin/env bash
# Builds OrvexSetup and runs it on the sample component list of the repository.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target OrvexSetup
build/OrvexSetup --list-components --use-component-list resources/sample-components.ini
