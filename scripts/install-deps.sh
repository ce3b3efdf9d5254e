#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building, testing and
# running kavlo needs, and the packages named as arguments (the armhf build
# and the packaging add theirs). Safe to run again: apt only fetches what is
# missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkgconf clang-format
  libfmt-dev libexpected-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  librabbitmq-dev
  libcpp-httplib-dev libkainjow-mustache-dev libyaml-cpp-dev
  libusb-1.0-0-dev libudev-dev usbutils umockdev libumockdev-dev
  chromium
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  rabbitmq-server openssl python3 python3-pika amqp-tools procps iproute2
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # The broker package's own service is not wanted: tests start a private one.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
