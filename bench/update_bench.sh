#!/usr/bin/env bash
# The launcher's update from one release to the next beside a whole download and beside two
# tools that fetch only what changed, all through a modelled far link (bench/far_link_proxy.cpp)
# in front of nginx on loopback.
#
#   bench/update_bench.sh [--size 1G] [--runs 2] [--far 60ms:20M:100M] [--work DIR]
#                         [--build DIR] [--limit SECONDS] [--keep]
#
# Makes two releases of one product, "2024.0" and "2024.1" (the current one), in one index, with
# their member maps; the second changes about a tenth of the content's bytes (bench/
# update_content.py: files with new content, files added and removed, files moved unchanged).
# One run measures, in a rotating order (run 1: a b c d, run 2: b c d a, ...):
#   launcher full    a download-only launch of 2024.1 into an empty destination
#   launcher update  a download-only launch of 2024.0 into an empty destination (not timed), then
#                    the timed download-only launch of 2024.1 into the same destination
#   casync           casync extract --seed=<2024.0's folder> of a chunk store made from 2024.1's
#                    folder (casync make, before the runs)
#   zsync            zsync -i <2024.0's package> of 2024.1's package (zsyncmake, before the runs)
# and prints the medians of the wall time, the bytes the server sent for each contender (its
# access log's $body_bytes_sent, the requests counted too), the ratios to the full launch, and
# the bytes an update needs at the least: the compressed bytes of the second package's members
# that the first one does not have, plus its member map.
#
# The launcher fetches over TLS, as it always does. casync and zsync fetch over plain HTTP
# through a second far-link proxy with the same profile: zsync speaks no HTTPS, and casync's HTTP
# helper takes no certificate authority of its own (the bench would have to add its authority
# to the system's); the report says so.
#
# --size   size of each "arc" package (about; its content is generated) (default 1G)
# --runs   runs of every contender (default 2)
# --far    the far-link profile, <round trip>ms:<rate per connection>:<line rate>, rates in
#          bytes per second with K, M or G as powers of 1000 (default 60ms:20M:100M)
# --work   scratch folder, about 10 times --size free (default $TMPDIR/setup-launcher-update-bench);
#          removed at the end unless --keep. A kept folder's releases, chunk store and zsync file
#          are reused by the next run with the same --size.
# --build  build folder (default build/bench, shared with download_bench.sh)
# --limit  seconds one contender may take before the bench stops with an error (default: 300
#          plus the package at a quarter of the connection rate)
#
# Needs nginx, curl, openssl, python3, casync, zsync and /usr/bin/time; missing ones are installed
# with apt-get (Debian packages nginx, curl, openssl, python3, casync, zsync, time, iproute2 for
# ss). Not part of the test suite.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$REPO/build/bench
WORK=${TMPDIR:-/tmp}/setup-launcher-update-bench
SIZE_TEXT=1G
RUNS=2
KEEP=0
FAR_TEXT=60ms:20M:100M
LIMIT=
PRODUCT=bench-update
OLD=2024.0
NEW=2024.1

die() { echo "update_bench: $*" >&2; exit 1; }
# shellcheck source=bench/bench_common.sh
source "$REPO/bench/bench_common.sh"

mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

while (($#)); do
    case $1 in
        --size) SIZE_TEXT=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        --far) FAR_TEXT=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        --limit) LIMIT=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument $1 (see --help)" ;;
    esac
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

# ---------------------------------------------------------------------------------------------
echo "== tools" >&2
missing=()
command -v nginx >/dev/null || missing+=(nginx)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
command -v python3 >/dev/null || missing+=(python3)
command -v casync >/dev/null || missing+=(casync)
command -v zsync >/dev/null && command -v zsyncmake >/dev/null || missing+=(zsync)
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
DATA=$WORK/data
STAGING=$WORK/staging
PLAIN=$WORK/plain
OLD_DIR=$DATA/content-$OLD
NEW_DIR=$DATA/content-$NEW
OLD_PACKAGE=$DATA/package-$OLD.zip
NEW_PACKAGE=$DATA/package-$NEW.zip
NEW_FILE=$PRODUCT-$NEW.zip

