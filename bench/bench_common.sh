# shellcheck shell=bash
# Shared by the bench scripts (sourced, not run): sizes and rates from their texts, the tools a
# bench needs, the bench's own certificate authority, a free port, and the figures' arithmetic.
# The sourcing script defines die().

# 256M, 1G, 4M, 65536 -> bytes
bytes_of() {
    local text=${1^^} number unit
    [[ $text =~ ^([0-9]+)([KMG]?)(I?B)?$ ]] || die "not a size: $1"
    number=${BASH_REMATCH[1]}
    unit=${BASH_REMATCH[2]}
    case $unit in
        K) echo $((number << 10)) ;;
        M) echo $((number << 20)) ;;
        G) echo $((number << 30)) ;;
        *) echo "$number" ;;
    esac
}

# rate_of 20M -> 20000000 (powers of 1000, as the proxy reads them)
rate_of() {
    local text=${1^^}
    [[ $text =~ ^([0-9]+)([KMG]?)$ ]] || die "not a rate: $1"
    case ${BASH_REMATCH[2]} in
        K) echo $((BASH_REMATCH[1] * 1000)) ;;
        M) echo $((BASH_REMATCH[1] * 1000000)) ;;
        G) echo $((BASH_REMATCH[1] * 1000000000)) ;;
        *) echo "${BASH_REMATCH[1]}" ;;
    esac
}

# Installs the Debian packages given (those found missing) from the machine's package sources.
install_packages() {
    (($#)) || return 0
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    echo "installing $*" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" >/dev/null
}

# The bench's own authority and a certificate for localhost signed by it, in the folder: ca.pem,
# server.pem, server.key.
make_pki() {
    local pki=$1
    mkdir -p "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -keyout "$pki/ca.key" -out "$pki/ca.pem" -subj "/CN=setup-launcher bench authority" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" \
        -out "$pki/server.csr" -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$pki/server.ext"
    openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
        -set_serial "0x$(openssl rand -hex 12)" -days 2 -extfile "$pki/server.ext" \
        -out "$pki/server.pem" 2>/dev/null
}

# A port that nothing on this machine listens on right now.
unused_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        if ! ss -Htan | awk '{ print $4 }' | grep -q ":$port\$"; then
            echo "$port"
            return
        fi
    done
}

# The start of an nginx.conf whose files all lie below prefix, up to the http block's own lines:
# one process per core, in the foreground, sendfile, connections kept for many requests.
nginx_conf_head() {
    local prefix=$1
    cat <<EOF
worker_processes auto;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60;
    keepalive_requests 100000;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
EOF
}

# The values are one text of numbers separated by spaces.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f×", a / b }'; }
seconds() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }
