# @summary kavlo's apt repository: its keyring, its source and, for a pinned
#   version, a pin; apt-get update runs before the package when any of them
#   changed.
#
# The keyring is a plain file, "/etc/apt/keyrings/kavlo.gpg" (a directory
# that apt itself ships on Debian 12), named by the source's signed-by, so
# that it vouches for this repository alone: puppetlabs-apt 9.0.1 has no
# keyring resource of its own, and its apt::key adds keys that apt trusts for
# every repository. The source is "/etc/apt/sources.list.d/kavlo.list":
#
#   deb [signed-by=/etc/apt/keyrings/kavlo.gpg] LOCATION RELEASE COMPONENT
#
# A pinned version (package_version '2.5.1-1') is also
# "/etc/apt/preferences.d/kavlo.pref" (Pin: version 2.5.1-1, Pin-Priority
# 1001): unattended-upgrades or an operator's apt-get upgrade then leave the
# box at that version between runs. The pin goes when the version is 'latest'
# or 'installed' again. A changed pin refreshes apt's lists too, so that a
# version published since the last update is found.
#
# How often apt's lists are refreshed otherwise is puppetlabs-apt's setting
# (`apt::update`'s frequency, 'reluctantly' by default: only when a source
# changed); a fleet on 'latest' wants 'daily' there.
#
# @api private
class kavlo::repo {
  assert_private()

  include apt

  $keyring = '/etc/apt/keyrings/kavlo.gpg'
  $pinned = !($kavlo::package_version in ['latest', 'installed'])

  file { $keyring:
    ensure    => file,
    owner     => 'root',
    group     => 'root',
    mode      => '0644',
    source    => $kavlo::repo_key_source,
    content   => $kavlo::repo_key_content,
    show_diff => false,
    notify    => Class['apt::update'],
  }

  apt::source { 'kavlo':
    comment  => 'kavlo, the point-of-sale peripherals daemon (managed by Puppet, class kavlo)',
    location => $kavlo::repo_location,
    release  => $kavlo::repo_release,
    repos    => $kavlo::repo_component,
    keyring  => $keyring,
    require  => File[$keyring],
  }

  $pin_ensure = $pinned ? {
    true  => 'present',
    false => 'absent',
  }
  $pin_version = $pinned ? {
    true  => $kavlo::package_version,
    false => undef,
  }
  apt::pin { 'kavlo':
    ensure      => $pin_ensure,
    explanation => 'kavlo: the version class kavlo installs',
    packages    => 'kavlo',
    version     => $pin_version,
    priority    => 1001,
  }
  # apt::pin does not refresh apt's lists by itself.
  Apt::Pin['kavlo'] ~> Class['apt::update']

  # The package is installed from fresh lists.
  Class['apt::update'] -> Class['kavlo::install']
}
