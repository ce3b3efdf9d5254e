#!/usr/bin/env bash
# A private RabbitMQ broker for tests, benchmarks and the demo: its own node
# name, ports, Erlang port mapper, cookie, data and log directories, all
# under DIR, so it never meets a system broker or another private one.
#
#   scripts/broker.sh start DIR     start it (plain and TLS listeners on free
#                                   ports), wait until both accept connections,
#                                   write DIR/broker.env
#   scripts/broker.sh start-pool DIR N
#                                   start N brokers, DIR/b0 ... DIR/b<N-1>, and
#                                   write DIR/broker.env (b0's variables, and
#                                   each one's as KAVLO_TEST_B<I>_*) and
#                                   DIR/brokers.json, CTest's resource file
#                                   that gives each test one of them
#   scripts/broker.sh stop DIR      stop it and the port mapper it started
#                                   (or every broker of the pool in DIR)
#   scripts/broker.sh restart DIR   stop and start the same broker again (same
#                                   ports, same data: durable queues survive)
#   scripts/broker.sh pause DIR     freeze the broker's VM (SIGSTOP): it stops
#                                   answering, heartbeats lapse
#   scripts/broker.sh resume DIR    let it run again (SIGCONT)
#   scripts/broker.sh ctl DIR ARGS  run rabbitmqctl ARGS against it
#   scripts/broker.sh env DIR       print the broker.env file
#
# DIR/broker.env exports KAVLO_TEST_AMQP_URL, KAVLO_TEST_AMQPS_URL,
# KAVLO_TEST_CA_FILE, KAVLO_TEST_AMQP_PORT, KAVLO_TEST_AMQPS_PORT,
# KAVLO_TEST_BROKER_DIR and KAVLO_TEST_BROKER_SCRIPT.
# Runs as root (the broker's own wrapper in /usr/sbin would switch user).
set -euo pipefail

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
rabbit_bin=/usr/lib/rabbitmq/bin

# How long the broker may take to open its listeners: 4-8 s on a developer
# machine, much more on a loaded CI runner with a cold disk cache.
start_timeout_s=120
# How long a stopping broker may take to end after SIGTERM before it is killed.
stop_timeout_s=30

die() { echo "broker.sh: $*" >&2; exit 1; }

