#!/usr/bin/env bash
# A private RabbitMQ cluster on this machine, for the fleet's runs: N nodes
# (default 3) of Debian's rabbitmq-server with one Erlang cookie, one port
# mapper and, per node, a node name, ports, a data and a log directory under
# DIR, joined with `rabbitmqctl join_cluster`; and Debian's HAProxy in front
# of them in TCP mode, checking each node's AMQP port every second. Nothing
# listens beyond loopback.
#
#   scripts/cluster.sh start DIR [N]     start the nodes, join them, start
#                                        HAProxy; write DIR/cluster.env
#   scripts/cluster.sh stop DIR          stop HAProxy, every node and the
#                                        port mapper
#   scripts/cluster.sh node-stop DIR I   stop node I in order (SIGTERM)
#   scripts/cluster.sh node-kill DIR I   kill node I (SIGKILL to its VM)
#   scripts/cluster.sh node-start DIR I  start node I again (same name, ports
#                                        and data: it rejoins the cluster)
#   scripts/cluster.sh ctl DIR I ARGS    run rabbitmqctl ARGS against node I
#
# DIR/cluster.env exports KAVLO_CLUSTER_NODES (the count), KAVLO_CLUSTER_DIR,
# KAVLO_CLUSTER_URL (HAProxy's address for the boxes, on 127.0.0.2),
# KAVLO_CLUSTER_CHECK_URL (HAProxy on 127.0.0.1, for a client that is not a
# box), KAVLO_CLUSTER_PORT (HAProxy's port), and per node I
# KAVLO_CLUSTER_NODE<I> (its name), KAVLO_CLUSTER_URL<I> (its own AMQP
# listener) and KAVLO_CLUSTER_PID<I> (the file with its VM's pid).
# Runs as root, like scripts/broker.sh.
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
rabbit_bin=/usr/lib/rabbitmq/bin

# How long a node may take to open its AMQP listener: 4-8 s on a developer
# machine, much more while a fleet loads the machine.
start_timeout_s=180
# How long a node may take to stop in order before it is killed: with a few
# hundred connections and queues, 5-20 s here.
stop_timeout_s=60
# How long HAProxy may take to listen.
haproxy_start_timeout_s=10
# One rabbitmqctl call (it boots a VM of its own, seconds on a loaded machine).
ctl_timeout_s=120

die() { echo "cluster.sh: $*" >&2; exit 1; }

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$script" >&2
  exit 2
}

abs_dir() { mkdir -p "$1" && cd "$1" && pwd; }

free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

port_open() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

load_cluster() {
  [ -f "$dir/cluster.env" ] || die "no cluster in $dir (run: $0 start $dir)"
  # shellcheck disable=SC1091
  source "$dir/cluster.env"
}

# Loads node I's environment into this shell.
load_node() {
  local i=$1
  [ -f "$dir/n$i/node.env" ] || die "no node $i in $dir"
  # shellcheck disable=SC1091
  source "$dir/n$i/node.env"
}

ctl() {
  local i=$1
  shift
  (load_node "$i" && timeout "$ctl_timeout_s" "$rabbit_bin/rabbitmqctl" "$@")
}

