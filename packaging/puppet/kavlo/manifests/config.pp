# @summary kavlo's files on the box: ".env", the catalogue when one is
#   given, and the udev rules of devices beyond the packaged catalogue.
#
# Each is written whole, to a new file renamed over the old one (Puppet's
# way), and only when its content differs; class kavlo restarts the service
# when one of them changed.
#
# - "/var/lib/kavlo/.env", root:kavlo 0640 (the daemon reads it through its
#   group; others cannot): the settings of class kavlo, one NAME=value a
#   line. Its diff is never shown (a report would carry the back end's URL,
#   which may hold credentials); with a Sensitive URL its content is
#   redacted in logs and reports too.
# - "/etc/kavlo/allowed_peripherals.yaml", root:root 0644, the package's
#   conffile, from catalogue_source or catalogue_content (dpkg keeps it at
#   upgrades), checked before it replaces the one there
#   (kavlo::catalogue_check); and "/var/lib/kavlo/allowed_peripherals.yaml",
#   the link to it that the daemon reads.
# - "/etc/udev/rules.d/61-kavlo-local.rules", when usb_devices is given or
#   derived from catalogue_content, then udev's rules reloaded and applied to
#   the USB devices plugged in (where udev runs).
#
# @api private
class kavlo::config {
  assert_private()

  $workdir = '/var/lib/kavlo'
  $sensitive = $kavlo::core_api_url =~ Sensitive
  $url = $sensitive ? {
    true  => $kavlo::core_api_url.unwrap,
    false => $kavlo::core_api_url,
  }

  # The optional settings, in the order docs/operating.md lists them; an
  # undef one is left out (the daemon's default).
  $optional = {
    'KAVLO_CHECK_INTERVAL_MS' => $kavlo::check_interval_ms,
    'KAVLO_USB_POLL_MS'       => $kavlo::usb_poll_ms,
    'KAVLO_RETRY_DELAY_MS'    => $kavlo::retry_delay_ms,
    'KAVLO_STOP_WAIT_MS'      => $kavlo::stop_wait_ms,
    'KAVLO_PRINT_CONFIRM'     => $kavlo::print_confirm,
    'KAVLO_STATUS_ADDR'       => $kavlo::status_addr,
    'KAVLO_PUPPET_HOST'       => $kavlo::puppet_host,
    'KAVLO_RABBITMQ_HOST'     => $kavlo::rabbitmq_host,
    'KAVLO_NETS_HOST'         => $kavlo::nets_host,
  }.filter |$name, $value| { $value != undef }

  $env = epp('kavlo/env.epp', {
      'core_api_url' => $url,
      'queue_type'   => $kavlo::queue_type,
      'optional'     => $optional,
  })

  $env_content = $sensitive ? {
    true  => Sensitive($env),
    false => $env,
  }
  file { "${workdir}/.env":
    ensure    => file,
    owner     => 'root',
    group     => 'kavlo',
    mode      => '0640',
    content   => $env_content,
    show_diff => false,
  }

  if $kavlo::catalogue_source or $kavlo::catalogue_content != undef {
    file { '/etc/kavlo/allowed_peripherals.yaml':
      ensure       => file,
      owner        => 'root',
      group        => 'root',
      mode         => '0644',
      source       => $kavlo::catalogue_source,
      content      => $kavlo::catalogue_content,
      validate_cmd => kavlo::catalogue_check(),
    }
    # The daemon reads the catalogue in its working directory: the link the
    # package made, back in place of a file put there by hand.
    file { "${workdir}/allowed_peripherals.yaml":
      ensure => link,
      target => '/etc/kavlo/allowed_peripherals.yaml',
    }
  }

  # The devices the udev rules name: the parameter, else the vidpids of the
  # catalogue text's rows, one a line (as the package reads its own
  # catalogue's; a row in a comment does not count).
  if $kavlo::usb_devices != undef {
    $devices = $kavlo::usb_devices
  } elsif $kavlo::catalogue_content != undef {
    $devices = $kavlo::catalogue_content.split(/\n/).map |$line| {
      $line.match(/\A[^#]*\bvidpid:\s*["']?([0-9a-f]{4}:[0-9a-f]{4})\b/)
    }.filter |$m| { $m != undef }.map |$m| { $m[1] }
  } else {
    $devices = undef
  }

  if $devices != undef {
    $rules = '/etc/udev/rules.d/61-kavlo-local.rules'
    $rules_ensure = $devices ? {
      []      => 'absent',
      default => 'file',
    }
    file { $rules:
      ensure  => $rules_ensure,
      owner   => 'root',
      group   => 'root',
      mode    => '0644',
      content => epp('kavlo/udev.epp', { 'devices' => unique(sort($devices)) }),
    }
    # As the package's own postinst: only where udev runs.
    exec { 'kavlo: udev rules applied to the USB devices':
      command     => @(CMD/L),
        test ! -d /run/udev || { udevadm control --reload && \
        udevadm trigger --settle --action=change --subsystem-match=usb; }
        |-CMD
      path        => ['/usr/bin', '/bin', '/usr/sbin', '/sbin'],
      provider    => 'shell',
      refreshonly => true,
      timeout     => 60,
      subscribe   => File[$rules],
    }
  }
}
