#!/bin/sh
# make demo: CWMP sessions between the real cwmpd and the bundled scripted
# ACS on 127.0.0.1 over HTTPS, printed as a readable transcript. The ACS's
# certificate comes from a CA made on the fly (tools/make-test-certs.sh),
# which the agent is given as its ca_cert. Everything lives in a temporary
# directory; the processes are stopped at the end.
#
# usage: tools/demo.sh [build-dir] [tr098|tr181]
# The second argument picks the sample model (make demo MODEL=tr181): the
# TR-098 InternetGatewayDevice one by default, or the TR-181 Device one.
set -u

BUILD=${1:-build}
MODEL=${2:-tr098}
case $MODEL in
    tr098) ROOT=InternetGatewayDevice ;;
    tr181) ROOT=Device ;;
    *) printf 'demo: unknown model %s (tr098 or tr181)\n' "$MODEL" >&2; exit 2 ;;
esac
SRC=$(cd "$(dirname "$0")/.." && pwd)
CWMPD="$BUILD/cwmpd"
DEVSIM=$(find "$BUILD" -name libdevsim.so -print -quit 2>/dev/null)
ACS_PORT=8080   # the port of the built-in default ACS URL
LIMIT=90        # seconds the whole demo may take

say() { printf '%s\n' "$*"; }

if [ ! -x "$CWMPD" ] || [ -z "$DEVSIM" ]; then
    say "demo: $CWMPD or libdevsim.so not found under $BUILD; run 'make build' first." >&2
    exit 1
fi
if [ ! -x "$SRC/tools/make-confdir.sh" ]; then
    say "demo: tools/make-confdir.sh (the sample configuration from examples/) does not exist yet." >&2
    exit 1
fi