# First start: ports for every node and HAProxy, the shared cookie, each
# node's configuration and environment.
configure() {
  local count=$1 i ports tag
  # Per node: AMQP and distribution; then the port mapper and HAProxy.
  read -r -a ports <<<"$(free_ports $((2 * count + 2)))"
  local epmd_port=${ports[$((2 * count))]} haproxy_port=${ports[$((2 * count + 1))]}
  tag=${ports[0]}
  mkdir -p "$dir/home" "$dir/log"
  # One cookie for every node and for rabbitmqctl: the same HOME.
  head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/home/.erlang.cookie"
  chmod 400 "$dir/home/.erlang.cookie"
  {
    echo "export KAVLO_CLUSTER_NODES=$count"
    echo "export KAVLO_CLUSTER_DIR=$dir"
    echo "export KAVLO_CLUSTER_PORT=$haproxy_port"
    echo "export KAVLO_CLUSTER_URL=amqp://guest:guest@127.0.0.2:$haproxy_port/%2f"
    echo "export KAVLO_CLUSTER_CHECK_URL=amqp://guest:guest@127.0.0.1:$haproxy_port/%2f"
    echo "export KAVLO_CLUSTER_EPMD_PORT=$epmd_port"
  } >"$dir/cluster.env"
  for ((i = 0; i < count; i++)); do
    local amqp_port=${ports[$((2 * i))]} dist_port=${ports[$((2 * i + 1))]} d=$dir/n$i
    mkdir -p "$d/mnesia" "$d/log"
    printf '[].\n' >"$d/enabled_plugins"
    : >"$d/rabbitmq-env.conf"
    printf '[].\n' >"$d/advanced.config"
    # The guest user may log in through HAProxy, which reaches the node on
    # loopback anyway.
    cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$amqp_port
log.console = false
log.file.level = info
EOF
    cat >"$d/node.env" <<EOF
export HOME=$dir/home
export RABBITMQ_NODENAME=kavlo$tag-n$i@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export RABBITMQ_CONFIG_FILE=$d/rabbitmq.conf
export RABBITMQ_ADVANCED_CONFIG_FILE=$d/advanced.config
export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins
export RABBITMQ_CONF_ENV_FILE=$d/rabbitmq-env.conf
export RABBITMQ_MNESIA_BASE=$d/mnesia
export RABBITMQ_LOG_BASE=$d/log
export RABBITMQ_PID_FILE=$d/rabbitmq.pid
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
EOF
    {
      echo "export KAVLO_CLUSTER_NODE$i=kavlo$tag-n$i@localhost"
      echo "export KAVLO_CLUSTER_URL$i=amqp://guest:guest@127.0.0.1:$amqp_port/%2f"
      echo "export KAVLO_CLUSTER_PID$i=$d/rabbitmq.pid"
    } >>"$dir/cluster.env"
  done
  # Two descriptors per link (the box's side and the node's) and a few of
  # its own: as many links as the descriptor limit allows.
  local maxconn=$((($(ulimit -Hn) - 1000) / 2))
  cat >"$dir/haproxy.cfg" <<EOF
global
  maxconn $maxconn
  stats socket $dir/haproxy.sock mode 600 level admin

defaults
  mode tcp
  # The boxes' heartbeats (10 s, traffic every 5 s) keep a link busier than this.
  timeout client 120s
  timeout server 120s
  timeout connect 3s
  timeout check 2s
  # A dial that meets a node not yet marked down goes to another one.
  retries 2
  option redispatch

frontend amqp
  bind 127.0.0.2:$haproxy_port
  bind 127.0.0.1:$haproxy_port
  default_backend nodes

backend nodes
  balance roundrobin
  # A node is down after two failed checks a second apart; the links through
  # it are cut then, so that its boxes dial again at once.
  default-server check inter 1s fall 2 rise 2 on-marked-down shutdown-sessions
EOF
  for ((i = 0; i < count; i++)); do
    echo "  server n$i 127.0.0.1:${ports[$((2 * i))]}" >>"$dir/haproxy.cfg"
  done
}

start_epmd() {
  if pid_alive "$(cat "$dir/epmd.pid" 2>/dev/null || true)"; then return 0; fi
  setsid epmd -port "$KAVLO_CLUSTER_EPMD_PORT" -address 127.0.0.1 >"$dir/log/epmd.out" 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
}

stop_epmd() {
  local pid
  pid=$(cat "$dir/epmd.pid" 2>/dev/null || true)
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do pid_alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/epmd.pid"
}

# Starts node I's VM and waits for its AMQP listener.
node_start() {
  local i=$1 d=$dir/n$1
  (
    load_node "$i"
    if pid_alive "$(cat "$RABBITMQ_PID_FILE" 2>/dev/null || true)"; then
      die "node $i in $dir is already running"
    fi
    rm -f "$RABBITMQ_PID_FILE"
    ERL_CRASH_DUMP="$d/log/erl_crash.dump" \
      setsid "$rabbit_bin/rabbitmq-server" >>"$d/log/server.out" 2>&1 </dev/null &
    echo $! >"$d/wrapper.pid"
    local deadline=$((SECONDS + start_timeout_s))
    until port_open 127.0.0.1 "$RABBITMQ_NODE_PORT" && [ -s "$RABBITMQ_PID_FILE" ]; do
      if ! pid_alive "$(cat "$d/wrapper.pid")"; then
        tail -n 30 "$d/log/server.out" >&2 || true
        die "node $i ended during start-up (see $d/log)"
      fi
      if ((SECONDS >= deadline)); then
        die "node $i did not open its port within ${start_timeout_s}s (see $d/log)"
      fi
      sleep 0.2
    done
  )
}

