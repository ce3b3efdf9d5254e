# @summary kavlo's package, at the version class kavlo names.
#
# apt-get runs without a question: dpkg keeps a conffile the operator has
# changed (the catalogue "/etc/kavlo/allowed_peripherals.yaml") and takes
# the package's one where they have not (--force-confdef, --force-confold),
# instead of stopping at a prompt it cannot ask.
#
# A pinned version is installed as `apt-get install kavlo=VERSION`, which
# takes that version whatever the pins say; when the box has a newer one,
# apt-get refuses the downgrade without --allow-downgrades, which it is then
# given explicitly rather than through the --force-yes that Puppet's apt
# provider adds, which apt has deprecated. No other version gets the option.
#
# @api private
class kavlo::install {
  assert_private()

  $pinned = !($kavlo::package_version in ['latest', 'installed'])
  $downgrade = $pinned ? {
    true  => ['--allow-downgrades'],
    false => [],
  }

  package { 'kavlo':
    ensure          => $kavlo::package_version,
    configfiles     => 'keep',
    install_options => [
      '-o', 'Dpkg::Options::=--force-confdef',
      '-o', 'Dpkg::Options::=--force-confold',
    ] + $downgrade,
  }
}
