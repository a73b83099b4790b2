#!/usr/bin/env bash
# The launcher's update from one release to the next beside a whole download and beside tools
# that fetch only what changed, all through a modelled far link (bench/far_link_proxy.cpp) in
# front of nginx on loopback.
#
#   bench/update_bench.sh [--case update,edits,service] [--size 1G] [--runs 2]
#                         [--far 60ms:20M:100M] [--work DIR] [--build DIR] [--limit SECONDS]
#                         [--keep] [--no-peers]
#
# Each case makes two releases of one product (bench-<case>), "2024.0" and "2024.1" (the current
# one), in one index, with their member maps; the second is made with bench/update_content.py:
#   update   about a tenth of the content's bytes changed: files with new content, files added
#            and removed, files moved unchanged;
#   edits    about a tenth of the content lies in files edited in place (a binary file: about 2 %
#            of its 4 KiB pages rewritten and a few short insertions; a text file: about 3 % of
#            its lines replaced and a few inserted), a few files added, removed and moved;
#   service  the same edits in every binary file: most of the package changed, a few percent of
#            its bytes are new.
# The old release is published first, so that `setup-publisher release` of the new one makes its
# patches against it (the pack beside the package, served like the store serves it); that release
# is timed with /usr/bin/time -v, and once more with --no-patches into a folder of its own.
# One run of a case measures, in a rotating order (run 1: a b c d, run 2: b c d a, ...):
#   launcher full    a download-only launch of 2024.1 into an empty destination
#   launcher update  a download-only launch of 2024.0 into an empty destination (not timed), then
#                    the timed download-only launch of 2024.1 into the same destination
#   casync           (update) casync extract --seed=<2024.0's folder> of a chunk store made from
#                    2024.1's folder (casync make, before the runs)
#   zsync            zsync -i <2024.0's package> of 2024.1's package (zsyncmake, before the runs)
#   zstd patch       (edits, service) curl of a patch of the whole package, made before the runs
#                    with zstd --patch-from=<2024.0's package> --long, then zstd -d of it
#   xdelta3          (edits, service) the same with xdelta3 -e -9 / -d -s <2024.0's package>
#   local floor      openssl dgst -sha256 of the files the update reads from 2024.0 (those it
#                    reuses and the patches' bases) and of the files it makes from patches, beside
#                    cp of the reused files and of the patched files' new content
# and prints the medians of the wall time, the bytes the server sent for each contender (its
# access log's $body_bytes_sent, the requests counted too), peak memory, the ratios to the full
# launch, and the bytes an update needs at the least: for each of the second package's members
# that the first one does not have its smallest patch against the first one's content (when that
# is smaller) or its compressed bytes, plus the member map.
#
# The launcher fetches over TLS, as it always does, and so does curl for the patches of the whole
# package. casync and zsync fetch over plain HTTP through a second far-link proxy with the same
# profile: zsync speaks no HTTPS, and casync's HTTP helper takes no certificate authority of its
# own (the bench would have to add its authority to the system's); the report says so.
#
# --case   the cases, separated by commas (default update,edits,service)
# --size   size of each "arc" package (about; its content is generated) (default 1G)
# --runs   runs of every contender (default 2)
# --far    the far-link profile, <round trip>ms:<rate per connection>:<line rate>, rates in
#          bytes per second with K, M or G as powers of 1000 (default 60ms:20M:100M)
# --work   scratch folder, about 10 times --size free per case (default
#          $TMPDIR/setup-launcher-update-bench); a case's files are removed after it and the
#          folder at the end, unless --keep. A kept folder's releases and tool files are reused by
#          the next run of the case with the same --size.
# --build  build folder (default build/bench, shared with download_bench.sh)
# --no-peers  only the launcher's two launches and the local floor (the peers' files are still
#          made, or reused from a kept folder)
# --limit  seconds one contender may take before the bench stops with an error (default: 300
#          plus the package at a quarter of the connection rate)
#
# Needs nginx, curl, openssl, python3, casync, zsync, zstd, xdelta3 and /usr/bin/time; missing
# ones are installed with apt-get (Debian packages nginx, curl, openssl, python3, casync, zsync,
# zstd, xdelta3, time, iproute2 for ss). Not part of the test suite.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$REPO/build/bench
WORK=${TMPDIR:-/tmp}/setup-launcher-update-bench
CASES_TEXT=update,edits,service
SIZE_TEXT=1G
RUNS=2
KEEP=0
PEERS=1
FAR_TEXT=60ms:20M:100M
LIMIT=
OLD=2024.0
NEW=2024.1

die() { echo "update_bench: $*" >&2; exit 1; }
# shellcheck source=bench/bench_common.sh
source "$REPO/bench/bench_common.sh"

mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

while (($#)); do
    case $1 in
        --case) CASES_TEXT=$2; shift 2 ;;
        --size) SIZE_TEXT=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        --far) FAR_TEXT=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        --limit) LIMIT=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        --no-peers) PEERS=0; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument $1 (see --help)" ;;
    esac
