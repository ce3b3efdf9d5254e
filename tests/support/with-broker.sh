#!/usr/bin/env bash
# Runs a test command (a script that reads KAVLO_TEST_AMQP_URL and its
# siblings) against the private broker that is its own while it runs, as
# tests/support/broker.h tells for the C++ tests:
#
#   - under CTest with the brokers' resource file (scripts/test.sh), the
#     broker CTest allotted it: KAVLO_TEST_<ID>_* become KAVLO_TEST_*;
#   - otherwise the one broker of KAVLO_TEST_*, held for the command's whole
#     run by a lock in the broker's directory, so that tests run by a CTest
#     without that file still meet on it one at a time.
#
#   tests/support/with-broker.sh COMMAND [ARGS...]
set -euo pipefail

# How long a test waits for the broker's lock before it fails.
lock_timeout_s=900

allotted=${CTEST_RESOURCE_GROUP_0_BROKERS:-}
if [ -n "$allotted" ]; then
  id=${allotted#id:}
  id=${id%%,*}
  prefix=KAVLO_TEST_${id^^}_
  url_name=${prefix}AMQP_URL
  if [ -z "${!url_name:-}" ]; then
    echo "with-broker.sh: CTest allotted broker $id, but $url_name is not set:" \
      "start the brokers with scripts/broker.sh start-pool DIR N and source DIR/broker.env" >&2
    exit 1
  fi
  for name in $(compgen -v "$prefix"); do
    export "KAVLO_TEST_${name#"$prefix"}=${!name}"
  done
  exec "$@"
fi

# No broker: the command itself says what is missing.
[ -n "${KAVLO_TEST_BROKER_DIR:-}" ] || exec "$@"
exec flock --timeout "$lock_timeout_s" "$KAVLO_TEST_BROKER_DIR/tests.lock" "$@"
