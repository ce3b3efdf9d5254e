#!/usr/bin/python3
"""The Puppet class kavlo (packaging/puppet/kavlo) on this machine, which is
not a box and is not changed by it:

1. every manifest of the module parses (`puppet parser validate`) and
   passes puppet-lint;
2. a table of parameter sets, each compiled by Puppet's own compiler
   (tests/packaging/puppet_catalog.rb, with this machine's facts) into the
   catalogue it must give: exactly the expected resources, their parameters
   and contents, the order of the run and what a change restarts;
3. bad parameters, which must fail the compile with a message that says
   what is wrong;
4. catalogues through `puppet apply --noop`, that is Puppet's real
   providers looking at this machine, among them the example manifest with
   its facts in FACTER_ variables, as the box VM applies it: each would
   change what it should, nothing fails, and /etc/apt is the same
   afterwards;
5. the catalogue check (kavlo::catalogue_check, the catalogue file's
   validate_cmd) applied for real to files in a temporary directory: what
   the daemon can load is installed, what it cannot is refused with the
   reason.

The class applied for real, twice, is the box VM's walk
(packaging/puppet/kavlo/examples/box.pp).

Usage: tests/packaging/puppet_class_test.py   (as root; installs Puppet)
"""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULE = os.path.join(ROOT, "packaging", "puppet", "kavlo")
MODULEPATH = os.path.join(ROOT, "packaging", "puppet") + ":/usr/share/puppet/modules"
CATALOG_RB = os.path.join(ROOT, "tests", "packaging", "puppet_catalog.rb")
PUPPET_TIMEOUT_S = 300  # one compile or apply; they take seconds

results = {"passed": 0, "failed": 0}


def report(ok, name, detail=""):
    results["passed" if ok else "failed"] += 1
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "\n      " + detail.replace("\n", "\n      ")))


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=PUPPET_TIMEOUT_S, **kw)


def puppet_noise(line):
    # On sandboxed machines facter cannot read /proc/1/environ; it says so
    # and goes on (a box has no such restriction).
    return "/proc/1/environ" in line


def puppet_dirs(work):
    # Puppet's own state in the temporary directory, not this machine's.
    d = os.path.join(work, "puppet")
    return [a for s in ("vardir", "confdir", "codedir", "logdir", "rundir", "publicdir") for a in (f"--{s}", d)]


# ---------------------------------------------------------------- catalogues

class Catalogue:
    def __init__(self, data):
        self.data = data

    def refs(self):
        return set(self.data["resources"])

    def res(self, ref):
        if ref not in self.data["resources"]:
            raise KeyError(f"{ref} is not in the catalogue")
        return self.data["resources"][ref]

    def has(self, ref):
        return ref in self.data["resources"]

    def lines(self, ref):
        return self.res(ref)["content"].splitlines()

    def before(self, a, b):
        return b in self.data["before"][a]

    def refreshes(self, a, b):
        return b in self.data["refreshes"][a]


# The resources that `include apt` (puppetlabs-apt 9.0.1) adds by itself.
APT = {
    "Exec[apt_update]", "File[sources.list]", "File[sources.list.d]", "File[preferences]",
    "File[preferences.d]", "File[apt.conf.d]", "File[/etc/apt/auth.conf]",
    "File[/etc/apt/apt.conf.d/15update-stamp]", "Package[gnupg]",
}
KEYRING = "File[/etc/apt/keyrings/kavlo.gpg]"
LIST = "File[/etc/apt/sources.list.d/kavlo.list]"
PIN = "File[/etc/apt/preferences.d/kavlo.pref]"
PKG = "Package[kavlo]"
ENV = "File[/var/lib/kavlo/.env]"
CAT = "File[/etc/kavlo/allowed_peripherals.yaml]"
LINK = "File[/var/lib/kavlo/allowed_peripherals.yaml]"
RULES = "File[/etc/udev/rules.d/61-kavlo-local.rules]"
UDEVADM = "Exec[kavlo: udev rules applied to the USB devices]"
SVC = "Service[kavlo]"
ENV_HEAD = [
    "# kavlo's deployment settings (/usr/share/doc/kavlo/operating.md,",
    '# "Settings"), written by Puppet (class kavlo): a change made here by hand',
    "# goes at its next run, and a change of this file restarts the daemon.",
]