done
IFS=, read -r -a CASES <<<"$CASES_TEXT"
((${#CASES[@]})) || die "--case wants at least one of update, edits, service"
for case_name in "${CASES[@]}"; do
    [[ $case_name == update || $case_name == edits || $case_name == service ]] ||
        die "not a case (update, edits, service): $case_name"
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive number"
SIZE=$(bytes_of "$SIZE_TEXT")
((SIZE >= 1 << 20)) || die "--size must be at least 1M"
[[ -z $LIMIT || $LIMIT =~ ^[1-9][0-9]*$ ]] || die "--limit wants a positive number of seconds"
[[ $FAR_TEXT =~ ^([0-9]+)ms:([0-9]+[KMGkmg]?):([0-9]+[KMGkmg]?)$ ]] ||
    die "not a far-link profile (<ms>ms:<rate>:<rate>): $FAR_TEXT"
FAR_RTT=${BASH_REMATCH[1]}
FAR_CONNECTION=$(rate_of "${BASH_REMATCH[2]}")
FAR_LINE=$(rate_of "${BASH_REMATCH[3]}")
FAR_NAME=$(awk -v r="$FAR_RTT" -v c="$FAR_CONNECTION" -v l="$FAR_LINE" \
    'BEGIN { printf "%g ms, %g MB/s, %g MB/s", r, c / 1e6, l / 1e6 }')
CUR_LIMIT=${LIMIT:-$((300 + SIZE * 4 / FAR_CONNECTION))}
has_case() { [[ ",$CASES_TEXT," == *",$1,"* ]]; }

# ---------------------------------------------------------------------------------------------
echo "== tools" >&2
missing=()
command -v nginx >/dev/null || missing+=(nginx)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v python3 >/dev/null || missing+=(python3)
if has_case update; then
    command -v casync >/dev/null || missing+=(casync)
fi
command -v zsync >/dev/null && command -v zsyncmake >/dev/null || missing+=(zsync)
if has_case edits || has_case service; then
    command -v zstd >/dev/null || missing+=(zstd)
    command -v xdelta3 >/dev/null || missing+=(xdelta3)
fi
[[ -x /usr/bin/time ]] || missing+=(time)
command -v ss >/dev/null || missing+=(iproute2)
install_packages "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

echo "== build (RelWithDebInfo) in $BUILD" >&2
# As download_bench.sh configures it (GCC 12's false -Wrestrict findings off), with ccache when
# the machine has it.
launcher_cache=()
command -v ccache >/dev/null && launcher_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSETUP_LAUNCHER_TESTS=OFF -DSETUP_LAUNCHER_UNSIGNED_INDEX=ON -DCMAKE_CXX_FLAGS=-Wno-restrict \
    "${launcher_cache[@]}" >/dev/null
# Two jobs: the machine is shared.
nice ninja -j 2 -C "$BUILD" setup-launcher setup-publisher >/dev/null
LAUNCHER=$BUILD/setup-launcher
PUBLISHER=$BUILD/tools/publisher/setup-publisher
FAR_LINK_PROXY=$BUILD/far_link_proxy
if [[ ! -x $FAR_LINK_PROXY || $REPO/bench/far_link_proxy.cpp -nt $FAR_LINK_PROXY ]]; then
    nice g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread "$REPO/bench/far_link_proxy.cpp" \
        -o "$FAR_LINK_PROXY"
fi

# ---------------------------------------------------------------------------------------------
NGINX_PID=
PROXY_PIDS=()
cleanup() {
    local pid
    for pid in "${PROXY_PIDS[@]}" $NGINX_PID; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if ((KEEP == 0)); then
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

mkdir -p "$WORK"
# nginx's workers run as nobody: they must reach the served folders.
chmod 755 "$WORK"
# One staging folder for the cases' products (bench-update, bench-edits, ...), served over TLS
# as the store serves it; the tools' files in a folder per case below PLAIN, served over plain
# HTTP and, below /peers/, over TLS too.
STAGING=$WORK/staging
PLAIN=$WORK/plain
mkdir -p "$STAGING" "$PLAIN"
chmod 755 "$STAGING" "$PLAIN"

# ---------------------------------------------------------------------------------------------
echo "== certificates" >&2
PKI=$WORK/pki
make_pki "$PKI"
CA=$PKI/ca.pem


# nginx with two servers, both reached only through the far link: the releases over TLS for the
# launcher (and the patches of whole packages for curl), the chunk store and the zsync files over
# plain HTTP. Each has its own access log.
LOGS=$WORK/nginx/logs
TLS_LOG=$LOGS/tls-access.log
PLAIN_LOG=$LOGS/plain-access.log
start_nginx() {
    local prefix=$WORK/nginx
    mkdir -p "$prefix/logs" "$prefix/temp"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        TLS_PORT=$(unused_port)
        PLAIN_PORT=$(unused_port)
        ((PLAIN_PORT != TLS_PORT)) || continue
        {
            nginx_conf_head "$prefix"
            cat <<EOF
    # The body bytes first: what the bench adds up for each contender.
    log_format bench '\$body_bytes_sent \$bytes_sent \$status \$connection \$connection_requests \$msec \$request_time "\$request" "\$http_range"';
    server {
        listen 127.0.0.1:$TLS_PORT ssl;
        server_name localhost;
        ssl_certificate $PKI/server.pem;
        ssl_certificate_key $PKI/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        access_log $TLS_LOG bench;
        root $STAGING;
        location / { try_files \$uri =404; }
        location /peers/ { alias $PLAIN/; }
    }
    server {
        listen 127.0.0.1:$PLAIN_PORT;
        server_name localhost;
        access_log $PLAIN_LOG bench;
        root $PLAIN;
        location / { try_files \$uri =404; }
    }
}
EOF
        } >"$prefix/nginx.conf"
        "$NGINX" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
        NGINX_PID=$!
        for _ in $(seq 50); do
            # Any answer will do (a 404 too).
            if curl -s --cacert "$CA" -o /dev/null "https://127.0.0.1:$TLS_PORT/" &&
                curl -s -o /dev/null "http://127.0.0.1:$PLAIN_PORT/"; then
                return
            fi
            kill -0 "$NGINX_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM "$NGINX_PID" 2>/dev/null || true
        wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=
    done
    cat "$prefix/logs/error.log" >&2
    die "nginx did not start"
}
start_nginx
: >"$TLS_LOG"
: >"$PLAIN_LOG"

# start_proxy PORT: far_link_proxy with the profile in front of PORT; prints the proxy's port. It
# ends by itself after its lifetime if this script cannot stop it.
start_proxy() {
    local target=$1 port_file
    port_file=$WORK/proxy-$target.port
    rm -f "$port_file"
    "$FAR_LINK_PROXY" --target "$target" --rtt-ms "$FAR_RTT" --connection-rate "$FAR_CONNECTION" \
        --line-rate "$FAR_LINE" --lifetime $(((CUR_LIMIT * 7 * RUNS + 3600) * ${#CASES[@]})) \
        --port-file "$port_file" 2>>"$WORK/proxy.log" &
    PROXY_PIDS+=($!)
    for _ in $(seq 50); do
        if [[ -s $port_file ]]; then
            PROXY_PORT=$(cat "$port_file")
            return
        fi
        kill -0 "${PROXY_PIDS[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    tail -n 5 "$WORK/proxy.log" >&2
    die "far_link_proxy did not start"
}
start_proxy "$TLS_PORT"
TARGET=https://127.0.0.1:$PROXY_PORT
start_proxy "$PLAIN_PORT"
PLAIN_TARGET=http://127.0.0.1:$PROXY_PORT
echo "== nginx $($NGINX -v 2>&1 | sed 's/.*nginx\///'): $TARGET (TLS) and $PLAIN_TARGET" \
    "(plain HTTP) through far links of $FAR_NAME" >&2

# The usage events go to a port where nothing listens: the connection is refused at once and the
# launch goes on (a failed event is never retried).
TABLE_PORT=$(unused_port)
while ((TABLE_PORT == TLS_PORT || TABLE_PORT == PLAIN_PORT)); do TABLE_PORT=$(unused_port); done
TABLE_ENDPOINT=https://127.0.0.1:$TABLE_PORT
curl_status=0
curl -s --max-time 5 --cacert "$CA" -o /dev/null "$TABLE_ENDPOINT/downloads" || curl_status=$?
((curl_status == 7)) || die "the usage port $TABLE_PORT is not closed (curl exit $curl_status)"

# ---------------------------------------------------------------------------------------------
# The launcher as tests drive a whole launch: copied to <dir>/<product>.run, answers on its
# standard input (version, destination, download only, OK), its own HOME and TMPDIR.
SANDBOX=$WORK/sandbox
DEST=$WORK/dest
rm -rf "$SANDBOX" "$DEST"
mkdir -p "$SANDBOX/bin" "$SANDBOX/home" "$SANDBOX/tmp" "$DEST"
LAUNCH_LOG=$SANDBOX/tmp/CAD-Setup.log

declare -A TIMES BYTES REQUESTS NOTES MEMORY
LAST_WALL=
LAST_BYTES=
LAST_REQUESTS=

fresh_destination() {
    rm -rf "$DEST"
    mkdir -p "$DEST"
    sync
}

# The wall time, peak memory (KiB) and processor time (user + system) that /usr/bin/time -v wrote.
time_figures() {
    awk -F': ' '/Elapsed \(wall clock\)/ {
            n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
        /Maximum resident set size/ { rss = $2 }
        /User time|System time/ { cpu += $2 }
        END { print wall, rss, cpu }' "$1"
}

# timed FILE COMMAND...: a step that makes a case's files, its output where the caller sends it;
# its figures (time_figures) go into FILE.
timed() {
    local file=$1
    shift
    /usr/bin/time -v -o "$WORK/step-time.txt" "$@"
    time_figures "$WORK/step-time.txt" >"$file"
}

# measure NAME COMMAND...: wall time and peak memory from /usr/bin/time -v, stopped after
# CUR_LIMIT seconds, and the body bytes and requests both servers logged meanwhile. A NAME
# starting with "-" is a step that prepares a contender: it is shown, its figures are not kept.
measure() {
    local name=$1
    shift
    local status=0 tls_before plain_before rss
    tls_before=$(wc -l <"$TLS_LOG")
    plain_before=$(wc -l <"$PLAIN_LOG")
    timeout --kill-after=10 "$CUR_LIMIT" /usr/bin/time -v -o "$WORK/time.txt" "$@" \
        >"$WORK/out.txt" 2>"$WORK/err.txt" || status=$?
    if ((status != 0)); then
        if ((status == 124 || status == 137)); then
            echo "update_bench: $name took longer than $CUR_LIMIT s (see --limit)" >&2
        else
            echo "update_bench: $name failed (exit $status)" >&2
        fi
        tail -n 20 "$WORK/err.txt" "$WORK/time.txt" >&2
        exit 1
    fi
    # nginx writes a request's line (unbuffered) once it has handed the last bytes to the socket,
    # before the client can have them: a contender that ended has all its requests in the logs.
    read -r LAST_REQUESTS LAST_BYTES < <({
        tail -n +$((tls_before + 1)) "$TLS_LOG"
        tail -n +$((plain_before + 1)) "$PLAIN_LOG"
    } | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }')
    read -r LAST_WALL rss _ < <(time_figures "$WORK/time.txt")
    printf '   %-30s %7.2f s  %12d bytes in %5d requests  %6d MiB\n' "$name" "$LAST_WALL" \
        "$LAST_BYTES" "$LAST_REQUESTS" $((rss / 1024)) >&2
    [[ $name == -* ]] && return
    TIMES[$name]+="$LAST_WALL "
    BYTES[$name]+="$LAST_BYTES "
    REQUESTS[$name]+="$LAST_REQUESTS "
    MEMORY[$name]+="$rss "
}

# launch NAME CHOICE RELEASE: a download-only launch into DEST, CHOICE being the release's number
# in the version list (the current release first, then the older ones, newest first).
launch() {
    local name=$1 choice=$2 release=$3
    : >"$LAUNCH_LOG"
    printf '%s\n%s\ny\n\n' "$choice" "$DEST" >"$WORK/answers"
    measure "$name" env -u XDG_DOWNLOAD_DIR -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 \
        HOME="$SANDBOX/home" TMPDIR="$SANDBOX/tmp" \
        SETUP_LAUNCHER_DOWNLOAD_ENDPOINT="$TARGET" SETUP_LAUNCHER_TABLE_ENDPOINT="$TABLE_ENDPOINT" \
        SETUP_LAUNCHER_CA_FILE="$CA" "$SANDBOX/bin/$PRODUCT.run" <"$WORK/answers"
    mkdir -p "$WORK/launch-logs"
    cp "$LAUNCH_LOG" "$WORK/launch-logs/$CASE-$(tr -c 'A-Za-z0-9.\n-' _ <<<"$name").log"
    if grep -q "Setup launcher:" "$WORK/err.txt"; then
        grep "Setup launcher:" "$WORK/err.txt" >&2
        die "the launch of $release failed; its log: $LAUNCH_LOG"
    fi
    grep -q "^  $choice) Bench $release\$" "$WORK/out.txt" ||
        die "the version list does not offer $release as number $choice:" \
            "$(grep -m 3 ') ' "$WORK/out.txt")"
    [[ -d $DEST/$PRODUCT.$release && ! -e $DEST/$PRODUCT-$release.zip ]] ||
        die "the launch of $release left no unpacked release, or kept its package"
}

# The launcher's own account of an update, from the launch's log: what it reused, fetched and
# patched, or why it downloaded the whole package; "no update line" when it wrote neither.
update_note() {
    local line counts patched note steps
    line=$(grep -m 1 -o -E \
        "updating $NEW_FILE from older releases: .*|downloading the whole package $NEW_FILE: .*" \
        "$LAUNCH_LOG" || true)
    counts='reused ([0-9]+) files \(([0-9]+) bytes\), fetched ([0-9]+) members \(([0-9]+) bytes\)'
    counts+=' in ([0-9]+) requests'
    patched='patched ([0-9]+) files \(([0-9]+) bytes of patches for ([0-9]+) bytes of members\)'
    if [[ -z $line ]]; then
        echo "no update line"
    elif [[ $line =~ $counts ]]; then
        note="reused ${BASH_REMATCH[1]} files ($(mib "${BASH_REMATCH[2]}")), fetched"
        note+=" ${BASH_REMATCH[3]} members ($(mib "${BASH_REMATCH[4]}")) in"
        note+=" ${BASH_REMATCH[5]} requests"
        if [[ $line =~ $patched ]] && ((BASH_REMATCH[1] > 0)); then
            note+=", patched ${BASH_REMATCH[1]} files ($(mib "${BASH_REMATCH[2]}") of patches for"
            note+=" $(mib "${BASH_REMATCH[3]}"))"
        fi
        # When each of its steps ended, in ms from the update's start.
        steps=$(grep -m 1 -o "updating $NEW_FILE: its steps ended at (ms): .*" "$LAUNCH_LOG" || true)
        [[ -n $steps ]] && note+="; steps ended at (ms): ${steps#*(ms): }"
        echo "$note"
    elif [[ $line == downloading* ]]; then
        echo "whole package: ${line#"downloading the whole package $NEW_FILE: "}" | sed 's/|/\\|/g'
    else
        # An update line in another form than the bench knows: shown as it is.
        echo "${line//|/\\|}"
    fi
}

# The tree a contender left against the second release's folder: same paths, same bytes.
same_tree() {
    diff -r -q "$NEW_DIR" "$1" >"$WORK/diff.txt" 2>&1 ||
        { head -n 5 "$WORK/diff.txt" >&2; die "$2 did not reproduce $NEW's files"; }
}

# The package a contender left against the second release's package.
same_package() {
    [[ $(openssl dgst -sha256 -r "$1" | cut -d" " -f1) == "$NEW_HASH" ]] ||
        die "$2 did not reproduce $NEW's package"
}

run_full() {
    fresh_destination
    launch "launcher full" 1 "$NEW"
    same_tree "$DEST/$PRODUCT.$NEW" "the full launch"
    NOTES[launcher full]+="$(update_note)"$'\n'
}

run_update() {
    fresh_destination
    launch "-launcher $OLD, not timed" 2 "$OLD"
    sync
    launch "launcher update" 1 "$NEW"
    same_tree "$DEST/$PRODUCT.$NEW" "the update launch"
    NOTES[launcher update]+="$(update_note)"$'\n'
}

run_casync() {
    fresh_destination
    measure "casync" casync extract --store="$PLAIN_TARGET/$CASE/casync/default.castr" \
        --seed="$OLD_DIR" "$PLAIN_TARGET/$CASE/casync/$NEW.caidx" "$DEST/tree"
    same_tree "$DEST/tree" "casync extract"
}

run_zsync() {
    fresh_destination
    # zsync writes its output and temporary file in the folder it runs in.
    # shellcheck disable=SC2016
    measure "zsync" bash -c 'cd "$1" && zsync -q -i "$2" -o out.zip "$3"' zsync "$DEST" \
        "$OLD_PACKAGE" "$PLAIN_TARGET/$CASE/zsync/$NEW_FILE.zsync"
    same_package "$DEST/out.zip" "zsync"
}

# A patch of the whole package: fetched with curl over TLS through the far link (one
# connection), then applied to the old package.
run_zstd() {
    fresh_destination
    # shellcheck disable=SC2016
    measure "zstd patch" bash -c 'curl -sS --fail --cacert "$1" -o "$2/package.zst" "$3" &&
        zstd -d -q --long="$4" --patch-from="$5" "$2/package.zst" -o "$2/out.zip"' zstd "$CA" \
        "$DEST" "$TARGET/peers/$CASE/patch/$NEW_FILE.zst" "$ZSTD_WINDOW" "$OLD_PACKAGE"
    same_package "$DEST/out.zip" "zstd --patch-from"
}

run_xdelta3() {
    fresh_destination
    # shellcheck disable=SC2016
    measure "xdelta3" bash -c 'curl -sS --fail --cacert "$1" -o "$2/package.xd3" "$3" &&
        xdelta3 -d -B "$4" -s "$5" "$2/package.xd3" "$2/out.zip"' xdelta3 "$CA" "$DEST" \
        "$TARGET/peers/$CASE/patch/$NEW_FILE.xd3" "$XDELTA_WINDOW" "$OLD_PACKAGE"
    same_package "$DEST/out.zip" "xdelta3"
}

# What the update does on the disk, with the fastest tools at hand and nothing else: the digests
# of the files it reads from the old release (the reused files and the patches' bases) and of the
# files it makes from patches, on one core, beside the copies of the reused files and of the
# patched files' new content on the other. openssl computes SHA-256 about four times as fast as
# sha256sum here (it uses the processor's SHA instructions); cp copies within the kernel.
cat >"$WORK/local-floor.sh" <<'EOF'
set -euo pipefail
old=$1 new=$2 lists=$3 out=$4
mkdir -p "$out/reused" "$out/patched"
{
    (cd "$old" && cat "$lists/floor-reused.txt" "$lists/floor-bases.txt" |
        xargs -r -d '\n' openssl dgst -sha256 -r)
    (cd "$new" && xargs -r -d '\n' -a "$lists/floor-patched.txt" openssl dgst -sha256 -r)
} >"$out/digests.txt" &
hashing=$!
(cd "$old" && xargs -r -d '\n' -a "$lists/floor-reused.txt" cp --parents -t "$out/reused")
(cd "$new" && xargs -r -d '\n' -a "$lists/floor-patched.txt" cp --parents -t "$out/patched")
wait "$hashing"
EOF

run_floor() {
    fresh_destination
    measure "local floor" bash "$WORK/local-floor.sh" "$OLD_DIR" "$NEW_DIR" "$DATA" "$DEST/floor"
    local copied digests
    copied=$(find "$DEST/floor/reused" "$DEST/floor/patched" -type f | wc -l)
    digests=$(wc -l <"$DEST/floor/digests.txt")
    ((copied == FLOOR_REUSED + FLOOR_PATCHED &&
        digests == FLOOR_REUSED + FLOOR_BASES + FLOOR_PATCHED)) ||
        die "the local floor copied $copied files and hashed $digests"
}

# run_rotated RUN COMMAND...: the commands, starting with the RUN-th (counting from 0).
run_rotated() {
    local run=$1
    shift
    local commands=("$@") count=$# i
    for ((i = 0; i < count; i++)); do
        "${commands[$(((i + run) % count))]}"
    done
}

distinct() { tr -s ' ' '\n' <<<"$1" | grep . | sort -n | uniq | paste -sd/; }
# The launcher's accounts of its runs (one a line), each once, with the number of runs it came from.
notes() { grep . <<<"$1" | sort | uniq -c |
    awk '{ c = $1; $1 = ""; sub(/^ /, ""); printf "%s%s%s", (NR > 1 ? "; " : ""), $0,
           (c > 1 ? " (" c " runs)" : "") }'; }
# at_most VALUE LIMIT: "met" or "not met".
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "not met") }'; }
per_gib() { awk -v s="$1" -v b="$2" 'BEGIN { printf "%.1f s per GiB", s * 1073741824 / b }'; }

# ---------------------------------------------------------------------------------------------
# One case: its releases and tool files (made, or reused from a kept folder), its runs, its report.

stamp_of() {
    local tools=zsync,zstd-9,xdelta3-9
    [[ $CASE == update ]] && tools=casync,zsync
    echo "size=$1 case=$CASE releases=$OLD,$NEW tools=$tools publisher=timed"
}

# The windows the patches of the whole package need: 2^w bytes, at least the larger package.
patch_windows() {
    local largest w=27
    largest=$(stat -c %s "$OLD_PACKAGE" "$NEW_PACKAGE" | sort -n | tail -n 1)
    while (((1 << w) < largest)); do w=$((w + 1)); done
    ((w <= 31)) || die "the packages are larger than the patches' largest window (2 GiB)"
    ZSTD_WINDOW=$w
    XDELTA_WINDOW=$((1 << w))
}

generate() {
    rm -rf "$DATA" "$CASE_PLAIN" "${STAGING:?}/$PRODUCT" "$STAGING/$PRODUCT-v2"
    mkdir -p "$DATA" "$CASE_PLAIN/zsync"
    echo "== content of $OLD and $NEW" >&2
    python3 "$REPO/bench/update_content.py" --case "$CASE" "$SIZE" "$OLD_DIR" "$NEW_DIR" \
        >"$DATA/changes.txt"
    cat "$DATA/changes.txt" >&2
    printf '* * setup.sh\n' >"$DATA/commands.txt"
    echo "== pack and publish into $STAGING" >&2
    local release dir
    for release in "$OLD" "$NEW"; do
        dir=$DATA/content-$release
        "$PUBLISHER" pack "$dir" --output "$DATA/package-$release.zip" \
            --start-commands "$DATA/commands.txt" >/dev/null
    done
    # The old release first: the new one's patches are made against the releases the index lists.
    "$PUBLISHER" release "$OLD_PACKAGE" --staging "$STAGING" --product "$PRODUCT" \
        --release "$OLD" --text "Bench $OLD" >/dev/null
    sync
    timed "$DATA/publisher.txt" "$PUBLISHER" release "$NEW_PACKAGE" --staging "$STAGING" \
        --product "$PRODUCT" --release "$NEW" --text "Bench $NEW" --current \
        >"$DATA/publisher-out.txt"
    [[ -f $STAGING/$PRODUCT/$NEW_FILE.map.json &&
        -f $STAGING/$PRODUCT/$PRODUCT-$OLD.zip.map.json ]] ||
        die "the publisher wrote no member map beside the packages"
    if [[ $CASE != update && ! -f $STAGING/$PRODUCT/$NEW_FILE.patches ]]; then
        cat "$DATA/publisher-out.txt" >&2
        die "the publisher made no patches of $NEW's edited files"
    fi
    # The same release without patches, into a staging folder of its own, for what the patches
    # cost the publisher.
    local reference=$DATA/staging-reference
    "$PUBLISHER" release "$OLD_PACKAGE" --staging "$reference" --product "$PRODUCT" \
        --release "$OLD" --text "Bench $OLD" >/dev/null
    sync
    timed "$DATA/publisher-reference.txt" "$PUBLISHER" release "$NEW_PACKAGE" \
        --staging "$reference" --product "$PRODUCT" --release "$NEW" --text "Bench $NEW" \
        --current --no-patches >/dev/null
    rm -rf "$reference"

    if [[ $CASE == update ]]; then
        # casync's chunk store of the second release's folder; the index names no server, so the
        # same store serves whatever port the far link has.
        echo "== casync make" >&2
        mkdir -p "$CASE_PLAIN/casync"
        casync make --store="$CASE_PLAIN/casync/default.castr" "$CASE_PLAIN/casync/$NEW.caidx" \
            "$NEW_DIR" >/dev/null
    else
        patch_windows
        # Patches of the whole package. zstd: level 9 (higher levels made patches of the same
        # size here, level 19 a slightly larger one, in many times the time), the window over
        # the whole old package. xdelta3: its best level, its source window over the whole old
        # package.
        echo "== zstd --patch-from and xdelta3 -e of the whole package" >&2
        mkdir -p "$CASE_PLAIN/patch"
        timed "$DATA/zstd-make.txt" zstd -q -f -9 --long="$ZSTD_WINDOW" \
            --patch-from="$OLD_PACKAGE" "$NEW_PACKAGE" -o "$CASE_PLAIN/patch/$NEW_FILE.zst"
        timed "$DATA/xdelta3-make.txt" xdelta3 -e -f -9 -B "$XDELTA_WINDOW" -s "$OLD_PACKAGE" \
            "$NEW_PACKAGE" "$CASE_PLAIN/patch/$NEW_FILE.xd3"
    fi
    # zsync's control file of the second package, pointing at the package beside it (a relative
    # URL, resolved against the control file's).
    echo "== zsyncmake" >&2
    ln "$NEW_PACKAGE" "$CASE_PLAIN/zsync/$NEW_FILE" 2>/dev/null ||
        cp "$NEW_PACKAGE" "$CASE_PLAIN/zsync/$NEW_FILE"
    (cd "$CASE_PLAIN/zsync" && zsyncmake -u "$NEW_FILE" -o "$NEW_FILE.zsync" "$NEW_FILE" >/dev/null)
    stamp_of "$SIZE" >"$DATA/stamp"
}

# What an update needs at the least, from the two member maps: for each of the second package's
# members that the first one lacks (the content members are named by their SHA-256; a descriptor
# counts when its digest changed), its smallest patch against a content of the first package
# when that costs less than its range (as the launcher chooses), else its compressed bytes; and
# the member map. Also the lists of the local floor: the files the update reuses, the patches'
# bases and the files made from patches, found by their SHA-256 in the two folders.
needed() {
    python3 - "$STAGING/$PRODUCT/$PRODUCT-$OLD.zip.map.json" "$STAGING/$PRODUCT/$NEW_FILE.map.json" \
        "$OLD_DIR" "$NEW_DIR" "$DATA" >"$DATA/needed.txt" <<'PY'
import hashlib, json, os, sys
old_path, new_path, old_dir, new_dir, lists = sys.argv[1:]
with open(old_path) as f:
    old = json.load(f)
with open(new_path) as f:
    new = json.load(f)
old_names = {m["name"] for m in old["members"]}
best = {}
for patch in new.get("patches", {}).get("entries", []):
    if patch["base"] in old_names:
        if patch["member"] not in best or patch["length"] < best[patch["member"]]["length"]:
            best[patch["member"]] = patch
descriptors = {"arcinfo.json": "arcinfohash", "arcconfig.json": "arcconfighash"}
count = compressed = ranges = content = 0
patched = patch_bytes = patched_compressed = patched_size = 0
whole = whole_compressed = 0
chosen = {}
for member in new["members"]:
    name = member["name"]
    if name in descriptors:
        needed = old[descriptors[name]] != new[descriptors[name]]
    else:
        needed = name not in old_names
        if needed:
            content += member["size"]
    if not needed:
        continue
    count += 1
    compressed += member["compressedsize"]
    cost = member["dataoffset"] + member["compressedsize"] - member["headeroffset"]
    ranges += cost
    patch = best.get(name)
    if patch is not None and patch["length"] < cost:
        patched += 1
        patch_bytes += patch["length"]
        patched_compressed += member["compressedsize"]
        patched_size += member["size"]
        chosen[name] = patch["base"]
    else:
        whole += 1
        whole_compressed += member["compressedsize"]


def digests(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.file_digest(f, "sha256").hexdigest()
    return found


old_files = digests(old_dir)
new_files = digests(new_dir)
old_by_digest = {}
for path, digest in sorted(old_files.items()):
    old_by_digest.setdefault(digest, path)
reused = [old_by_digest[d] for p, d in sorted(new_files.items()) if d in old_by_digest]
patched_files = [p for p, d in sorted(new_files.items()) if d in chosen]
bases = sorted({old_by_digest[chosen[d]] for d in chosen if chosen[d] in old_by_digest})
for name, paths in (("reused", reused), ("patched", patched_files), ("bases", bases)):
    with open(os.path.join(lists, f"floor-{name}.txt"), "w") as f:
        f.writelines(p + "\n" for p in paths)


def size_of(folder, paths):
    return sum(os.path.getsize(os.path.join(folder, p)) for p in paths)


print(count, compressed, ranges, os.path.getsize(new_path), len(new["members"]), content,
      patched, patch_bytes, patched_compressed, patched_size, whole, whole_compressed,
      len(reused), size_of(old_dir, reused), len(bases), size_of(old_dir, bases),
      len(patched_files), size_of(new_dir, patched_files))
PY
}

# The figures of one case, as a section of bench/README.md takes them.
report() {
    local t_full b_full t_update b_update name t b m what peers=() contenders=()
    local least_limit time_limit publisher_wall publisher_rss publisher_cpu reference_wall
    local reference_rss zstd_make zstd_rss xdelta_make xdelta_rss t_floor floor_limit
    t_full=$(median "${TIMES[launcher full]}")
    b_full=$(median "${BYTES[launcher full]}")
    t_update=$(median "${TIMES[launcher update]}")
    b_update=$(median "${BYTES[launcher update]}")
    echo
    echo "### Case \"$CASE\""
    echo
    cat "$DATA/changes.txt"
    echo
    echo "Releases $OLD and $NEW of one product: packages of $(mib "$OLD_SIZE") and" \
        "$(mib "$NEW_SIZE"); $NEEDED_MEMBERS of $NEW's $NEW_MEMBERS members are not in $OLD's" \
        "package (content members by their SHA-256 name, descriptors by their digest), of" \
        "$(mib "$NEEDED_COMPRESSED") compressed ($(mib "$NEEDED_RANGES") with their local" \
        "headers). $PATCHED of them come as patches against $OLD's content:" \
        "$(mib "$PATCH_BYTES") of patches for $(mib "$PATCHED_COMPRESSED") compressed" \
        "($(mib "$PATCHED_SIZE") unpacked); $WHOLE members come whole, $(mib "$WHOLE_COMPRESSED")" \
        "compressed; the member map is $(mib "$MAP_SIZE"). An update needs at the least" \
        "$(mib "$NEEDED") (patches + whole members + map), 1.1× that is" \
        "$(mib $((NEEDED * 11 / 10))). Far link $FAR_NAME (round trip, per connection, line)" \
        "through far_link_proxy, the launcher and curl over TLS, casync and zsync over plain HTTP" \
        "(zsync has no HTTPS; casync's HTTP helper takes no certificate authority); bytes are the" \
        "body bytes nginx logged for each contender; nginx $($NGINX -v 2>&1 | sed 's/.*nginx\///');" \
        "medians of $RUNS run(s) in rotating order; load average $LOAD_BEFORE before," \
        "$LOAD_AFTER after."
    echo
    echo "| contender | median | bytes fetched | requests | time ÷ full launch | bytes ÷ full launch | bytes ÷ least | peak memory | the launcher's log |"
    echo "|---|---|---|---|---|---|---|---|---|"
    contenders=("launcher full" "launcher update")
    if ((PEERS == 0)); then
        peers=()
    elif [[ $CASE == update ]]; then
        peers=(casync zsync)
    else
        peers=(zsync "zstd patch" xdelta3)
    fi
    for name in "${contenders[@]}" "${peers[@]+"${peers[@]}"}" "local floor"; do
        t=$(median "${TIMES[$name]}")
        b=$(median "${BYTES[$name]}")
        m=$(median "${MEMORY[$name]}")
        case $name in
            "launcher full") what="launcher, download-only launch of $NEW into an empty folder" ;;
            "launcher update") what="launcher, download-only launch of $NEW into the folder that has $OLD" ;;
            casync) what="casync extract --seed=<$OLD's folder> of $NEW's chunk store" ;;
            zsync) what="zsync -i <$OLD's package> of $NEW's package" ;;
            "zstd patch") what="curl of zstd --patch-from=<$OLD's package> --long=$ZSTD_WINDOW -9 of $NEW's package ($(mib "$ZSTD_SIZE")), zstd -d" ;;
            xdelta3) what="curl of xdelta3 -e -9 -s <$OLD's package> of $NEW's package ($(mib "$XDELTA_SIZE")), xdelta3 -d" ;;
            "local floor") what="local floor: openssl dgst -sha256 of the $((FLOOR_REUSED + FLOOR_BASES)) files read from $OLD ($(mib $((FLOOR_REUSED_BYTES + FLOOR_BASES_BYTES)))) and the $FLOOR_PATCHED patched ones ($(mib "$FLOOR_PATCHED_BYTES")), beside cp of the $FLOOR_REUSED reused files and the patched ones" ;;
        esac
        if [[ $name == "local floor" ]]; then
            echo "| $what | $(seconds "$t") | none | | $(ratio "$t" "$t_full") | | |" \
                "$((m / 1024)) MiB | |"
        else
            echo "| $what | $(seconds "$t") | $(mib "$b") | $(distinct "${REQUESTS[$name]}") |" \
                "$(ratio "$t" "$t_full") | $(ratio "$b" "$b_full") | $(ratio "$b" "$NEEDED") |" \
                "$((m / 1024)) MiB | $(notes "${NOTES[$name]:-}") |"
        fi
    done
    echo
    read -r publisher_wall publisher_rss publisher_cpu <"$DATA/publisher.txt"
    read -r reference_wall reference_rss _ <"$DATA/publisher-reference.txt"
    echo "setup-publisher release of $NEW, its patches against $OLD made at the default level:" \
        "$(seconds "$publisher_wall") ($(seconds "$publisher_cpu") of processor time), peak" \
        "memory $((publisher_rss / 1024)) MiB, for $(mib "$CONTENT") of content new against" \
        "$OLD: $(per_gib "$publisher_wall" "$CONTENT"); the same release with --no-patches:" \
        "$(seconds "$reference_wall"), $((reference_rss / 1024)) MiB; the patches alone" \
        "$(per_gib "$(awk -v a="$publisher_wall" -v b="$reference_wall" 'BEGIN { print a - b }')" \
            "$CONTENT"). Its account: $({ grep -E '^ *patches |members are new' \
            "$DATA/publisher-out.txt" || true; } | sed 's/^ *//; s/^note: //; s/^patches [^ ]* /patches /' |
            awk '{ printf "%s%s", (NR > 1 ? "; " : ""), $0 }')."
    if [[ $CASE != update ]]; then
        read -r zstd_make zstd_rss _ <"$DATA/zstd-make.txt"
        read -r xdelta_make xdelta_rss _ <"$DATA/xdelta3-make.txt"
        echo "The peers' patches of the whole package were made in $(seconds "$zstd_make")" \
            "($((zstd_rss / 1024)) MiB, zstd) and $(seconds "$xdelta_make")" \
            "($((xdelta_rss / 1024)) MiB, xdelta3)."
    fi
    echo
    # The targets.
    case $CASE in
        edits) time_limit=0.15 ;;
        *) time_limit=0.2 ;;
    esac
    least_limit=$(awk -v n="$NEEDED" 'BEGIN { print n * 1.1 }')
    echo "Targets:"
    if ((PATCHED > 0)); then
        echo "- patches of the edited files at most 0.1× of those files' compressed bytes:" \
            "$(ratio "$PATCH_BYTES" "$PATCHED_COMPRESSED"), $(at_most "$PATCH_BYTES" \
            "$(awk -v c="$PATCHED_COMPRESSED" 'BEGIN { print c * 0.1 }')")"
    fi
    echo "- bytes fetched at most 1.1× the least: $(ratio "$b_update" "$NEEDED")," \
        "$(at_most "$b_update" "$least_limit")"
    echo "- the update within ${time_limit}× of the full launch: $(ratio "$t_update" "$t_full")," \
        "$(at_most "$t_update" "$(awk -v t="$t_full" -v l="$time_limit" 'BEGIN { print t * l }')")"
    # The local work as fast as the fastest tools do it, and the bytes at the line's rate.
    t_floor=$(median "${TIMES[local floor]}")
    floor_limit=$(awk -v f="$t_floor" -v n="$NEEDED" -v l="$FAR_LINE" 'BEGIN { print 1.2 * (f + n / l) }')
    echo "- the update within 1.2× of the local floor plus the least at the line's rate" \
        "($(seconds "$t_floor") + $(seconds "$(awk -v n="$NEEDED" -v l="$FAR_LINE" 'BEGIN { print n / l }')")):" \
        "$(ratio "$t_update" "$(awk -v f="$t_floor" -v n="$NEEDED" -v l="$FAR_LINE" 'BEGIN { print f + n / l }')")," \
        "$(at_most "$t_update" "$floor_limit")"
    for name in "${peers[@]+"${peers[@]}"}"; do
        t=$(median "${TIMES[$name]}")
        b=$(median "${BYTES[$name]}")
        echo "- ahead of $name: time $(ratio "$t_update" "$t") ($(awk -v a="$t_update" -v b="$t" \
            'BEGIN { print (a < b ? "met" : "not met") }')), bytes $(ratio "$b_update" "$b")" \
            "($(awk -v a="$b_update" -v b="$b" 'BEGIN { print (a < b ? "met" : "not met") }'))"
    done
}

