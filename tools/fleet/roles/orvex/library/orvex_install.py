#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs OrvexSetup unattended on the managed host and reads what it did from the
# JSON report that it writes at the end of every run.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orvex_install
short_description: Install or remove the Orvex editor with OrvexSetup
author: The OrvexSetup developers
description:
  - Runs C(OrvexSetup --unattended) on the managed host with a fresh C(--report)
    in a private temporary folder, which is removed afterwards, and reads the
    outcome from that report.
  - The task is changed only when OrvexSetup installed or removed something; a
    run that finds every component in place is ok and downloads nothing.
  - In check mode OrvexSetup runs with C(--dry-run), which downloads nothing,
    makes no folder and writes nothing but the report; the task says whether a
    real run would change the host.
  - With C(--diff) the components to install and to remove are shown.
options:
  state:
    description:
      - C(present) installs the components that are missing or whose package changed.
      - C(absent) removes them with C(OrvexSetup --uninstall); files that the
        receipt does not list are left alone. The task fails with a clear message
        when the OrvexSetup on the host does not know C(--uninstall).
    type: str
    choices: [present, absent]
    default: present
  install_location:
    description: The install folder (C(--install-location)).
    type: path
    required: true
  components:
    description:
      - Names of the components (C(--components)), or C(All). Without it
        OrvexSetup installs the list's default set, or with C(state=absent)
        removes every component it installed.
    type: list
    elements: str
  download_location:
    description:
      - A folder that keeps the packages (C(--download-location)), such as a
        package share; without it packages go to a private temporary folder.
    type: path
  options:
    description: Further arguments for OrvexSetup, one list element each (C(--inifile FILE), C(--reinstall), ...).
    type: list
    elements: str
    default: []
  environment:
    description:
      - Variables set for OrvexSetup only, such as C(http_proxy), C(https_proxy),
        C(no_proxy) or C(CURL_CA_BUNDLE).
    type: dict
    default: {}
  accept_license:
    description:
      - Accepts the Orvex license agreement (C(--accept-license)); without it the
        unattended run cannot be answered and ends rejected.
    type: bool
    default: false
  executable:
    description: The OrvexSetup program, a path or a name looked up on the host's PATH.
    type: str
    default: OrvexSetup
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The report and its folder are made with C(mkstemp) and C(mkdtemp) in the
    host's temporary directory and removed when the module ends.
'''

EXAMPLES = r'''
- name: Install the editor and its documentation
  orvex_install:
    install_location: /opt/Orvex
    components: [Orvex, Documentation]
    accept_license: true

- name: Install from a package share, through a proxy
  orvex_install:
    executable: /usr/local/bin/OrvexSetup
    install_location: "{{ orvex_install_location }}"
    download_location: /srv/orvex
    accept_license: true
    environment:
      http_proxy: http://proxy.example.org:3128
      no_proxy: localhost,127.0.0.1

- name: Remove the documentation, keeping the editor
  orvex_install:
    state: absent
    install_location: /opt/Orvex
    components: [Documentation]
