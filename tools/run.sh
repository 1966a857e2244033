#!/usr/bin/env bash
# The main job: builds OrvexSetup, builds a sample Orvex release, serves it from
# a loopback HTTP server and installs it: in the wizard when a display is
# available, otherwise unattended into a temporary folder.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target OrvexSetup orvex-sample-release orvex-test-server

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-sample.XXXXXX")
server_pid=
stop_server() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true; }
trap stop_server EXIT

list=$(build/tools/sample-release/orvex-sample-release --out "$work/release")
build/tools/testserver/orvex-test-server --root "$work/release" --lifetime 3600 \
    --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "The sample server did not start"; exit 1; }
printf '[settings]\nsample=http://127.0.0.1:%s/%s\n' "$(cat "$work/port")" "$(basename "$list")" >"$work/settings.ini"
# The release's list is signed with a key made for it; the run trusts that key.
trusted=(--trusted-key "$work/release-signing.pub")

# The default install folder is proposed inside the work folder, not /opt.
export ORVEXSETUP_SYSTEM_FOLDER="$work"
version=$(sed -n 's/^ORVEX_VERSION:STRING=//p' build/CMakeCache.txt)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    build/OrvexSetup --inifile "$work/settings.ini" "${trusted[@]}"
    if [ -x "$work/Orvex-$version/Editor/Orvex" ]; then
        echo "Orvex was installed to $work/Orvex-$version"
    else
        echo "Orvex was installed to the folder chosen in the wizard (proposed: $work/Orvex-$version)"
    fi
else
    echo y | build/OrvexSetup --unattended --inifile "$work/settings.ini" "${trusted[@]}" \
        --install-location "$work/Orvex" --components All
    echo "Orvex was installed to $work/Orvex"
fi
