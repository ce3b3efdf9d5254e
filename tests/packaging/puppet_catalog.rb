# Compiles a Puppet manifest into its catalogue with Puppet's own compiler,
# offline (no server, no facts gathered, nothing applied), and prints what a
# test needs to know of it as JSON:
#
#   resources   "Type[title]" => its parameters, for every resource that is
#               not a class, a stage or a defined type's instance; a Sensitive
#               value is shown unwrapped and its name listed under
#               "sensitive", Binary content as {"binary": BASE64}
#   before      "Type[title]" => the resources that Puppet applies after it
#               (paths in the relationship graph Puppet builds for the run,
#               classes' containment and chains included)
#   refreshes   "Type[title]" => the resources its change sends a refresh to
#               (the same graph's paths along the edges that carry events,
#               as Puppet's event manager follows them)
#
# Usage: ruby puppet_catalog.rb MODULEPATH FACTS.json MANIFEST.pp
# A manifest that does not compile: its error on standard error, exit 1.
require 'puppet'
require 'json'
require 'base64'
require 'tmpdir'
require 'set'

modulepath, facts_file, manifest = ARGV
abort('usage: puppet_catalog.rb MODULEPATH FACTS.json MANIFEST.pp') unless manifest

Dir.mktmpdir('kavlo-catalog') do |dir|
  # Puppet's own directories in the temporary one: nothing of this machine's
  # Puppet state is read or written.
  Puppet.initialize_settings(%w[vardir confdir codedir logdir rundir publicdir].flat_map { |s| ["--#{s}", dir] })
  env = Puppet::Node::Environment.create(:kavlo_test, modulepath.split(':').map { |p| File.expand_path(p) })
  Puppet.override(environments: Puppet::Environments::Static.new(env), current_environment: env) do
    Puppet[:code] = File.read(manifest)
    facts = Puppet::Node::Facts.new('box', JSON.parse(File.read(facts_file)))
    node = Puppet::Node.new('box', facts: facts, environment: env)
    begin
      catalog = Puppet::Parser::Compiler.compile(node)
    rescue Puppet::Error => e
      warn(e.message)
      exit 1
    end

    plain = lambda do |value|
      case value
      when Puppet::Pops::Types::PSensitiveType::Sensitive then plain.call(value.unwrap)
      when Puppet::Pops::Types::PBinaryType::Binary then { 'binary' => Base64.strict_encode64(value.binary_buffer) }
      when Array then value.map { |v| plain.call(v) }
      when Hash then value.to_h { |k, v| [k.to_s, plain.call(v)] }
      when Symbol, Puppet::Resource then value.to_s
      else value
      end
    end
    skipped = ->(ref) { ref.start_with?('Class[', 'Stage[') }

    resources = {}
    catalog.resources.each do |r|
      next if skipped.call(r.ref) || !r.resource_type.is_a?(Class)
      params = r.to_hash.to_h { |k, v| [k.to_s, plain.call(v)] }
      params['sensitive'] = r.sensitive_parameters.map(&:to_s).sort
      resources[r.ref] = params
    end

    # The graph of the run: vertices are resources and the whits that stand
    # for the start and the end of each class (named alike, so they are told
    # apart by object, not by name).
    ral = catalog.to_ral
    ral.finalize
    graph = ral.relationship_graph
    passes_events = ->(edge) { edge.callback && ![nil, :NONE].include?(edge.event) }
    reach = lambda do |from, only_events|
      seen = Set.new([from.object_id])
      todo = [from]
      found = []
      until todo.empty?
        graph.adjacent(todo.pop, direction: :out, type: :edges).each do |edge|
          next if only_events && !passes_events.call(edge)
          next if seen.include?(edge.target.object_id)
          seen << edge.target.object_id
          todo << edge.target
          found << edge.target.ref unless edge.target.is_a?(Puppet::Type.type(:whit)) || skipped.call(edge.target.ref)
        end
      end
      found.uniq.sort
    end
    before = {}
    refreshes = {}
    graph.vertices.each do |v|
      next if v.is_a?(Puppet::Type.type(:whit)) || skipped.call(v.ref)
      before[v.ref] = reach.call(v, false)
      refreshes[v.ref] = reach.call(v, true)
    end

    puts JSON.pretty_generate('resources' => resources, 'before' => before, 'refreshes' => refreshes)
  end
end