stamp_of() { echo "size=$1 releases=$OLD,$NEW tools=casync,zsync"; }

generate() {
    rm -rf "$DATA" "$STAGING" "$PLAIN"
    mkdir -p "$DATA" "$STAGING" "$PLAIN/casync" "$PLAIN/zsync"
    echo "== content of $OLD and $NEW" >&2
    python3 "$REPO/bench/update_content.py" "$SIZE" "$OLD_DIR" "$NEW_DIR" >"$DATA/changes.txt"
    cat "$DATA/changes.txt" >&2
    printf '* * setup.sh\n' >"$DATA/commands.txt"
    echo "== pack and publish into $STAGING" >&2
    local release dir
    for release in "$OLD" "$NEW"; do
        dir=$DATA/content-$release
        "$PUBLISHER" pack "$dir" --output "$DATA/package-$release.zip" \
            --start-commands "$DATA/commands.txt" >/dev/null
    done
    "$PUBLISHER" release "$OLD_PACKAGE" --staging "$STAGING" --product "$PRODUCT" \
        --release "$OLD" --text "Bench $OLD" >/dev/null
    "$PUBLISHER" release "$NEW_PACKAGE" --staging "$STAGING" --product "$PRODUCT" \
        --release "$NEW" --text "Bench $NEW" --current >/dev/null
    [[ -f $STAGING/$PRODUCT/$NEW_FILE.map.json &&
        -f $STAGING/$PRODUCT/$PRODUCT-$OLD.zip.map.json ]] ||
        die "the publisher wrote no member map beside the packages"

    # casync's chunk store of the second release's folder; the index names no server, so the
    # same store serves whatever port the far link has.
    echo "== casync make" >&2
    casync make --store="$PLAIN/casync/default.castr" "$PLAIN/casync/$NEW.caidx" "$NEW_DIR" \
        >/dev/null
    # zsync's control file of the second package, pointing at the package beside it (a relative
    # URL, resolved against the control file's).
    echo "== zsyncmake" >&2
    ln "$NEW_PACKAGE" "$PLAIN/zsync/$NEW_FILE" 2>/dev/null ||
        cp "$NEW_PACKAGE" "$PLAIN/zsync/$NEW_FILE"
    (cd "$PLAIN/zsync" && zsyncmake -u "$NEW_FILE" -o "$NEW_FILE.zsync" "$NEW_FILE" >/dev/null)
    stamp_of "$SIZE" >"$DATA/stamp"
}
if [[ -f $DATA/stamp && $(cat "$DATA/stamp") == "$(stamp_of "$SIZE")" ]]; then
    echo "== reusing the releases in $STAGING and the casync and zsync files in $PLAIN" >&2
else
    generate
fi
chmod -R a+rX "$STAGING" "$PLAIN"
OLD_SIZE=$(stat -c %s "$OLD_PACKAGE")
NEW_SIZE=$(stat -c %s "$NEW_PACKAGE")
NEW_HASH=$(sha256sum "$NEW_PACKAGE" | cut -d' ' -f1)

# What an update needs at the least: the second package's members that the first one lacks (the
# content members are named by their SHA-256; a descriptor counts when its digest changed), their
# compressed bytes and their ranges with the local headers, and the member map.
python3 - "$STAGING/$PRODUCT/$PRODUCT-$OLD.zip.map.json" "$STAGING/$PRODUCT/$NEW_FILE.map.json" \
    >"$DATA/needed.txt" <<'PY'
import json, os, sys
old_path, new_path = sys.argv[1:]
with open(old_path) as f:
    old = json.load(f)
with open(new_path) as f:
    new = json.load(f)
