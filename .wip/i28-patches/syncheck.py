import json, subprocess, sys, shlex, os
from concurrent.futures import ThreadPoolExecutor
cc = json.load(open('/work/wt/i28/build/compile_commands.json'))
bymap = {e['file']: e for e in cc}
files = sys.argv[1:]
def run(f):
    src = '/work/wt/i28/' + f
    e = bymap.get(src)
    if not e:
        # a new file: borrow the command of a neighbour in the same library
        e = next(x for x in cc if '/backend/app/' in x['file'])
        cmd = e['command'].replace(e['file'], src)
    else:
        cmd = e['command']
    cmd = cmd.replace('/work/wt/i28/backend', '/tmp/i28s/backend')
    args = shlex.split(cmd)
    if args[0].endswith('ccache'): args = args[1:]
    out = []
    skip = False
    for a in args:
        if skip: skip = False; continue
        if a in ('-o', '-MF', '-MT'): skip = True; continue
        if a in ('-MD', '-c'): continue
        out.append(a)
    out += ['-fsyntax-only']
    r = subprocess.run(['nice', '-n', '10'] + out, cwd=e['directory'], capture_output=True, text=True)
    errs = [l for l in r.stderr.splitlines() if 'error' in l]
    return f, r.returncode, '\n'.join(errs[:15])
with ThreadPoolExecutor(2) as ex:
    for f, rc, errs in ex.map(run, files):
        print(('OK  ' if rc == 0 else 'FAIL') + ' ' + f)
        if rc: print(errs)