# Stops node I: SIGTERM (the server's orderly stop) or SIGKILL to its VM.
node_stop() {
  local i=$1 sig=$2 d=$dir/n$1 pid wrapper
  pid=$(cat "$d/rabbitmq.pid" 2>/dev/null || true)
  wrapper=$(cat "$d/wrapper.pid" 2>/dev/null || true)
  if [ "$sig" = KILL ]; then
    pid_alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  elif pid_alive "$wrapper"; then
    kill -TERM "$wrapper" 2>/dev/null || true
  elif pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  local deadline=$((SECONDS + stop_timeout_s))
  while pid_alive "$pid" || pid_alive "$wrapper"; do
    if ((SECONDS >= deadline)); then
      echo "cluster.sh: node $i did not stop within ${stop_timeout_s}s; killing it" >&2
      kill -KILL "$pid" "$wrapper" 2>/dev/null || true
      sleep 0.5
      break
    fi
    sleep 0.1
  done
  rm -f "$d/rabbitmq.pid" "$d/wrapper.pid"
}

haproxy_start() {
  command -v haproxy >/dev/null || die "haproxy is not installed (run scripts/install-deps.sh haproxy)"
  haproxy -c -q -f "$dir/haproxy.cfg" || die "HAProxy refuses $dir/haproxy.cfg"
  ulimit -n "$(ulimit -Hn)"
  setsid haproxy -db -f "$dir/haproxy.cfg" >"$dir/log/haproxy.out" 2>&1 </dev/null &
  echo $! >"$dir/haproxy.pid"
  local deadline=$((SECONDS + haproxy_start_timeout_s))
  until port_open 127.0.0.1 "$KAVLO_CLUSTER_PORT"; do
    pid_alive "$(cat "$dir/haproxy.pid")" || die "HAProxy ended at start: $(cat "$dir/log/haproxy.out")"
    ((SECONDS < deadline)) || die "HAProxy did not listen within ${haproxy_start_timeout_s}s"
    sleep 0.1
  done
}

haproxy_stop() {
  local pid
  pid=$(cat "$dir/haproxy.pid" 2>/dev/null || true)
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do pid_alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/haproxy.pid"
}

stop_all() {
  [ -f "$dir/cluster.env" ] || return 0
  load_cluster
  haproxy_stop
  local i
  for ((i = 0; i < KAVLO_CLUSTER_NODES; i++)); do node_stop "$i" TERM; done
  stop_epmd
}

node_arg() {
  [[ ${1:-} =~ ^[0-9]+$ ]] && ((${1} < KAVLO_CLUSTER_NODES)) ||
    die "no node '${1:-}' (0 to $((KAVLO_CLUSTER_NODES - 1)))"
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$(abs_dir "$2")
shift 2

case "$cmd" in
  start)
    count=${1:-3}
    [[ $count =~ ^[1-9]$ ]] || die "the number of nodes must be 1 to 9, not '$count'"
    [ "$(id -u)" -eq 0 ] || die "run as root"
    [ -x "$rabbit_bin/rabbitmq-server" ] || die "rabbitmq-server is not installed (run scripts/install-deps.sh)"
    command -v epmd >/dev/null || die "epmd (Erlang) is not installed"
    [ ! -f "$dir/cluster.env" ] || die "a cluster was started in $dir already"
    configure "$count"
    load_cluster
    # Whatever fails from here on leaves nothing running.
    trap 'stop_all' EXIT
    start_epmd
    for ((i = 0; i < count; i++)); do node_start "$i"; done
    # rabbitmqctl's own chatter (a joining node reports tables it cannot make
    # yet) goes to the log unless a step fails.
    for ((i = 1; i < count; i++)); do
      for step in stop_app "join_cluster $KAVLO_CLUSTER_NODE0" start_app; do
        # shellcheck disable=SC2086  # the step's words
        ctl "$i" $step >>"$dir/log/join.out" 2>&1 ||
          die "node $i: rabbitmqctl $step failed: $(tail -n 20 "$dir/log/join.out")"
      done
    done
    running=$(ctl 0 cluster_status --formatter json |
      python3 -c 'import json, sys; print(len(json.load(sys.stdin)["running_nodes"]))') ||
      die "cannot read the cluster's status"
    [ "$running" = "$count" ] || die "$running of $count nodes run in the cluster"
    haproxy_start
    trap - EXIT
    echo "cluster: $count nodes, HAProxy on 127.0.0.2:$KAVLO_CLUSTER_PORT, dir $dir"
    ;;
  stop)
    stop_all
    ;;
  node-stop | node-kill | node-start)
    load_cluster
    node_arg "${1:-}"
    case "$cmd" in
      node-stop) node_stop "$1" TERM ;;
      node-kill) node_stop "$1" KILL ;;
      node-start) node_start "$1" ;;
    esac
    ;;
  ctl)
    load_cluster
    node_arg "${1:-}"
    i=$1
    shift
    load_node "$i"
    exec "$rabbit_bin/rabbitmqctl" "$@"
    ;;
  *) usage ;;
esac