# Checks every catalogue of the class must pass (Python expressions on the
# catalogue c).
EVERY = [
    'c.res(ENV)["owner"] == "root" and c.res(ENV)["group"] == "kavlo" and c.res(ENV)["mode"] == "0640"',
    'c.res(ENV)["show_diff"] is False',
    'c.res(PKG)["configfiles"] == "keep"',
    'c.res(PKG)["install_options"][:4] == ["-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"]',
    "c.before(PKG, ENV) and c.before(ENV, SVC) and c.before(PKG, SVC)",
    "c.refreshes(ENV, SVC)",
    # An upgrade restarts the service through the package's own scripts.
    "not c.refreshes(PKG, SVC)",
]
# ... and every one that manages the repository.
REPO = EVERY + [
    'c.res(KEYRING)["mode"] == "0644" and c.res(KEYRING)["owner"] == "root"',
    'c.lines(LIST)[-1] == "deb [signed-by=/etc/apt/keyrings/kavlo.gpg] https://apt.example.com/kavlo bookworm main"',
    "c.before(KEYRING, LIST) and c.before(LIST, PKG) and c.before(PIN, PKG)",
    'c.refreshes(KEYRING, "Exec[apt_update]") and c.refreshes(LIST, "Exec[apt_update]")',
    # A changed pin refreshes the lists: a newly published version is found.
    'c.refreshes(PIN, "Exec[apt_update]")',
    'c.before("Exec[apt_update]", PKG)',
    "not c.refreshes(LIST, SVC) and not c.refreshes(KEYRING, SVC)",
]

BASE = """
  core_api_url    => 'https://core.example.com/api/v2',
  repo_location   => 'https://apt.example.com/kavlo',
  repo_key_source => '@WORK@/kavlo.gpg',
"""
CATALOGUE_TEXT = (
    'version: "1"\n'
    "cashdrawers:\n"
    '  - {vidpid: "1a86:7584", name: Till, supported: yes}\n'
    "receiptPrinters:\n"
    '  - {vidpid: "04b8:0e28", name: Back printer, supported: yes}\n'
    '#  - {vidpid: "0519:0003", name: Star TSP100, supported: no}\n'
)

# name, manifest, checks
CASES = [
    (
        "latest version, repository managed, packaged catalogue kept",
        "class { 'kavlo':" + BASE + "  package_version => 'latest',\n}\n",
        REPO + [
            "c.refs() == APT | {KEYRING, LIST, PIN, PKG, ENV, SVC}",
            'c.res(PKG)["ensure"] == "latest"',
            '"--allow-downgrades" not in c.res(PKG)["install_options"]',
            'c.res(PIN)["ensure"] == "absent"',
            'c.res(KEYRING)["source"] == WORK + "/kavlo.gpg" and "content" not in c.res(KEYRING)',
            'c.lines(ENV) == ENV_HEAD + ["KAVLO_CORE_API_URL=https://core.example.com/api/v2", "KAVLO_QUEUE_TYPE=classic"]',
            'c.res(ENV)["sensitive"] == []',
            'c.res(SVC)["ensure"] == "running" and c.res(SVC)["enable"] is True',
        ],
    ),
    (
        "pinned version, catalogue as content, every setting",
        "class { 'kavlo':" + BASE + """
  package_version   => '2.5.1-1',
  queue_type        => 'quorum',
  print_confirm     => 'off',
  check_interval_ms => 3000,
  usb_poll_ms       => 1000,
  retry_delay_ms    => 1000,
  stop_wait_ms      => 20000,
  status_addr       => '127.0.0.1:8080',
  puppet_host       => 'puppet.example.com',
  rabbitmq_host     => 'rabbit.example.com',
  nets_host         => '192.0.2.7',
  catalogue_content => "@CATALOGUE@",
}
""",
        REPO + [
            "c.refs() == APT | {KEYRING, LIST, PIN, PKG, ENV, CAT, LINK, RULES, UDEVADM, SVC}",
            'c.res(PKG)["ensure"] == "2.5.1-1"',
            'c.res(PKG)["install_options"][4:] == ["--allow-downgrades"]',
            'c.res(PIN)["ensure"] == "present"',
            'c.lines(PIN)[-3:] == ["Package: kavlo", "Pin: version 2.5.1-1", "Pin-Priority: 1001"]',
            """c.lines(ENV) == ENV_HEAD + [
                "KAVLO_CORE_API_URL=https://core.example.com/api/v2", "KAVLO_QUEUE_TYPE=quorum",
                "KAVLO_CHECK_INTERVAL_MS=3000", "KAVLO_USB_POLL_MS=1000", "KAVLO_RETRY_DELAY_MS=1000",
                "KAVLO_STOP_WAIT_MS=20000", "KAVLO_PRINT_CONFIRM=off", "KAVLO_STATUS_ADDR=127.0.0.1:8080",
                "KAVLO_PUPPET_HOST=puppet.example.com", "KAVLO_RABBITMQ_HOST=rabbit.example.com",
                "KAVLO_NETS_HOST=192.0.2.7"]""",
            'c.res(CAT)["content"] == CATALOGUE_TEXT',
            'c.res(CAT)["mode"] == "0644" and c.res(CAT)["owner"] == "root" and c.res(CAT)["group"] == "root"',
            'c.res(CAT)["validate_cmd"].startswith("/usr/bin/ruby -e ") and c.res(CAT)["validate_cmd"].endswith(" %")',
            'c.res(LINK)["ensure"] == "link" and c.res(LINK)["target"] == "/etc/kavlo/allowed_peripherals.yaml"',
            # The rows' devices, the one in a comment left out.
            """[l for l in c.lines(RULES) if l.startswith("ATTR")] == [
                'ATTR{idVendor}=="04b8", ATTR{idProduct}=="0e28", GROUP="kavlo", MODE="0660"',
                'ATTR{idVendor}=="1a86", ATTR{idProduct}=="7584", GROUP="kavlo", MODE="0660"']""",
            'c.res(UDEVADM)["refreshonly"] is True and c.res(UDEVADM)["timeout"] == 60',
            "c.refreshes(RULES, UDEVADM) and c.before(UDEVADM, SVC)",
            "c.refreshes(CAT, SVC) and c.refreshes(LINK, SVC) and c.refreshes(RULES, SVC)",
            "c.before(CAT, LINK) and c.before(PKG, CAT)",
        ],
    ),
    (
        "installed version, catalogue from a source, devices given twice",
        "class { 'kavlo':" + BASE + """
  catalogue_source => 'puppet:///modules/site/allowed_peripherals.yaml',
  usb_devices      => ['0dd4:0186', '0dd4:0186', '0416:5011'],
}
""",
        REPO + [
            "c.refs() == APT | {KEYRING, LIST, PIN, PKG, ENV, CAT, LINK, RULES, UDEVADM, SVC}",
            'c.res(PKG)["ensure"] == "installed"',
            'len(c.res(PKG)["install_options"]) == 4',
            'c.res(PIN)["ensure"] == "absent"',
            'c.res(CAT)["source"] == "puppet:///modules/site/allowed_peripherals.yaml" and "content" not in c.res(CAT)',
            """[l for l in c.lines(RULES) if l.startswith("ATTR")] == [
                'ATTR{idVendor}=="0416", ATTR{idProduct}=="5011", GROUP="kavlo", MODE="0660"',
                'ATTR{idVendor}=="0dd4", ATTR{idProduct}=="0186", GROUP="kavlo", MODE="0660"']""",
            "c.refreshes(CAT, SVC)",
        ],
    ),
    (
        "repository not managed: nothing under /etc/apt",
        """class { 'kavlo':
  core_api_url    => 'http://core.example.com:8000',
  manage_repo     => false,
  package_version => '2.5.0-1',
}
""",
        EVERY + [
            "c.refs() == {PKG, ENV, SVC}",
            'c.res(PKG)["ensure"] == "2.5.0-1" and c.res(PKG)["install_options"][4:] == ["--allow-downgrades"]',
            'c.lines(ENV)[3] == "KAVLO_CORE_API_URL=http://core.example.com:8000"',
        ],
    ),
    (
        "Sensitive URL, keyring as content, service stopped, local udev rules removed",
        """class { 'kavlo':
  core_api_url     => Sensitive('https://box:s3cret@core.example.com/api/v2'),
  repo_location    => 'https://apt.example.com/kavlo',
  repo_key_content => Binary('@KEYRING_B64@'),
  usb_devices      => [],
  service_ensure   => 'stopped',
  service_enable   => false,
}
""",
        REPO + [
            "c.refs() == APT | {KEYRING, LIST, PIN, PKG, ENV, RULES, UDEVADM, SVC}",
            'c.res(ENV)["sensitive"] == ["content"]',
            'c.lines(ENV)[3] == "KAVLO_CORE_API_URL=https://box:s3cret@core.example.com/api/v2"',
            'c.res(KEYRING)["content"] == {"binary": KEYRING_B64} and "source" not in c.res(KEYRING)',
            'c.res(RULES)["ensure"] == "absent"',
            'c.res(SVC)["ensure"] == "stopped" and c.res(SVC)["enable"] is False',
        ],
    ),
    (
        "the example manifest, from the box VM's facts",
        "@example",
        EVERY + [
            "c.refs() == APT | {KEYRING, LIST, PIN, PKG, ENV, RULES, UDEVADM, SVC}",
            'c.res(KEYRING)["source"] == "/srv/kavlo-repo/kavlo-archive-keyring.gpg"',
            'c.lines(LIST)[-1] == "deb [signed-by=/etc/apt/keyrings/kavlo.gpg] file:///srv/kavlo-repo bookworm main"',
            'c.res(PKG)["ensure"] == "2.5.0-1" and c.res(PIN)["ensure"] == "present"',
            """c.lines(ENV)[3:] == ["KAVLO_CORE_API_URL=http://10.0.2.100:8000", "KAVLO_QUEUE_TYPE=classic",
                "KAVLO_CHECK_INTERVAL_MS=3000", "KAVLO_USB_POLL_MS=1000", "KAVLO_RETRY_DELAY_MS=1000"]""",
            """[l for l in c.lines(RULES) if l.startswith("ATTR")] == [
                'ATTR{idVendor}=="1a86", ATTR{idProduct}=="7584", GROUP="kavlo", MODE="0660"']""",
        ],
    ),
]