TMP=$(mktemp -d /tmp/cwmpd-demo.XXXXXX)
ACS_PID=""
AGENT_PID=""
FILES_PID=""
cleanup() {
    [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
    [ -n "$FILES_PID" ] && kill "$FILES_PID" 2>/dev/null && wait "$FILES_PID" 2>/dev/null
    [ -n "$ACS_PID" ] && kill "$ACS_PID" 2>/dev/null && wait "$ACS_PID" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT
trap "exit 130" INT TERM HUP PIPE

CONF="$TMP/conf"
if ! "$SRC/tools/make-confdir.sh" "$CONF" "$DEVSIM" "$MODEL" >"$TMP/confdir.out" 2>&1; then
    say "demo: make-confdir.sh failed:" >&2
    cat "$TMP/confdir.out" >&2
    exit 1
fi
mkdir -p "$TMP/devsim" "$TMP/torvo" "$TMP/mq"
# The control channel's queue is keyed by a file of the demo's own, so the
# demo never meets another agent's queue.
export DEVSIM_STATE_DIR="$TMP/devsim" TORVO_DIR="$TMP/torvo" CWMPD_MQ_PATH="$TMP/mq/param.xml"

say "== cwmpd demo: configuration in $CONF ($ROOT model)"
if ! grep -q "Send Indorm" "$CWMPD"; then
    say "== The session engine is not part of this build yet: cwmpd can start up,"
    say "== but cannot open a CWMP session. Its start-up log follows."
    "$CWMPD" -F "$CONF/" -P "$CONF/" -M 1 -S 4096 >"$TMP/agent.out" 2>&1 &
    AGENT_PID=$!
    sleep 3
    if kill -0 "$AGENT_PID" 2>/dev/null; then
        say "== cwmpd is running (pid $AGENT_PID); stopping it."
    else
        wait "$AGENT_PID"; say "== cwmpd ended with status $?."; AGENT_PID=""
    fi
    cat "$TMP/agent.out"
    [ -f "$CONF/cpe.log" ] && sed -n '1,60p' "$CONF/cpe.log"
    say "== No session transcript: the session engine is not available yet."
    exit 0
fi

# The build has no built-in passwords: the demo makes its own for this run,
# the ACS's and the connection request's, and writes them into agent.conf as
# a maker's provisioning would. The ACS gets its password in a private file,
# not on its command line.
CONFIG_H="$BUILD/generated/runtime/build_config.h"
define() { sed -n "s/^#define $1 \"\(.*\)\"\$/\1/p" "$CONFIG_H" 2>/dev/null; }
random_password() { od -An -N18 -tx1 /dev/urandom | tr -d ' \n'; }
ACS_USER=$(define CWMP_DEFAULT_ACS_USERNAME)
[ -n "$ACS_USER" ] || ACS_USER=cpe
CR_USER=$(define CWMP_DEFAULT_CR_USERNAME)
[ -n "$CR_USER" ] || CR_USER=acs
(umask 077; random_password >"$TMP/acs-password"; random_password >"$TMP/cr-password")
ACS_URL="https://127.0.0.1:$ACS_PORT/ACS/receiver"

# A CA of the demo's own and the ACS's certificate by it (for 127.0.0.1).
CERTS="$TMP/certs"
if ! sh "$SRC/tools/make-test-certs.sh" "$CERTS" >"$TMP/certs.out" 2>&1; then
    say "demo: making the demo's certificates failed (is openssl installed?):" >&2
    cat "$TMP/certs.out" >&2
    exit 1
fi
# The agent trusts that CA alone and presents no client certificate.
sed -i -e "s|<ca_cert name=\"[^\"]*\"/>|<ca_cert name=\"$CERTS/ca.pem\"/>|" \
    -e 's|<cl_cert name="[^"]*"/>|<cl_cert name=""/>|' \
    -e 's|<cl_key name="[^"]*"/>|<cl_key name=""/>|' "$CONF/param.xml"
# agent.conf as cwmpd would make it from the build's defaults, but with the
# https:// URL of the ACS below and the demo's passwords: URL, ACS user and password, periodic
# informs on every 300 s, their reference time, a reserved line, the
# connection-request port, user and password, the retry limit, the reboot
# command key and flag.
(umask 077
 printf '%s\n' "$ACS_URL" "$ACS_USER" "$(cat "$TMP/acs-password")" 1 300 \
     0000-00-00T00:00:00 "" 8099 "$CR_USER" "$(cat "$TMP/cr-password")" 3 "" 0 >"$CONF/agent.conf")

# The file server the Download fetches from: Python's own HTTP server on a
# free loopback port, serving one 64 KiB firmware image.
mkdir -p "$TMP/files"
head -c 65536 /dev/urandom >"$TMP/files/firmware.bin"
FILES_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$TMP/files" "$FILES_PORT" >"$TMP/files.out" 2>&1 &
FILES_PID=$!
FILE_URL="http://127.0.0.1:$FILES_PORT/firmware.bin"

say "== starting the scripted ACS at $ACS_URL (Digest authentication, user '$ACS_USER'),"
say "   its certificate signed by the demo's CA ($CERTS/ca.pem, the agent's ca_cert)"
say "== file server for the Download: $FILE_URL"
python3 "$SRC/tools/acs/acs.py" --port "$ACS_PORT" --scenario demo --timeout "$LIMIT" \
    --tls-cert "$CERTS/server.pem" --tls-key "$CERTS/server.key" \
    --username "$ACS_USER" --password-file "$TMP/acs-password" \
    --download-url "$FILE_URL" --download-size 65536 --connection-request --root "$ROOT" \
    --transcript "$TMP/transcript.jsonl" >"$TMP/acs.out" 2>&1 &
ACS_PID=$!
i=0
until grep -q "ACS listening" "$TMP/acs.out" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 50 ] || ! kill -0 "$ACS_PID" 2>/dev/null; then
        say "demo: the ACS did not start (is port $ACS_PORT in use?):" >&2
        cat "$TMP/acs.out" >&2
        exit 1
    fi
    sleep 0.1
done

say "== starting cwmpd -F $CONF/ (log in $CONF/cpe.log)"
"$CWMPD" -F "$CONF/" -P "$CONF/" -M 1 -S 4096 >"$TMP/agent.out" 2>&1 &
AGENT_PID=$!
say "== the first Inform is answered with a Digest challenge; the agent answers it"
say "   at once on the same TLS connection (RetryCount stays 0)."

# The simulated device only notes its reboot in its journal; the demo plays
# the reboot by starting cwmpd again on the same configuration directory.
i=0
until grep -q '^reboot$' "$TMP/devsim/journal" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt $((LIMIT * 10)) ] || ! kill -0 "$ACS_PID" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if grep -q '^reboot$' "$TMP/devsim/journal" 2>/dev/null; then
    say "== the device flashed the image and rebooted:"
    grep -E '^(stop applications|flash |reboot)' "$TMP/devsim/journal" | sed 's/^/   devsim: /'
    say "== playing the reboot: cwmpd starts again on the same directory"
    ENDED=$(grep -c "Handler thread will closed" "$CONF/cpe.log" 2>/dev/null)
    kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
    "$CWMPD" -F "$CONF/" -P "$CONF/" -M 1 -S 4096 >>"$TMP/agent.out" 2>&1 &
    AGENT_PID=$!
    # Once the boot session with the TransferComplete is over, the operator
    # asks the device for a session by a connection request, as by hand:
    # curl with Digest on the URL and credentials of agent.conf.
    i=0
    while [ "$(grep -c "Handler thread will closed" "$CONF/cpe.log" 2>/dev/null)" -le "$ENDED" ]; do
        i=$((i + 1))
        if [ $i -gt $((LIMIT * 10)) ] || ! kill -0 "$ACS_PID" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    CR_PORT=$(sed -n 8p "$CONF/agent.conf")
    CR_USER=$(sed -n 9p "$CONF/agent.conf")
    say "== connection request: curl --digest http://127.0.0.1:$CR_PORT/0 (user '$CR_USER')"
    # The credentials go to curl on its standard input, not its command line.
    CR_REPLY=$(sed -n '9{h};10{H;x;s/\n/:/;s/^/user = "/;s/$/"/p}' "$CONF/agent.conf" |
        curl -s -S --max-time 10 --digest -K - -w ' (HTTP %{http_code})' "http://127.0.0.1:$CR_PORT/0" 2>&1)
    say "   device answers: $CR_REPLY"