'''

RETURN = r'''
msg:
  description: The last line OrvexSetup printed (its success line, or the failure's message).
  returned: always
  type: str
  sample: "Installation succeeded! Run 'cd /opt/Orvex/Editor; ./Orvex'"
outcome:
  description:
    - The report's outcome, such as C(installed), C(unchanged), C(removed),
      C(failed), C(rejected), C(interrupted), or in check mode C(would_change).
    - Null when OrvexSetup wrote no report.
  returned: always
  type: str
  sample: installed
cause:
  description: What kind of failure ended the run, as the report names it (C(network), C(space), C(busy), ...); null otherwise.
  returned: always
  type: str
  sample: network
components:
  description: The report's entry for each component of the list (name, title, action, bytes_downloaded, error).
  returned: always
  type: list
  elements: dict
  sample: [{"name": "Orvex", "title": "Orvex Editor", "action": "installed", "bytes_downloaded": 1048576, "error": null}]
to_install:
  description: Names of the components the run installed, or in check mode would install.
  returned: always
  type: list
  elements: str
  sample: [Orvex, Documentation]
to_remove:
  description: Names of the components the run removed, or in check mode would remove.
  returned: always
  type: list
  elements: str
  sample: []
rc:
  description: The exit status of OrvexSetup.
  returned: when OrvexSetup ran
  type: int
  sample: 0
stdout_lines:
  description: What OrvexSetup printed, line by line.
  returned: when OrvexSetup ran
  type: list
  elements: str
cmd:
  description: The command that ran.
  returned: when OrvexSetup ran
  type: list
  elements: str
'''

import json
import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule

# OrvexSetup's words for its outcomes and for what it did with a component.
CHANGED_OUTCOMES = ('installed', 'removed', 'downloaded', 'would_change')
INSTALL_ACTIONS = ('installed', 'reused', 'would_install')
REMOVE_ACTIONS = ('removed', 'would_remove')
UNCHANGED_ACTIONS = ('unchanged',)

UNKNOWN_OPTION = re.compile(r'^Unknown option (\S+) \(see --help\)$')
# What needs an option that an older OrvexSetup may not know.
NEEDS = {'--uninstall': 'state=absent', '--dry-run': 'check mode'}


def find_executable(module, executable):
    if '/' in executable:
        if os.path.isfile(executable) and os.access(executable, os.X_OK):
            return executable
        module.fail_json(msg="OrvexSetup was not found at '%s' (executable)" % executable,
                         outcome=None, cause=None, components=[], to_install=[], to_remove=[])
    found = module.get_bin_path(executable)
    if not found:
        module.fail_json(msg="OrvexSetup '%s' was not found on the PATH of the host (executable)" % executable,
                         outcome=None, cause=None, components=[], to_install=[], to_remove=[])
    return found


def command_line(module, executable, report):
    params = module.params
    cmd = [executable, '--unattended', '--install-location', params['install_location'], '--report', report]
    # Removing asks no question.
    if params['accept_license'] and params['state'] == 'present':
        cmd.append('--accept-license')
    if params['components']:
        cmd.extend(['--components', ','.join(params['components'])])
    if params['download_location']:
        cmd.extend(['--download-location', params['download_location']])
    if params['state'] == 'absent':
        cmd.append('--uninstall')
    if module.check_mode:
        cmd.append('--dry-run')
    cmd.extend(params['options'])
    return cmd


def last_line(*texts):
    for text in texts:
        lines = [line for line in text.splitlines() if line.strip()]
        if lines:
            return lines[-1]
    return ''


def read_report(path):
    """The report as a dict, or None when the run wrote none (the file is as mkstemp left it)."""
    try:
        with open(path) as report:
            text = report.read()
    except (IOError, OSError):
        return None
    if not text.strip():
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def names_with(components, actions):
    return [component.get('name') for component in components if component.get('action') in actions]


def diff_of(install_location, components):
    unchanged = names_with(components, UNCHANGED_ACTIONS)
    before = sorted(unchanged + names_with(components, REMOVE_ACTIONS))
    after = sorted(unchanged + names_with(components, INSTALL_ACTIONS))
    return {
        'before_header': '%s (installed components)' % install_location,
        'after_header': '%s (installed components)' % install_location,
        'before': ''.join(name + '\n' for name in before),
        'after': ''.join(name + '\n' for name in after),
    }


def unknown_option_message(executable, stdout):
    for line in stdout.splitlines():
        match = UNKNOWN_OPTION.match(line.strip())
        if match and match.group(1) in NEEDS:
            return ("OrvexSetup at '%s' does not know %s, which %s needs: install an OrvexSetup that has it"
                    % (executable, match.group(1), NEEDS[match.group(1)]))
    return None


def run(module):
    params = module.params
    executable = find_executable(module, params['executable'])
    folder = tempfile.mkdtemp(prefix='orvex-install-')
    try:
        handle, report_path = tempfile.mkstemp(prefix='report-', suffix='.json', dir=folder)
        os.close(handle)
        cmd = command_line(module, executable, report_path)
        environment = dict((str(name), str(value)) for name, value in params['environment'].items())
        rc, stdout, stderr = module.run_command(cmd, environ_update=environment, cwd=folder)
        report = read_report(report_path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    result = {
        'cmd': cmd,
        'rc': rc,
        'stdout': stdout,
        'stderr': stderr,
        'stdout_lines': stdout.splitlines(),
        'msg': last_line(stdout, stderr),
        'outcome': None,
        'cause': None,
        'components': [],
        'to_install': [],
        'to_remove': [],
        'changed': False,
    }
    unknown = unknown_option_message(executable, stdout)
    if unknown:
        result['msg'] = unknown
        module.fail_json(**result)
    if report is None:
        result['msg'] = "OrvexSetup at '%s' wrote no report (status %d): %s" % (executable, rc, result['msg'])
        module.fail_json(**result)

    components = report.get('components') or []
    result.update(outcome=report.get('outcome'), cause=report.get('cause'), components=components,
                  to_install=names_with(components, INSTALL_ACTIONS),
                  to_remove=names_with(components, REMOVE_ACTIONS))
    if report.get('message'):
        result['msg'] = report['message']
    result['changed'] = result['outcome'] in CHANGED_OUTCOMES
    if module._diff:
        result['diff'] = diff_of(params['install_location'], components)
    if rc != 0:
        module.fail_json(**result)
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type='str', default='present', choices=['present', 'absent']),
            install_location=dict(type='path', required=True),
            components=dict(type='list', elements='str'),
            download_location=dict(type='path'),
            options=dict(type='list', elements='str', default=[]),
            environment=dict(type='dict', default={}),
            accept_license=dict(type='bool', default=False),
            executable=dict(type='str', default='OrvexSetup'),
        ),
        supports_check_mode=True,
    )
    run(module)


if __name__ == '__main__':
    main()