EXAMPLE_FACTS = {
    "kavlo_core_api_url": "http://10.0.2.100:8000",
    "kavlo_repo_location": "file:///srv/kavlo-repo",
    "kavlo_repo_key": "/srv/kavlo-repo/kavlo-archive-keyring.gpg",
    "kavlo_version": "2.5.0-1",
    "kavlo_usb_devices": "1a86:7584",
    "kavlo_check_interval_ms": "3000",
    "kavlo_usb_poll_ms": "1000",
    "kavlo_retry_delay_ms": "1000",
    "kavlo_catalogue": "",
}

# name, manifest, the message the compile must fail with (a regular
# expression), text it must not show
BAD = [
    ("queue type 'fast'", "class { 'kavlo':" + BASE + "  queue_type => 'fast',\n}\n",
     r"parameter 'queue_type' expects a match for Kavlo::QueueType = Enum\['classic', 'quorum'\], got 'fast'", None),
    ("a version with a space", "class { 'kavlo':" + BASE + "  package_version => '2.5 .1',\n}\n",
     r"kavlo: package_version '2\.5 \.1' is neither 'latest', 'installed' nor a Debian version such as '2\.5\.1-1'", None),
    ("version 'newest'", "class { 'kavlo':" + BASE + "  package_version => 'newest',\n}\n",
     r"kavlo: package_version 'newest' is neither", None),
    ("no back end URL", "class { 'kavlo':\n  manage_repo => false,\n}\n",
     r"expects a value for parameter 'core_api_url'", None),
    ("a URL with a comment sign", "class { 'kavlo':\n  core_api_url => 'https://core.example.com/#v2',\n  manage_repo => false,\n}\n",
     r"kavlo: core_api_url 'https://core\.example\.com/#v2' is not an http:// or https:// URL that \.env can hold", None),
    ("a Sensitive URL with a space, not shown", "class { 'kavlo':\n  core_api_url => Sensitive('https://box:s3cret@core example'),\n  manage_repo => false,\n}\n",
     r"kavlo: core_api_url \(a Sensitive value\) is not an http:// or https:// URL", "s3cret"),
    ("both catalogues", "class { 'kavlo':" + BASE + "  catalogue_source => '/tmp/a.yaml',\n  catalogue_content => '',\n}\n",
     r"kavlo: give catalogue_source or catalogue_content, not both", None),
    ("repository without its URL", "class { 'kavlo':\n  core_api_url => 'https://core.example.com',\n  repo_key_source => '/tmp/k.gpg',\n}\n",
     r"kavlo: manage_repo needs repo_location", None),
    ("repository without its key", "class { 'kavlo':\n  core_api_url => 'https://core.example.com',\n  repo_location => 'https://apt.example.com/kavlo',\n}\n",
     r"kavlo: manage_repo needs the repository's binary keyring, as repo_key_source or repo_key_content", None),
    ("both keys", "class { 'kavlo':" + BASE + "  repo_key_content => Binary('AAAA'),\n}\n",
     r"kavlo: give repo_key_source or repo_key_content, not both", None),
    ("a device in capitals", "class { 'kavlo':" + BASE + "  usb_devices => ['04B8:0E28'],\n}\n",
     r"parameter 'usb_devices' index 0 expects a match for Kavlo::Vidpid", None),
    ("the example without its facts", "@example-nofacts",
     r"box\.pp: set FACTER_kavlo_core_api_url to the back end's URL", None),
]