usage() {
  sed -n '2,29p' "$script" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

abs_dir() { mkdir -p "$1" && cd "$1" && pwd; }

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

port_open() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# Loads the broker's environment (written at the first start) into this shell.
load_env() {
  [ -f "$dir/node.env" ] || die "no private broker in $dir (run: $0 start $dir)"
  # shellcheck disable=SC1091
  source "$dir/node.env"
}

broker_pid() { cat "$RABBITMQ_PID_FILE" 2>/dev/null || true; }

make_certificates() {
  local d=$dir/tls
  mkdir -p "$d"
  [ -f "$d/server.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=kavlo test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1 || die "cannot make the test CA"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1 || die "cannot make the server key"
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 3650 -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1 ||
    die "cannot sign the server certificate"
  # A client certificate from the same CA, for tests that present one.
  openssl req -newkey rsa:2048 -nodes -subj "/CN=kavlo test client" \
    -keyout "$d/client.key" -out "$d/client.csr" >/dev/null 2>&1 || die "cannot make the client key"
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 3650 -out "$d/client.pem" >/dev/null 2>&1 || die "cannot sign the client certificate"
  chmod 644 "$d"/*.pem "$d"/*.key
}

# First start: choose ports, write the configuration and the environment.
configure() {
  local amqp_port amqps_port dist_port epmd_port
  amqp_port=$(free_port)
  amqps_port=$(free_port)
  dist_port=$(free_port)
  epmd_port=$(free_port)
  [ "$amqp_port" != "$amqps_port" ] || die "could not find two free ports"
  make_certificates
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  printf '[].\n' >"$dir/enabled_plugins"
  : >"$dir/rabbitmq-env.conf"
  printf '[].\n' >"$dir/advanced.config"
  cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$amqp_port
listeners.ssl.default = 127.0.0.1:$amqps_port
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
log.console = false
log.file.level = info
EOF
  cat >"$dir/node.env" <<EOF
export HOME=$dir/home
export RABBITMQ_NODENAME=kavlo$amqp_port@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
export RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config
export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
export RABBITMQ_MNESIA_BASE=$dir/mnesia
export RABBITMQ_LOG_BASE=$dir/log
export RABBITMQ_PID_FILE=$dir/rabbitmq.pid
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
export KAVLO_BROKER_AMQPS_PORT=$amqps_port
EOF
  cat >"$dir/broker.env" <<EOF
export KAVLO_TEST_AMQP_URL=amqp://guest:guest@localhost:$amqp_port/%2f
export KAVLO_TEST_AMQPS_URL='amqps://guest:guest@localhost:$amqps_port/%2f?cacertfile=$dir/tls/ca.pem'
export KAVLO_TEST_CA_FILE=$dir/tls/ca.pem
export KAVLO_TEST_CLIENT_CERT=$dir/tls/client.pem
export KAVLO_TEST_CLIENT_KEY=$dir/tls/client.key
export KAVLO_TEST_AMQP_PORT=$amqp_port
export KAVLO_TEST_AMQPS_PORT=$amqps_port
export KAVLO_TEST_BROKER_DIR=$dir
export KAVLO_TEST_BROKER_SCRIPT=$script
EOF
}

start_epmd() {
  if pid_alive "$(cat "$dir/epmd.pid" 2>/dev/null || true)"; then return 0; fi
  setsid epmd -port "$ERL_EPMD_PORT" -address 127.0.0.1 >"$dir/log/epmd.out" 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
}

# Starts the VM and waits for both listeners; returns 1 (after saying why)
# when it ends or does not open them in time.
start_node() {
  local pid
  pid=$(broker_pid)
  if pid_alive "$pid"; then die "the broker in $dir is already running (pid $pid)"; fi
  rm -f "$RABBITMQ_PID_FILE"
  start_epmd
  # The server's own wrapper turns SIGTERM into an orderly stop of the VM.
  # A VM that fails to start writes its crash dump into the broker's
  # directory, not into the caller's.
  ERL_CRASH_DUMP="$dir/log/erl_crash.dump" \
    setsid "$rabbit_bin/rabbitmq-server" >>"$dir/log/server.out" 2>&1 </dev/null &
  echo $! >"$dir/wrapper.pid"
  local deadline=$((SECONDS + start_timeout_s))
  until port_open "$RABBITMQ_NODE_PORT" && port_open "$KAVLO_BROKER_AMQPS_PORT"; do
    if ! pid_alive "$(cat "$dir/wrapper.pid")"; then
      tail -n 30 "$dir/log/server.out" >&2 || true
      echo "broker.sh: the broker ended during start-up (see $dir/log)" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      echo "broker.sh: the broker did not open its ports within ${start_timeout_s}s (see $dir/log)" >&2
      stop_node
      return 1
    fi
    sleep 0.2
  done
  # The pid file names the VM itself, the process that pause/resume signal.
  until [ -s "$RABBITMQ_PID_FILE" ]; do
    if ((SECONDS >= deadline)); then
      echo "broker.sh: the broker wrote no pid file within ${start_timeout_s}s" >&2
      stop_node
      return 1
    fi
    sleep 0.1
  done
}

stop_node() {
  local pid wrapper
  pid=$(broker_pid)
  wrapper=$(cat "$dir/wrapper.pid" 2>/dev/null || true)
  # A frozen VM cannot stop.
  if pid_alive "$pid"; then kill -CONT "$pid" 2>/dev/null || true; fi
  if pid_alive "$wrapper"; then
    kill -TERM "$wrapper" 2>/dev/null || true
  elif pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  local deadline=$((SECONDS + stop_timeout_s))
  while pid_alive "$pid" || pid_alive "$wrapper"; do
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      kill -KILL "$wrapper" 2>/dev/null || true
      sleep 0.5
      break
    fi
    sleep 0.1
  done
  rm -f "$RABBITMQ_PID_FILE" "$dir/wrapper.pid"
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

[ $# -ge 2 ] || usage
cmd=$1
dir=$(abs_dir "$2")
shift 2

case "$cmd" in
  start)
    [ "$(id -u)" -eq 0 ] || die "run as root"
    [ -x "$rabbit_bin/rabbitmq-server" ] || die "rabbitmq-server is not installed (run scripts/install-deps.sh)"
    command -v openssl >/dev/null || die "openssl is not installed"
    command -v python3 >/dev/null || die "python3 is not installed"
    command -v epmd >/dev/null || die "epmd (Erlang) is not installed"
    if [ -f "$dir/node.env" ]; then
      load_env
      start_node || die "cannot start the broker in $dir"
    else
      # A port chosen free may be taken by someone else before the broker
      # binds it: a fresh broker gets new ports and another try.
      for attempt in 1 2 3; do
        configure
        load_env
        start_node && break
        stop_epmd
        rm -rf "$dir/node.env" "$dir/broker.env" "$dir/mnesia"
        ((attempt < 3)) || die "cannot start the broker in $dir"
      done
    fi
    echo "broker: amqp port $RABBITMQ_NODE_PORT, amqps port $KAVLO_BROKER_AMQPS_PORT, dir $dir"
    ;;
  start-pool)
    count=${1:-}
    [[ $count =~ ^[1-9][0-9]*$ ]] || die "start-pool needs the number of brokers"
    ids=()
    for ((i = 0; i < count; i++)); do
      "$script" start "$dir/b$i" || die "cannot start broker b$i of the pool in $dir"
      ids+=("b$i")
    done
    {
      cat "$dir/b0/broker.env"
      for id in "${ids[@]}"; do
        sed "s/^export KAVLO_TEST_/export KAVLO_TEST_${id^^}_/" "$dir/$id/broker.env"
      done
      echo "export KAVLO_TEST_BROKERS=$dir"
    } >"$dir/broker.env"
    slots=$(printf '{"id": "%s", "slots": 1}, ' "${ids[@]}")
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"brokers": [%s]}]}\n' \
      "${slots%, }" >"$dir/brokers.json"
    ;;
  stop)
    if [ ! -f "$dir/node.env" ]; then
      for member in "$dir"/b[0-9]*; do
        [ ! -f "$member/node.env" ] || "$script" stop "$member"
      done
      exit 0
    fi
    load_env
    stop_node
    stop_epmd
    ;;
  restart)
    load_env
    stop_node
    start_node || die "cannot start the broker in $dir again"
    ;;
  pause)
    load_env
    pid=$(broker_pid)
    pid_alive "$pid" || die "the broker in $dir is not running"
    kill -STOP "$pid"
    ;;
  resume)
    load_env
    pid=$(broker_pid)
    pid_alive "$pid" || die "the broker in $dir is not running"
    kill -CONT "$pid"
    ;;
  ctl)
    load_env
    exec "$rabbit_bin/rabbitmqctl" "$@"
    ;;
  env)
    cat "$dir/broker.env"
    ;;
  *) usage ;;
esac