fi

wait "$ACS_PID"
STATUS=$?
ACS_PID=""
say ""
say "== the agent's TLS, from its log:"
grep -h "TLS with the ACS" "$CONF/cpe.log.bak" "$CONF/cpe.log" 2>/dev/null | sed 's/^/   /'
FIRST_TLS=$(grep -h -o "TLS with the ACS [^ ]*: TLSv[^,]*" "$CONF/cpe.log.bak" "$CONF/cpe.log" 2>/dev/null | head -1)
HANDSHAKES=$(cat "$CONF/cpe.log.bak" "$CONF/cpe.log" 2>/dev/null | grep -c "TLS with the ACS .*certificate verified")
RESUMED=$(cat "$CONF/cpe.log.bak" "$CONF/cpe.log" 2>/dev/null | grep -c "TLS with the ACS .*resumed handshake")
if [ -n "$FIRST_TLS" ]; then
    say "== ACS session over HTTPS: ${FIRST_TLS#*: }, certificate verified against the demo CA"
    say "   ($HANDSHAKES handshakes, $RESUMED of them resumed the previous TLS session;"
    say "   the agent's restart forgets it)"
else
    say "== no TLS handshake with the ACS went through (see the log above)"
fi
say ""
say "== transcript (time since the first connection; agent -> ACS and ACS -> agent)"
sed -n '2,$p' "$TMP/acs.out"
if [ "$MODEL" = tr181 ]; then
    # The TR-181 run also shows what its first Inform carried: the Device
    # root's forced-inform parameters and the WAN address.
    say ""
    say "== parameters of the first Inform:"
    python3 - "$TMP/transcript.jsonl" <<'PY' | sed 's/^/   /'
import json, sys, xml.etree.ElementTree as ET
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    if e.get("direction") == "agent->acs" and e.get("method") == "Inform":
        for s in ET.fromstring(e["body"]).iter():
            if s.tag.rpartition("}")[2] == "ParameterValueStruct":
                kids = {k.tag.rpartition("}")[2]: (k.text or "") for k in s}
                print(f"{kids.get('Name')} = {kids.get('Value')}")
        break
PY
fi
say ""
if kill -0 "$AGENT_PID" 2>/dev/null; then
    say "== cwmpd is still running (it never exits by itself); stopping it."
else
    wait "$AGENT_PID"; say "== cwmpd ended unexpectedly with status $?:"; AGENT_PID=""
    tail -20 "$CONF/cpe.log" 2>/dev/null
fi
if [ "$STATUS" -ne 0 ]; then
    say "== the session did not go as scripted (see PROBLEM lines above); log tail:"
    tail -30 "$CONF/cpe.log" 2>/dev/null
    exit 1
fi
say "== demo finished."