def fill(manifest, work):
    """The manifest with its place-holders filled in."""
    catalogue = CATALOGUE_TEXT.replace('"', '\\"').replace("\n", "\\n")
    return manifest.replace("@WORK@", work).replace("@CATALOGUE@", catalogue).replace("@KEYRING_B64@", KEYRING_B64)


def compile_catalogue(work, manifest, extra_facts=None):
    """(catalogue, None) or (None, error text)."""
    facts = dict(FACTS)
    facts.update(extra_facts or {})
    facts_path = os.path.join(work, "facts.json")
    with open(facts_path, "w") as f:
        json.dump(facts, f)
    if manifest.startswith("@example"):
        path = os.path.join(MODULE, "examples", "box.pp")
    else:
        path = os.path.join(work, "case.pp")
        with open(path, "w") as f:
            f.write(manifest)
    p = run(["ruby", CATALOG_RB, MODULEPATH, facts_path, path])
    if p.returncode != 0:
        return None, "\n".join(l for l in p.stderr.splitlines() if not puppet_noise(l))
    return Catalogue(json.loads(p.stdout)), None


def check_cases(work):
    for name, manifest, checks in CASES:
        manifest = fill(manifest, work)
        c, error = compile_catalogue(work, manifest, EXAMPLE_FACTS if manifest == "@example" else None)
        if c is None:
            report(False, f"compiles: {name}", error)
            continue
        failed = []
        for check in checks:
            try:
                if not eval(check, dict(globals(), c=c)):
                    failed.append(check)
            except Exception as e:  # a missing resource: KeyError names it
                failed.append(f"{check}\n  -> {e!r}")
        report(not failed, f"compiles as expected: {name}",
               "false: " + "\nfalse: ".join(failed) + "\ncatalogue: " + json.dumps(c.data["resources"], indent=1)[:6000]
               if failed else "")


