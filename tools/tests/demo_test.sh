#!/usr/bin/env bash
# The demo's walk-through as a test: scripts/demo.sh --check with the daemon
# and emulated_devices of the build directory given, against the private
# broker of the test run (scripts/test.sh starts it; see tests/support/broker.h).
#   demo_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
case "${KAVLO_TEST_AMQP_URL:-}" in
  amqp://*) ;;
  *)
    echo "demo_test.sh: KAVLO_TEST_AMQP_URL is not set: start the private broker" \
      "(scripts/broker.sh start DIR && source DIR/broker.env)" >&2
    exit 1
    ;;
esac
exec "$root/scripts/demo.sh" --check --build-dir "${1:?usage: demo_test.sh BUILD_DIR}" \
  --broker-url "$KAVLO_TEST_AMQP_URL"
