#!/usr/bin/env bash
# The libFuzzer targets, built with clang (ASan + UBSan):
#   answer_fuzz  a parse child's answer, checked and scanned as the run
#                scans it (the model: a hijacked child sends anything)
#   date_fuzz    an item's publication date, as the scanner converts it
#
#   bash tests/fuzz/run.sh           replay: every target's corpus and its
#                                    regression inputs, once each (the test
#                                    command runs this; nothing random)
#   bash tests/fuzz/run.sh SECONDS   explore each target for SECONDS: new
#                                    coverage is merged into corpus/, and a
#                                    finding is saved in regressions/
#
# The answer target's seeds are the answers that parse children give for
# the documents in feeds/.
set -euo pipefail
seconds=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/fuzz"

bash "$root/tools/install-deps.sh" clang libclang-rt-dev cmake ninja-build pkg-config \
    libmrss0-dev libcurl4-gnutls-dev libseccomp-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWAVELOT_FUZZ=ON -DWAVELOT_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

export ASAN_OPTIONS="suppressions=$root/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
cd "$build"

seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/answer" "$seeds/date"
./tests/fuzz/answer_seeds "$seeds/answer" "$here"/feeds/*.xml

inputs() { find "$@" -type f ! -name '*.md' | wc -l; }

for target in answer date; do
    fuzzer="./tests/fuzz/${target}_fuzz"
    dirs=()
    for d in "$seeds/$target" "$here/corpus/$target" "$here/regressions/$target"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    log="$build/$target.log"
    if [ -z "$seconds" ]; then
        "$fuzzer" -runs=0 -close_fd_mask=2 "${dirs[@]}" >"$log" 2>&1 ||
            { tail -60 "$log"; echo "fuzz $target: a replayed input failed (see above)"; exit 1; }
        echo "fuzz $target: $(inputs "${dirs[@]}") inputs replayed, no finding"
        continue
    fi
    work="$build/explore-$target"
    mkdir -p "$work" "$here/regressions/$target"
    if ! "$fuzzer" -close_fd_mask=2 -max_len=16384 -rss_limit_mb=2048 -max_total_time="$seconds" \
        -print_final_stats=1 -artifact_prefix="$here/regressions/$target/" "$work" "${dirs[@]}" \
        >"$log" 2>&1; then
        tail -60 "$log"
        echo "fuzz $target: a finding, saved in tests/fuzz/regressions/$target/ (above: which"
        echo "file). Say in tests/fuzz/regressions/README.md what it found, then mend it."
        exit 1
    fi
    mkdir -p "$here/corpus/$target"
    before=$(inputs "$here/corpus/$target")
    "$fuzzer" -merge=1 -close_fd_mask=2 "$here/corpus/$target" "$work" >>"$log" 2>&1
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: $runs runs in $seconds s, no finding;" \
        "corpus/$target: $before -> $(inputs "$here/corpus/$target") inputs"
done