def check_bad(work):
    for name, manifest, message, hidden in BAD:
        manifest = fill(manifest, work)
        c, error = compile_catalogue(work, manifest)
        if c is not None:
            report(False, f"refused: {name}", "it compiled")
        elif not re.search(message, error):
            report(False, f"refused: {name}", f"the message is not /{message}/:\n{error}")
        elif hidden and hidden in error:
            report(False, f"refused: {name}", f"the message shows {hidden!r}:\n{error}")
        else:
            report(True, f"refused: {name}")


def check_parse():
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(MODULE) for f in fs if f.endswith(".pp"))
    p = run(["puppet", "parser", "validate", "--color=false", *files])
    errors = [l for l in (p.stdout + p.stderr).splitlines() if not puppet_noise(l)]
    report(p.returncode == 0 and not errors, f"puppet parser validate: {len(files)} manifests", "\n".join(errors))
    p = run(["puppet-lint", "--fail-on-warnings", MODULE])
    report(p.returncode == 0, "puppet-lint: the module", (p.stdout + p.stderr).strip())
    p = run(["puppet", "epp", "validate", *sorted(os.path.join(MODULE, "templates", f)
                                                  for f in os.listdir(os.path.join(MODULE, "templates")))])
    errors = [l for l in (p.stdout + p.stderr).splitlines() if not puppet_noise(l)]
    report(p.returncode == 0 and not errors, "puppet epp validate: the templates", "\n".join(errors))
    try:
        metadata = json.load(open(os.path.join(MODULE, "metadata.json")))
        deps = {d["name"]: d["version_requirement"] for d in metadata["dependencies"]}
        report("puppetlabs/apt" in deps and metadata["name"] == "kavlo-kavlo", "metadata.json names the module and its apt dependency",
               json.dumps(metadata))
    except (OSError, ValueError, KeyError) as e:
        report(False, "metadata.json names the module and its apt dependency", repr(e))


def tree_digest(top):
    """Each file under `top` with its content's digest, and each link's target."""
    found = {}
    for d, _, fs in os.walk(top):
        for f in fs:
            path = os.path.join(d, f)
            if os.path.islink(path):
                found[path] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as fh:
                    found[path] = hashlib.sha256(fh.read()).hexdigest()
    return found