run_case() {
    CASE=$1
    PRODUCT=bench-$CASE
    DATA=$WORK/data-$CASE
    CASE_PLAIN=$PLAIN/$CASE
    OLD_DIR=$DATA/content-$OLD
    NEW_DIR=$DATA/content-$NEW
    OLD_PACKAGE=$DATA/package-$OLD.zip
    NEW_PACKAGE=$DATA/package-$NEW.zip
    NEW_FILE=$PRODUCT-$NEW.zip
    TIMES=()
    BYTES=()
    REQUESTS=()
    NOTES=()
    MEMORY=()
    echo "== case $CASE" >&2

    if [[ -f $DATA/stamp && $(cat "$DATA/stamp") == "$(stamp_of "$SIZE")" ]]; then
        echo "== reusing the releases in $STAGING and the tools' files in $CASE_PLAIN" >&2
        patch_windows
    else
        generate
    fi
    chmod -R a+rX "$STAGING" "$PLAIN"
    OLD_SIZE=$(stat -c %s "$OLD_PACKAGE")
    NEW_SIZE=$(stat -c %s "$NEW_PACKAGE")
    NEW_HASH=$(openssl dgst -sha256 -r "$NEW_PACKAGE" | cut -d" " -f1)
    if [[ $CASE != update ]]; then
        ZSTD_SIZE=$(stat -c %s "$CASE_PLAIN/patch/$NEW_FILE.zst")
        XDELTA_SIZE=$(stat -c %s "$CASE_PLAIN/patch/$NEW_FILE.xd3")
    fi

    needed
    read -r NEEDED_MEMBERS NEEDED_COMPRESSED NEEDED_RANGES MAP_SIZE NEW_MEMBERS CONTENT \
        PATCHED PATCH_BYTES PATCHED_COMPRESSED PATCHED_SIZE WHOLE WHOLE_COMPRESSED \
        FLOOR_REUSED FLOOR_REUSED_BYTES FLOOR_BASES FLOOR_BASES_BYTES FLOOR_PATCHED \
        FLOOR_PATCHED_BYTES <"$DATA/needed.txt"
    NEEDED=$((PATCH_BYTES + WHOLE_COMPRESSED + MAP_SIZE))
    echo "== $NEEDED_MEMBERS of $NEW_MEMBERS members new in $NEW: $PATCHED as patches" \
        "($PATCH_BYTES bytes for $PATCHED_COMPRESSED compressed), $WHOLE whole" \
        "($WHOLE_COMPRESSED compressed), map $MAP_SIZE bytes" >&2

    cp "$LAUNCHER" "$SANDBOX/bin/$PRODUCT.run"
    local contenders=(run_full run_update)
    if ((PEERS == 0)); then
        :
    elif [[ $CASE == update ]]; then
        contenders+=(run_casync run_zsync)
    else
        contenders+=(run_zsync run_zstd run_xdelta3)
    fi
    contenders+=(run_floor)
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    for ((run = 0; run < RUNS; run++)); do
        echo "== $CASE: run $((run + 1)) of $RUNS" >&2
        run_rotated "$run" "${contenders[@]}"
    done
    LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
    fresh_destination
    report
    if ((KEEP == 0)); then
        rm -rf "$DATA" "$CASE_PLAIN" "${STAGING:?}/$PRODUCT" "$STAGING/$PRODUCT-v2"
    fi
}

for case_name in "${CASES[@]}"; do
    run_case "$case_name"
done
