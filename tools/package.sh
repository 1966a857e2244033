#!/usr/bin/env bash
# Builds the Debian package of OrvexSetup (the wizard module installed as a
# file in /usr/lib/orvexsetup) in build-package/ and checks it with lintian.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DORVEX_WIZARD_PLUGIN=ON -DORVEX_BUILD_TESTS=OFF >/dev/null
cmake --build build-package -j"$(nproc)" --target OrvexSetup orvex_wizard_module
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/orvexsetup_*.deb)
lintian --fail-on error "$deb"
echo "$deb"
