#!/bin/sh
# Renders a spoken sentence through every shipped effect voice and measures each rendering.
# Usage: tools/fx_listen.sh [build-dir] [out-dir]
# The WAV files stay in out-dir for listening; the table gives level, peak and brightness.
set -eu
build=${1:-build}
out=${2:-${TMPDIR:-/tmp}/brindlecast-voices}
mkdir -p "$out"
BRINDLECAST_FX_RENDER_DIR="$out" "$build/tests/test_fx_shipped_voices_test" \
    --gtest_filter='ShippedVoices.EachSoundsOnASpokenSentence' | grep ' level '
printf '\n%-16s %8s %8s %8s\n' voice rms peak rough_hz
for f in "$out"/*.wav; do
    stats=$(sox "$f" -n stat 2>&1)
    rms=$(printf '%s\n' "$stats" | awk -F: '/RMS +amplitude/ {gsub(/ /,"",$2); print $2}')
    peak=$(printf '%s\n' "$stats" | awk -F: '/Maximum amplitude/ {gsub(/ /,"",$2); print $2}')
    rough=$(printf '%s\n' "$stats" | awk -F: '/Rough +frequency/ {gsub(/ /,"",$2); print $2}')
    printf '%-16s %8s %8s %8s\n' "$(basename "$f" .wav)" "$rms" "$peak" "$rough"
done
echo "renderings in $out"