old_names = {m["name"] for m in old["members"]}
descriptors = {"arcinfo.json": "arcinfohash", "arcconfig.json": "arcconfighash"}
count = compressed = ranges = 0
for member in new["members"]:
    name = member["name"]
    if name in descriptors:
        needed = old[descriptors[name]] != new[descriptors[name]]
    else:
        needed = name not in old_names
    if needed:
        count += 1
        compressed += member["compressedsize"]
        ranges += member["dataoffset"] + member["compressedsize"] - member["headeroffset"]
print(count, compressed, ranges, os.path.getsize(new_path), len(new["members"]))
PY
read -r NEEDED_MEMBERS NEEDED_COMPRESSED NEEDED_RANGES MAP_SIZE NEW_MEMBERS <"$DATA/needed.txt"
NEEDED=$((NEEDED_COMPRESSED + MAP_SIZE))
echo "== $NEEDED_MEMBERS of $NEW_MEMBERS members new in $NEW: $NEEDED_COMPRESSED compressed bytes" \
    "($NEEDED_RANGES with their local headers), map $MAP_SIZE bytes" >&2

# ---------------------------------------------------------------------------------------------
echo "== certificates" >&2
PKI=$WORK/pki
make_pki "$PKI"
CA=$PKI/ca.pem


# nginx with two servers, both reached only through the far link: the releases over TLS for the
# launcher, the chunk store and the zsync files over plain HTTP. Each has its own access log.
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
        --line-rate "$FAR_LINE" --lifetime $((CUR_LIMIT * 5 * RUNS + 600)) \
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
cp "$LAUNCHER" "$SANDBOX/bin/$PRODUCT.run"
LAUNCH_LOG=$SANDBOX/tmp/CAD-Setup.log

declare -A TIMES BYTES REQUESTS NOTES
LAST_WALL=
LAST_BYTES=
LAST_REQUESTS=

fresh_destination() {
    rm -rf "$DEST"
    mkdir -p "$DEST"
    sync
}

