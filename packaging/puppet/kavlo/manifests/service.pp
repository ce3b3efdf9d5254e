# @summary kavlo's service, as class kavlo wants it (running and enabled by
#   default), restarted when kavlo::config changed a file.
#
# The unit starts the daemon only once "/var/lib/kavlo/.env" exists
# (ConditionPathExists), which kavlo::config writes before this class runs.
# A restart lets the requests being carried out finish (SIGINT, at most
# KAVLO_STOP_WAIT_MS); a stopped service is not started by a refresh.
#
# @api private
class kavlo::service {
  assert_private()

  service { 'kavlo':
    ensure => $kavlo::service_ensure,
    enable => $kavlo::service_enable,
  }
}
