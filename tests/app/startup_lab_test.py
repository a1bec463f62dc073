#!/usr/bin/env python3
"""Start-up of the real program (vobrent-headless) in the test LAN: settings and port, the
firewall tool, portable mode, the log lines and quitting on a signal."""

import json
import os
import shutil
import signal
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lablib"))
import labrun  # noqa: E402

check = labrun.check


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def fake_netsh(folder, show_exit):
    """A netsh on PATH that records each call, one JSON list a line."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(folder, "netsh-calls")
    script = os.path.join(bin_dir, "netsh")
    with open(script, "w") as f:
        f.write("#!/usr/bin/env python3\nimport json, sys\n"
                f"open({record!r}, 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n"
                f"sys.exit(0 if sys.argv[3] != 'show' else {show_exit})\n")
    os.chmod(script, stat.S_IRWXU)
    return bin_dir, record


def start(lab, program, env):
    inst = labrun.Instance(lab, 1, program, env)
    ok, settings = inst.call("get_settings")
    assert ok, settings
    return inst, settings


def test_first_and_second_start(lab, program, base):
    env = labrun.user_dirs(labrun.fresh_dir(base, "first"))
    inst, _ = start(lab, program, env)
    code = inst.close()
    path = os.path.join(env["XDG_CONFIG_HOME"], labrun.APP, "settings.json")
    stored = json.loads(read(path))
    check(code == 0, "closing stdin ends the program with 0")
    check(53318 <= stored["httpPort"] <= 53417, f"first start stores an automatic port ({stored['httpPort']})")
    check(list(stored) == ["deviceName", "locale", "autoStart", "saveDir", "httpPort", "fixedIp"],
          "settings.json holds the six keys in order")
    log = labrun.log_text(env)
    check(f"  INFO vobrent_lib: 启动 Vobrent v3.2.0（设备名：{stored['deviceName']}）\n" in log,
          "start-up log line")
    first = read(path)
    inst, settings = start(lab, program, env)
    inst.close()
    check(settings["httpPort"] == stored["httpPort"] and read(path) == first,
          "second start keeps the port and does not rewrite the file")


def test_stored_port_and_firewall(lab, program, base):
    folder = labrun.fresh_dir(base, "port8080")
    env = labrun.user_dirs(folder)
    path = os.path.join(env["XDG_CONFIG_HOME"], labrun.APP, "settings.json")
    os.makedirs(os.path.dirname(path))
    text = '{"deviceName": "PC-8080", "httpPort": 8080}'
    with open(path, "w") as f:
        f.write(text)
    bin_dir, record = fake_netsh(folder, show_exit=1)
    env["PATH"] = bin_dir + ":" + os.environ["PATH"]
    inst, settings = start(lab, program, env)
    inst.close()
    check(settings["httpPort"] == 8080 and read(path) == text, "a stored port 8080 is used and nothing is written")
    calls = [json.loads(l) for l in read(record).splitlines()]
    check(calls == [["advfirewall", "firewall", "show", "rule", "name=Vobrent-HTTP-8080"],
                    ["advfirewall", "firewall", "add", "rule", "name=Vobrent-HTTP-8080", "dir=in",
                     "action=allow", "protocol=TCP", "localport=8080", "profile=any"]],
          "no rule yet: netsh show, then add with every argument")

    folder = labrun.fresh_dir(base, "rule-present")
    env = labrun.user_dirs(folder)
    bin_dir, record = fake_netsh(folder, show_exit=0)
    env["PATH"] = bin_dir + ":" + os.environ["PATH"]
    inst, _ = start(lab, program, env)
    inst.close()
    calls = [json.loads(l) for l in read(record).splitlines()]
    check(len(calls) == 1 and calls[0][2] == "show", "rule present: one netsh show, no add")


def test_corrupt_settings(lab, program, base):
    env = labrun.user_dirs(labrun.fresh_dir(base, "corrupt"))
    path = os.path.join(env["XDG_CONFIG_HOME"], labrun.APP, "settings.json")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write('{"deviceName": "x",}')
    inst, settings = start(lab, program, env)
    inst.close()
    log = labrun.log_text(env)
    check(" WARN vobrent_lib::settings: settings.json 解析失败，使用默认设置: " in log and " at line 1 column " in log,
          "a corrupt settings.json logs the warning")
    stored = json.loads(read(path))
    check(stored["deviceName"] == settings["deviceName"] != "x" and 53318 <= stored["httpPort"] <= 53417,
          "and is overwritten with the defaults and an automatic port")


def test_portable_mode(lab, program, base):
    folder = labrun.fresh_dir(base, "portable")
    exe = os.path.join(folder, "vobrent-headless")
    shutil.copy2(program, exe)
    open(os.path.join(folder, "vobrent.portable"), "w").close()
    env = labrun.user_dirs(os.path.join(folder, "user"))
    inst, _ = start(lab, exe, env)
    inst.close()
    data = os.path.join(folder, "data")
    for name in ("Inbox", "webview", "logs", "settings.json"):
        check(os.path.exists(os.path.join(data, name)), f"portable mode creates data/{name}")
    check(not os.path.exists(os.path.join(env["XDG_CONFIG_HOME"], labrun.APP)), "and leaves the per-user folder alone")


def test_quit_on_signal(lab, program, base):
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        env = labrun.user_dirs(labrun.fresh_dir(base, f"signal{int(sig)}"))
        inst, _ = start(lab, program, env)
        inst.proc.send_signal(sig)
        try:
            code = inst.proc.wait(timeout=10)
        except Exception:
            inst.proc.kill()
            code = None
        check(code == 0, f"{sig.name} ends the program with exit code 0")
        check("  INFO vobrent_lib: 收到退出请求，正在关闭\n" in labrun.log_text(env), f"{sig.name} writes the quit line")


def main():
    program = labrun.program_arg()
    with tempfile.TemporaryDirectory(prefix="vobrent-startup-", ignore_cleanup_errors=True) as base:
        with labrun.Lab("vst", "192.168.93", 1) as lab:
            for test in (test_first_and_second_start, test_stored_port_and_firewall,
                         test_corrupt_settings, test_portable_mode, test_quit_on_signal):
                print(f"-- {test.__name__}")
                test(lab, program, base)
    labrun.finish("all start-up checks passed")


if __name__ == "__main__":
    main()