# measure NAME COMMAND...: wall time from /usr/bin/time -v, stopped after CUR_LIMIT seconds, and
# the body bytes and requests both servers logged meanwhile. A NAME starting with "-" is a step
# that prepares a contender: it is shown, its figures are not kept.
measure() {
    local name=$1
    shift
    local status=0 tls_before plain_before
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
    LAST_WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' \
        "$WORK/time.txt")
    printf '   %-30s %7.2f s  %12d bytes in %5d requests\n' "$name" "$LAST_WALL" "$LAST_BYTES" \
        "$LAST_REQUESTS" >&2
    [[ $name == -* ]] && return
    TIMES[$name]+="$LAST_WALL "
    BYTES[$name]+="$LAST_BYTES "
    REQUESTS[$name]+="$LAST_REQUESTS "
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
    cp "$LAUNCH_LOG" "$WORK/launch-logs/$(tr -c 'A-Za-z0-9.\n-' _ <<<"$name").log"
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

# The launcher's own account of an update, from the launch's log: what it reused and fetched, or
# why it downloaded the whole package; "no update line" when it wrote neither.
update_note() {
    local line counts
    line=$(grep -m 1 -o -E \
        "updating $NEW_FILE from older releases: .*|downloading the whole package $NEW_FILE: .*" \
        "$LAUNCH_LOG" || true)
    counts='reused ([0-9]+) files \(([0-9]+) bytes\), fetched ([0-9]+) members \(([0-9]+) bytes\)'
    counts+=' in ([0-9]+) requests'
    if [[ -z $line ]]; then
        echo "no update line"
    elif [[ $line =~ $counts ]]; then
        echo "reused ${BASH_REMATCH[1]} files ($(mib "${BASH_REMATCH[2]}")), fetched" \
            "${BASH_REMATCH[3]} members ($(mib "${BASH_REMATCH[4]}")) in" \
            "${BASH_REMATCH[5]} requests"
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
    measure "casync" casync extract --store="$PLAIN_TARGET/casync/default.castr" \
        --seed="$OLD_DIR" "$PLAIN_TARGET/casync/$NEW.caidx" "$DEST/tree"
    same_tree "$DEST/tree" "casync extract"
}

run_zsync() {
    fresh_destination
    # zsync writes its output and temporary file in the folder it runs in.
    # shellcheck disable=SC2016
    measure "zsync" bash -c 'cd "$1" && zsync -q -i "$2" -o out.zip "$3"' zsync "$DEST" \
        "$OLD_PACKAGE" "$PLAIN_TARGET/zsync/$NEW_FILE.zsync"
    [[ $(sha256sum "$DEST/out.zip" | cut -d' ' -f1) == "$NEW_HASH" ]] ||
        die "zsync did not reproduce $NEW's package"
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

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for ((run = 0; run < RUNS; run++)); do
    echo "== run $((run + 1)) of $RUNS" >&2
    run_rotated "$run" run_full run_update run_casync run_zsync
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------------------------------------
distinct() { tr -s ' ' '\n' <<<"$1" | grep . | sort -n | uniq | paste -sd/; }
# The launcher's accounts of its runs (one a line), each once, with the number of runs it came from.
notes() { grep . <<<"$1" | sort | uniq -c |
    awk '{ c = $1; $1 = ""; sub(/^ /, ""); printf "%s%s%s", (NR > 1 ? "; " : ""), $0,
           (c > 1 ? " (" c " runs)" : "") }'; }

T_FULL=$(median "${TIMES[launcher full]}")
B_FULL=$(median "${BYTES[launcher full]}")
echo
cat "$DATA/changes.txt"
echo
echo "Releases $OLD and $NEW of one product: packages of $(mib "$OLD_SIZE") and $(mib "$NEW_SIZE");" \
    "$NEEDED_MEMBERS of $NEW's $NEW_MEMBERS members are not in $OLD's package (content members" \
    "by their SHA-256 name, descriptors by their digest): $(mib "$NEEDED_COMPRESSED") compressed" \
    "($(mib "$NEEDED_RANGES") with their local headers), and its member map $(mib "$MAP_SIZE");" \
    "together $(mib "$NEEDED"), 1.1× that is $(mib $((NEEDED * 11 / 10))). Far link $FAR_NAME" \
    "(round trip, per connection, line) through far_link_proxy, the launcher over TLS, casync and" \
    "zsync over plain HTTP (zsync has no HTTPS; casync's HTTP helper takes no certificate" \
    "authority); bytes are the body bytes nginx logged for each contender; nginx" \
    "$($NGINX -v 2>&1 | sed 's/.*nginx\///'); medians of $RUNS run(s) in rotating order; load" \
    "average $LOAD_BEFORE before, $LOAD_AFTER after."
echo
echo "| contender | median | bytes fetched | requests | time ÷ full launch | bytes ÷ full launch | bytes ÷ (new members + map) | the launcher's log |"
echo "|---|---|---|---|---|---|---|---|"
for name in "launcher full" "launcher update" casync zsync; do
    t=$(median "${TIMES[$name]}")
    b=$(median "${BYTES[$name]}")
    case $name in
        "launcher full") what="launcher, download-only launch of $NEW into an empty folder" ;;
        "launcher update") what="launcher, download-only launch of $NEW into the folder that has $OLD" ;;
        casync) what="casync extract --seed=<$OLD's folder> of $NEW's chunk store" ;;
        zsync) what="zsync -i <$OLD's package> of $NEW's package" ;;
    esac
    echo "| $what | $(seconds "$t") | $(mib "$b") | $(distinct "${REQUESTS[$name]}") |" \
        "$(ratio "$t" "$T_FULL") | $(ratio "$b" "$B_FULL") | $(ratio "$b" "$NEEDED") |" \
        "$(notes "${NOTES[$name]:-}") |"
done
