# @summary Installs kavlo on a box from its apt repository, writes its ".env"
#   and, when given, its catalogue, and keeps its service running.
#
# In order: the repository (kavlo::repo: the keyring, the apt source, a pin
# for a pinned version; apt-get update when any of them changed), the
# package (kavlo::install), the files (kavlo::config: "/var/lib/kavlo/.env",
# the catalogue, the udev rules of extra devices), the service
# (kavlo::service). A run that changes one of those files restarts the
# service; a run that changes nothing restarts nothing. An upgrade of the
# package restarts the service by itself (its maintainer scripts).
#
# @example A box on the fleet's repository
#   class { 'kavlo':
#     core_api_url     => 'https://core.example.com/api/v2',
#     repo_location    => 'https://apt.example.com/kavlo',
#     repo_key_source  => 'puppet:///modules/site/kavlo.gpg',
#     package_version  => '2.5.1-1',
#     queue_type       => 'quorum',
#   }
#
# @param core_api_url
#   The back end's REST API, KAVLO_CORE_API_URL: the one setting ".env" must
#   hold for the daemon to start. Give it as Sensitive when it carries
#   credentials: the content of ".env" is then redacted in logs and reports.
# @param queue_type
#   KAVLO_QUEUE_TYPE, the type of the queues the box declares: 'classic' or
#   'quorum'. Every box and the back end of one broker must agree.
# @param print_confirm
#   KAVLO_PRINT_CONFIRM, 'on' or 'off' (receipt printers asked to confirm
#   each job); undef leaves it out (the daemon's default, 'on').
# @param check_interval_ms
#   KAVLO_CHECK_INTERVAL_MS; undef: the daemon's default (15000).
# @param usb_poll_ms
#   KAVLO_USB_POLL_MS; undef: the daemon's default (5000).
# @param retry_delay_ms
#   KAVLO_RETRY_DELAY_MS; undef: the daemon's default (5000).
# @param stop_wait_ms
#   KAVLO_STOP_WAIT_MS; undef: the daemon's default (15000).
# @param status_addr
#   KAVLO_STATUS_ADDR, the status page's listen address (':8080',
#   '127.0.0.1:8080', '[::1]:8080'); undef: the daemon's default, ':8080'.
# @param puppet_host
#   KAVLO_PUPPET_HOST, probed by the status page on port 8140.
# @param rabbitmq_host
#   KAVLO_RABBITMQ_HOST, probed by the status page on port 5671.
# @param nets_host
#   KAVLO_NETS_HOST, probed by the status page on port 6001.
# @param catalogue_source
#   A catalogue to install as "/etc/kavlo/allowed_peripherals.yaml" (the
#   package's conffile), as a file resource's `source` ('puppet:///...', an
#   absolute path on the box, an http(s) URL). The daemon's working directory
#   then gets the link to it back if something else stood there.
# @param catalogue_content
#   The same, as the file's text. Neither: the catalogue is left as it is
#   (the packaged one, or what the installer made of it).
# @param usb_devices
#   Devices ('04b8:0e28') that the udev rules of
#   "/etc/udev/rules.d/61-kavlo-local.rules" give to the group kavlo, for a
#   catalogue that lists devices beyond the packaged one. undef: the devices
#   of `catalogue_content` when that is given, else the file is left as it
#   is; [] removes it.
# @param manage_repo
#   Whether to manage the apt repository (keyring, source, pin). false for a
#   box whose apt sources are set up otherwise: nothing under /etc/apt is
#   touched, and the package comes from whatever apt is given.
# @param repo_location
#   The repository's URL (http://, https:// or file://); needed with
#   `manage_repo`.
# @param repo_release
#   Its suite.
# @param repo_component
#   Its component.
# @param repo_key_source
#   The repository's binary OpenPGP keyring, placed as
#   "/etc/apt/keyrings/kavlo.gpg" and named by the source's signed-by, as a
#   file resource's `source`.
# @param repo_key_content
#   The same as Binary content (`binary_file('site/kavlo.gpg')`,
#   `Binary('<base64>')`). With `manage_repo`, exactly one of the two.
# @param package_version
#   'installed' (once, then left alone), 'latest' (upgraded whenever apt's
#   lists hold a newer one), or a Debian version such as '2.5.1-1', installed
#   exactly: downgraded to when the box has a newer one, and pinned in apt's
#   preferences (with `manage_repo`) so that nothing else upgrades it.
# @param service_ensure
#   'running' or 'stopped'.
# @param service_enable
#   Whether the service starts at boot.
class kavlo (
  Variant[String[1], Sensitive[String[1]]] $core_api_url,
  Kavlo::QueueType $queue_type                 = 'classic',
  Optional[Enum['on', 'off']] $print_confirm   = undef,
  Optional[Integer[1]] $check_interval_ms      = undef,
  Optional[Integer[1]] $usb_poll_ms            = undef,
  Optional[Integer[1]] $retry_delay_ms         = undef,
  Optional[Integer[1]] $stop_wait_ms           = undef,
  Optional[Kavlo::ListenAddress] $status_addr  = undef,
  Optional[Kavlo::Host] $puppet_host           = undef,
  Optional[Kavlo::Host] $rabbitmq_host         = undef,
  Optional[Kavlo::Host] $nets_host             = undef,
  Optional[String[1]] $catalogue_source        = undef,
  Optional[String] $catalogue_content          = undef,
  Optional[Array[Kavlo::Vidpid]] $usb_devices  = undef,
  Boolean $manage_repo                         = true,
  Optional[Kavlo::RepoUrl] $repo_location      = undef,
  Pattern[/\A[A-Za-z0-9._\/-]+\z/] $repo_release = 'bookworm',
  Pattern[/\A[A-Za-z0-9._-]+\z/] $repo_component = 'main',
  Optional[String[1]] $repo_key_source         = undef,
  Optional[Binary] $repo_key_content           = undef,
  String[1] $package_version                   = 'installed',
  Enum['running', 'stopped'] $service_ensure   = 'running',
  Boolean $service_enable                      = true,
) {
  # The checks whose type alone would not say what is wrong.
  unless $package_version =~ Kavlo::PackageVersion {
    fail(@("MSG"/L)
      kavlo: package_version '${package_version}' is neither 'latest', 'installed' nor a Debian \
      version such as '2.5.1-1' (a digit first, then only letters, digits and . + ~ -; an \
      epoch such as "1:" may stand before it; no spaces)
      |-MSG
    )
  }
  $url = $core_api_url ? {
    Sensitive => $core_api_url.unwrap,
    default   => $core_api_url,
  }
  unless $url =~ Kavlo::EnvUrl {
    $shown = $core_api_url ? {
      Sensitive => '(a Sensitive value)',
      default   => "'${url}'",
    }
    fail(@("MSG"/L)
      kavlo: core_api_url ${shown} is not an http:// or https:// URL that .env can hold as it \
      is (no white space, none of # " ' \ $)
      |-MSG
    )
  }
  if $catalogue_source and $catalogue_content != undef {
    fail('kavlo: give catalogue_source or catalogue_content, not both')
  }
  if $manage_repo {
    unless $repo_location {
      fail('kavlo: manage_repo needs repo_location, the URL of the apt repository (or manage_repo => false)')
    }
    if $repo_key_source and $repo_key_content {
      fail('kavlo: give repo_key_source or repo_key_content, not both')
    }
    unless $repo_key_source or $repo_key_content {
      fail(@(MSG/L)
        kavlo: manage_repo needs the repository's binary keyring, as repo_key_source or \
        repo_key_content (it is placed as /etc/apt/keyrings/kavlo.gpg)
        |-MSG
      )
    }
    contain kavlo::repo
    Class['kavlo::repo'] -> Class['kavlo::install']
  }

  contain kavlo::install
  contain kavlo::config
  contain kavlo::service

  Class['kavlo::install'] -> Class['kavlo::config'] ~> Class['kavlo::service']
}
