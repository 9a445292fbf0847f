#!/usr/bin/env bash
# Instructions per GET shutterstatus, counted by callgrind in the thread of a keep-alive
# connection: talvora-alpaca (its roof linked to talvora-sim) beside the bare libmicrohttpd
# server that http_floor is with --floor. A figure that does not move with the machine's load.
# Each server runs twice, asked FEW and MANY requests; the difference of the two counts over
# MANY - FEW is what one request costs, without what starting and stopping cost.
# usage: bench/http_callgrind.sh [BUILD_DIR] [MANY]    (in a network namespace of its own,
#        or with TALVORA_TEST_NET naming a loopback block that nothing else uses; with KEEP=1
#        the profiles stay, for callgrind_annotate)
set -euo pipefail
build=${1:-build}
many=${2:-3000}
few=$((many / 4))
net=${TALVORA_TEST_NET:-246}
out=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${KEEP:-}" ]; then
        echo "http_callgrind: the profiles are in $out" >&2
    else
        rm -rf "$out"
    fi
}
trap cleanup EXIT

# COUNT GET requests on one keep-alive connection from FROM to ADDRESS, each answer read whole.
ask() {
    python3 - "$1" "$2" "$3" <<'EOF'
import socket, sys
source, address, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket()
s.bind((source, 0))
s.connect((address, 11111))
request = ("GET /api/v1/dome/0/shutterstatus?ClientTransactionID=7 HTTP/1.1\r\n"
           "Host: %s:11111\r\n\r\n" % address).encode()
buffer = b""
for _ in range(count):
    s.sendall(request)
    while True:
        head = buffer.find(b"\r\n\r\n")
        if head >= 0:
            at = buffer.find(b"Content-Length: ")
            length = int(buffer[at + 16:buffer.find(b"\r\n", at)])
            if len(buffer) >= head + 4 + length:
                if not buffer.startswith(b"HTTP/1.1 200"):
                    sys.exit("not answered: " + buffer[:80].decode(errors="replace"))
                buffer = buffer[head + 4 + length:]
                break
        got = s.recv(4096)
        if not got:
            sys.exit("the connection closed")
        buffer += got
s.close()
EOF
}

up() {
    for _ in $(seq 200); do
        if python3 -c "import socket; socket.create_connection(('$1', 11111), 1)" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "http_callgrind: the server at $1 did not come up" >&2
    exit 1
}

# The Dome connected, so that its answers come from the roof's readings, as a client's polls.
connect() {
    python3 - "$1" <<'EOF'
import socket, sys
s = socket.create_connection((sys.argv[1], 11111))
s.sendall(("PUT /api/v1/dome/0/connected HTTP/1.1\r\nHost: %s:11111\r\n"
           "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 14\r\n\r\nConnected=true" % sys.argv[1]).encode())
while s.recv(4096):
    pass
EOF
}

# COUNT NAME ADDRESS COMMAND...: the server under callgrind, asked COUNT times on one
# connection; prints the instructions of the connections' thread. Valgrind gives a thread
# that ends its number to the next one, so every connection (the probe, the connect, the
# asker's) is counted in the last thread's file: the same fixed part in each run.
run() {
    local requests=$1 name=$2 address=$3
    shift 3
    rm -f "$out/$name".*
    valgrind --tool=callgrind --separate-threads=yes \
        --callgrind-out-file="$out/$name.%p" "$@" >"$out/$name.log" 2>&1 &
    local pid=$!
    up "$address"
    connect "$address"
    ask "127.$net.1.1" "$address" "$requests"
    kill -TERM "$pid"
    wait "$pid" || true
    local last
    last=$(ls "$out/$name".*-* | sort -t- -k2 -n | tail -1)
    # The library clears its 32 KB of a connection's memory at each request with a string
    # instruction, which callgrind counts a byte at a time: told apart.
    echo "$(awk '/^summary:/ {print $2}' "$last")" \
        "$(callgrind_annotate --inclusive=no "$last" 2>/dev/null |
            awk '/__memset/ {gsub(",", "", $1); n += $1} END {print n + 0}')"
}

# NAME ADDRESS COMMAND...: NAME's instructions a request, from a run of FEW and one of MANY:
# all of them, and those besides the clearing.
count() {
    local first second
    read -r -a first <<<"$(run "$few" "$@")"
    read -r -a second <<<"$(run "$many" "$@")"
    local all=$(((second[0] - first[0]) / (many - few)))
    echo "$all $((all - (second[1] - first[1]) / (many - few)))"
}

"$build/tools/talvora-sim" --address "127.$net.0.1" --quiet </dev/null >"$out/sim.log" 2>&1 &
pids+=($!)
printf '[Talvora]\nIpAddress=127.%s.0.1\n' "$net" >"$out/settings.ini"
ours=$(count ours "127.$net.0.3" "$build/alpaca/talvora-alpaca" --listen "127.$net.0.3:11111" \
    --discovery-port 0 --settings "$out/settings.ini")
floor=$(count floor "127.$net.0.4" "$build/bench/http_floor" --floor "127.$net.0.4:11111")
read -r o o_rest <<<"$ours"
read -r f f_rest <<<"$floor"
ratio() { awk -v o="$1" -v f="$2" 'BEGIN {printf "%.2f", o / f}'; }
echo "instructions a request, GET shutterstatus on a keep-alive connection: ours $o," \
    "floor $f, ratio $(ratio "$o" "$f"); besides the library's clearing of its memory:" \
    "ours $o_rest, floor $f_rest, ratio $(ratio "$o_rest" "$f_rest")"