# name, manifest, environment, lines the noop run must print (regular
# expressions)
NOOP = [
    (
        "pinned version, repository managed",
        "class { 'kavlo':" + BASE + "  package_version => '2.5.1-1',\n  catalogue_content => \"cashdrawers: []\\n\",\n}\n",
        {},
        [
            r"/Kavlo::Repo/File\[/etc/apt/keyrings/kavlo\.gpg\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"/File\[/etc/apt/sources\.list\.d/kavlo\.list\]/ensure: current_value '?absent'?, should be '?present'? \(noop\)",
            r"/File\[/etc/apt/preferences\.d/kavlo\.pref\]/ensure: current_value '?absent'?, should be '?present'? \(noop\)",
            r"/Exec\[apt_update\]: Would have triggered 'refresh' from",
            r"/Kavlo::Install/Package\[kavlo\]/ensure: current_value '?(purged|absent)'?, should be '?2\.5\.1-1'? \(noop\)",
            r"/Kavlo::Config/File\[/var/lib/kavlo/\.env\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"/Kavlo::Config/File\[/etc/kavlo/allowed_peripherals\.yaml\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"Class\[Kavlo::Service\]: Would have triggered 'refresh' from",
            r"/Kavlo::Service/Service\[kavlo\]/ensure: current_value '?stopped'?, should be '?running'? \(noop\)",
        ],
    ),
    (
        "latest version, repository not managed",
        "class { 'kavlo':\n  core_api_url => 'https://core.example.com/api/v2',\n  manage_repo => false,\n  package_version => 'latest',\n}\n",
        {},
        [
            r"/Kavlo::Install/Package\[kavlo\]/ensure: current_value '?(purged|absent)'?, should be '?latest'? \(noop\)",
            r"/Kavlo::Config/File\[/var/lib/kavlo/\.env\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"/Kavlo::Service/Service\[kavlo\]/ensure: current_value '?stopped'?, should be '?running'? \(noop\)",
        ],
    ),
    (
        "the example manifest, its facts from FACTER_ variables as in the box VM",
        "@example",
        {"FACTER_" + k: v for k, v in dict(EXAMPLE_FACTS, kavlo_repo_key="@WORK@/kavlo.gpg").items()},
        [
            r"/File\[/etc/apt/sources\.list\.d/kavlo\.list\]/ensure: current_value '?absent'?, should be '?present'? \(noop\)",
            r"/Kavlo::Install/Package\[kavlo\]/ensure: current_value '?(purged|absent)'?, should be '?2\.5\.0-1'? \(noop\)",
            r"/File\[/etc/udev/rules\.d/61-kavlo-local\.rules\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"/Kavlo::Config/File\[/var/lib/kavlo/\.env\]/ensure: current_value '?absent'?, should be '?file'? \(noop\)",
            r"/Kavlo::Service/Service\[kavlo\]/ensure: current_value '?stopped'?, should be '?running'? \(noop\)",
        ],
    ),
]


def check_noop(work):
    # This machine is no box: its kavlo files must not be there for the
    # expected lines to hold, and its apt set-up must stay as it is.
    for path in ("/var/lib/kavlo/.env", "/etc/kavlo/allowed_peripherals.yaml"):
        if os.path.lexists(path):
            report(False, "puppet apply --noop", f"{path} exists on this machine, which is not a box")
            return
    for name, manifest, env, expected in NOOP:
        if manifest == "@example":
            path = os.path.join(MODULE, "examples", "box.pp")
        else:
            path = os.path.join(work, "noop.pp")
            with open(path, "w") as f:
                f.write(fill(manifest, work))
        apt_before = tree_digest("/etc/apt")
        p = run(["puppet", "apply", "--noop", "--detailed-exitcodes", "--color=false",
                 "--modulepath", MODULEPATH, *puppet_dirs(work), path],
                env=dict(os.environ, **{k: fill(v, work) for k, v in env.items()}))
        out = [l for l in (p.stdout + p.stderr).splitlines() if not puppet_noise(l)]
        problems = []
        # 0 or 2: compiled and applied in noop without a failure.
        if p.returncode not in (0, 2):
            problems.append(f"exit status {p.returncode}")
        problems += [f"error: {l}" for l in out if l.startswith(("Error", "Warning"))]
        problems += [f"missing: /{e}/" for e in expected if not any(re.search(e, l) for l in out)]
        if tree_digest("/etc/apt") != apt_before:
            problems.append("/etc/apt changed")
        if os.path.lexists("/var/lib/kavlo/.env"):
            problems.append("/var/lib/kavlo/.env was written")
        report(not problems, f"puppet apply --noop: {name}", "\n".join(problems) + "\noutput:\n" + "\n".join(out))


# The catalogue that docs/operating.md shows.
OPERATING_EXAMPLE = """version: "1"
info: {title: Shop peripherals}
cashdrawers:                                   # CASH_DRAWER
  - {vidpid: "1a86:7584", name: Till, supported: yes}
receiptPrinters:                               # RECEIPT_PRINTER
  - {vidpid: "04b8:0202", name: Front printer, supported: true}
barcodePrinters: []                            # BARCODE_PRINTER
regularPrinters: []                            # REGULAR_PRINTER
"""

# name, the catalogue's text, installed?, the message of a refusal
VALIDATE = [
    ("the packaged catalogue", open(os.path.join(ROOT, "packaging", "allowed_peripherals.yaml")).read(), True, None),
    ("operating.md's example", OPERATING_EXAMPLE, True, None),
    ("an empty file", "", True, None),
    ("comments only", "# no devices yet\n", True, None),
    ("not YAML", 'cashdrawers: [\n  - {vidpid: "1a86:7584"\n', False, r"kavlo: the catalogue is not YAML: .*line \d+ column \d+"),
    ("a list at the top", '- {vidpid: "1a86:7584", name: Till}\n', False, r"kavlo: the catalogue is not a mapping of its lists"),
    ("a word at the top", "devices\n", False, r"kavlo: the catalogue is not a mapping of its lists"),
]


def check_validate(work):
    src = os.path.join(work, "catalogues")
    out = os.path.join(work, "installed")
    os.makedirs(src)
    os.makedirs(out)
    lines = ["$check = kavlo::catalogue_check()"]
    for i, (_, text, _, _) in enumerate(VALIDATE):
        with open(os.path.join(src, f"{i}.yaml"), "w") as f:
            f.write(text)
        lines.append(f"file {{ '{out}/{i}.yaml': source => '{src}/{i}.yaml', validate_cmd => $check }}")
    path = os.path.join(work, "validate.pp")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    # Only the kavlo module: its function is all this manifest uses.
    p = run(["puppet", "apply", "--color=false", "--modulepath", os.path.join(ROOT, "packaging", "puppet"),
             *puppet_dirs(work), path])
    output = [l for l in (p.stdout + p.stderr).splitlines() if not puppet_noise(l)]
    for i, (name, text, installed, message) in enumerate(VALIDATE):
        target = os.path.join(out, f"{i}.yaml")
        mine = [l for l in output if f"{out}/{i}.yaml" in l]
        if installed:
            ok = os.path.exists(target) and open(target).read() == text
            report(ok, f"catalogue check installs {name}", "\n".join(mine))
        else:
            ok = not os.path.exists(target) and any(re.search(message, l) for l in mine)
            report(ok, f"catalogue check refuses {name}", f"installed: {os.path.exists(target)}; "
                   f"expected /{message}/ in:\n" + "\n".join(mine))


def main():
    global FACTS, WORK, KEYRING_B64
    if os.geteuid() != 0:
        sys.exit("puppet_class_test.py: run as root (it installs Puppet and runs puppet apply --noop)")
    subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "puppet-agent", "puppet-module-puppetlabs-apt",
                    "puppet-lint"],
                   check=True, stdout=subprocess.DEVNULL, timeout=900)
    WORK = tempfile.mkdtemp(prefix="kavlo-puppet.")
    keyring = os.urandom(64)
    with open(os.path.join(WORK, "kavlo.gpg"), "wb") as f:
        f.write(keyring)
    KEYRING_B64 = base64.b64encode(keyring).decode()
    p = run(["facter", "--json"])
    try:
        FACTS = json.loads(p.stdout)
    except ValueError:
        sys.exit(f"puppet_class_test.py: facter gave no facts (exit {p.returncode}): {p.stderr}")

    check_parse()
    check_cases(WORK)
    check_bad(WORK)
    check_noop(WORK)
    check_validate(WORK)

    print(f"puppet class: {results['passed']} passed, {results['failed']} failed")
    if results["failed"]:
        print(f"kept: {WORK}")
        sys.exit(1)
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
