# @summary The command that checks a catalogue before it replaces the box's
#   own: the `validate_cmd` of kavlo's catalogue file, `%` standing for the
#   new file.
#
# The new file must be YAML whose top level is a mapping (of the lists
# cashdrawers, receiptPrinters, barcodePrinters, regularPrinters) or empty.
# A file that fails is not installed: the box keeps the catalogue it has and
# the daemon is not restarted, instead of restarting every 30 s on a
# catalogue it cannot load. The daemon's finer rules (the `supported` words)
# are its own, and a row it refuses still ends it at start with the line and
# the key of the bad value in its log.
#
# It runs Puppet's own Ruby (Debian's puppet-agent depends on ruby).
#
# @return [String] a shell command line for `validate_cmd`
function kavlo::catalogue_check() >> String {
  # Single quotes wrap the program for the shell: it holds none, nor a "%".
  $program = @(RUBY)
    require "yaml"
    begin
      doc = YAML.parse(File.read(ARGV[0]))
    rescue Psych::SyntaxError => e
      abort("kavlo: the catalogue is not YAML: " + e.message)
    rescue SystemCallError => e
      abort("kavlo: the catalogue cannot be read: " + e.message)
    end
    root = doc ? doc.root : nil
    unless root.nil? || root.is_a?(Psych::Nodes::Mapping)
      abort("kavlo: the catalogue is not a mapping of its lists (cashdrawers, receiptPrinters, barcodePrinters, regularPrinters)")
    end
    | RUBY
  "/usr/bin/ruby -e '${program}' %"
}
