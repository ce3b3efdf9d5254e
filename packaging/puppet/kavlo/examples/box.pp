# A box set up by class kavlo, from facts given in the environment of
# `puppet apply` (FACTER_NAME=value): the box VM's walk applies it, and an
# installer can try the class with it.
#
#   kavlo_core_api_url   the back end's URL (required)
#   kavlo_repo_location  the apt repository (required): http://, https:// or
#                        file:// (a repository copied onto the box)
#   kavlo_repo_key       absolute path on the box of the repository's binary
#                        keyring (required; copied to /etc/apt/keyrings/kavlo.gpg)
#   kavlo_version        'installed' (default), 'latest' or a version such as
#                        '2.5.1-1' (older than the installed one: a downgrade)
#   kavlo_queue_type     'classic' (default) or 'quorum'
#   kavlo_catalogue      absolute path on the box of a catalogue to install
#                        (optional; without it the packaged one stays)
#   kavlo_usb_devices    devices beyond the packaged catalogue for the udev
#                        rules, comma-separated ('1a86:7584,04b8:0e28')
#   kavlo_check_interval_ms, kavlo_usb_poll_ms, kavlo_retry_delay_ms
#                        the daemon's intervals (a walk shortens them)
#
# As root on the box, with puppet-agent and puppet-module-puppetlabs-apt
# installed, this module in /root/puppet/kavlo and the public directory of
# a repository that scripts/apt-repo.sh made in /srv/kavlo-repo:
#
#   FACTER_kavlo_core_api_url=http://10.0.2.100:8000 \
#   FACTER_kavlo_repo_location=file:///srv/kavlo-repo \
#   FACTER_kavlo_repo_key=/srv/kavlo-repo/kavlo-archive-keyring.gpg \
#   puppet apply --detailed-exitcodes \
#     --modulepath /root/puppet:/usr/share/puppet/modules \
#     /root/puppet/kavlo/examples/box.pp
#
# Exit status 2 when it changed something, 0 when the box was already so
# (nothing restarted), 4 or 6 when something failed.

$required = {
  'kavlo_core_api_url'  => "the back end's URL",
  'kavlo_repo_location' => "the apt repository's URL",
  'kavlo_repo_key'      => "the path of the repository's binary keyring",
}
$required.each |$fact, $what| {
  if $facts[$fact] == undef or $facts[$fact] == '' {
    fail("box.pp: set FACTER_${fact} to ${what}")
  }
}

# An optional fact: undef when unset or empty.
function box::fact(String $name) >> Optional[String] {
  $facts[$name] ? {
    undef   => undef,
    ''      => undef,
    default => String($facts[$name]),
  }
}
$devices = box::fact('kavlo_usb_devices') ? {
  undef   => undef,
  default => box::fact('kavlo_usb_devices').split(/\s*,\s*/),
}
$intervals = ['kavlo_check_interval_ms', 'kavlo_usb_poll_ms', 'kavlo_retry_delay_ms'].map |$name| {
  $value = box::fact($name)
  $value ? { undef => undef, default => Integer($value) }
}

class { 'kavlo':
  core_api_url      => $facts['kavlo_core_api_url'],
  repo_location     => $facts['kavlo_repo_location'],
  repo_key_source   => $facts['kavlo_repo_key'],
  package_version   => pick(box::fact('kavlo_version'), 'installed'),
  queue_type        => pick(box::fact('kavlo_queue_type'), 'classic'),
  catalogue_source  => box::fact('kavlo_catalogue'),
  usb_devices       => $devices,
  check_interval_ms => $intervals[0],
  usb_poll_ms       => $intervals[1],
  retry_delay_ms    => $intervals[2],
}
