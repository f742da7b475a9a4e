#!/usr/bin/env python3
"""Runs each listing and reporting command of the kivo tool with --json and
plain, parses the JSON with Python's json module, and checks its fields
against the plain output. Usage: tool_json_test.py KIVO"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KIVO = None
TIMEOUT = 60


def run(*args, env=None):
    e = dict(os.environ)
    e.pop("KIVO_LOG_LEVEL", None)
    if env:
        e.update(env)
    return subprocess.run([KIVO, *args], capture_output=True, text=True, timeout=TIMEOUT, env=e)


def doc(*args, env=None):
    """The one JSON document a command writes, with its exit status 0."""
    r = run(*args, env=env)
    if r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}: {r.stderr}")
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1, repr(r.stdout)
    return json.loads(r.stdout)


def plain(*args, env=None):
    r = run(*args, env=env)
    if r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}: {r.stderr}")
    return r.stdout


class Server:
    """A kivo server process, stopped with SIGTERM at the end."""

    def __init__(self, *args):
        self.p = subprocess.Popen([KIVO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        self.first = self.p.stdout.readline()
        # The server prints a line per call: keep its pipe drained.
        self.drain = threading.Thread(target=self.p.stdout.read, daemon=True)
        self.drain.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.p.terminate()
        try:
            self.p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.drain.join(timeout=TIMEOUT)
        self.p.stdout.close()
        self.p.stderr.close()


class JsonOutput(unittest.TestCase):
    def test_if_lists_the_interfaces_of_the_plain_listing(self):
        rows = doc("if", "-j")
        lines = plain("if").splitlines()
        self.assertEqual([r["name"] for r in rows], [l.split()[0] for l in lines])
        lo = next(r for r in rows if r["name"] == "lo")
        self.assertEqual(lo["ip"], "127.0.0.1")
        self.assertEqual(lo["mask"], "255.0.0.0")
        self.assertIs(lo["physical"], False)
        self.assertEqual(doc("-j", "if", "lo"), [lo])  # -j before the command too
        for r in rows:
            self.assertEqual(set(r), {"name", "ip", "mask", "hwaddr", "physical", "gateway"})

    def test_sys_has_the_keys_of_the_plain_report(self):
        d = doc("sys", "--json")
        pairs = {}
        for line in plain("sys").splitlines():
            k, _, v = line.partition(" ")
            pairs[k] = v.strip()
        self.assertEqual(list(d), list(pairs))
        for k, v in pairs.items():
            if k in ("virtual_machine", "container"):
                self.assertIs(d[k], v == "yes", k)
            elif v == "(none)":
                self.assertIsNone(d[k], k)
            elif k != "process_directory":
                self.assertEqual(d[k], v, k)

    def test_ls_names_the_entries_and_which_are_directories(self):
        with tempfile.TemporaryDirectory() as t:
            os.mkdir(os.path.join(t, "sub"))
            open(os.path.join(t, "a b.txt"), "w").close()
            open(os.path.join(t, 'q"uote'), "w").close()
            d = doc("ls", "-j", t)
            self.assertEqual(d["directory"], t)
            names = [e["name"] + ("/" if e["directory"] else "") for e in d["entries"]]
            self.assertEqual(names, plain("ls", t).splitlines())
            self.assertIn({"name": 'q"uote', "directory": False}, d["entries"])
            self.assertIn({"name": "sub", "directory": True}, d["entries"])
            # Control characters and backslashes are escaped, not passed raw.
            odd = "tab\tnew\nline\\back\x01"
            open(os.path.join(t, odd), "w").close()
            r = run("ls", "-j", t)
            self.assertEqual(r.returncode, 0)
            self.assertNotIn("\t", r.stdout)
            self.assertEqual(r.stdout.count("\n"), 1)
            self.assertIn({"name": odd, "directory": False}, json.loads(r.stdout)["entries"])

    def test_md5_digests_each_file_and_reports_the_unreadable_on_stderr(self):
        with tempfile.TemporaryDirectory() as t:
            f = os.path.join(t, "f")
            with open(f, "w") as fp:
                fp.write("abc")
            self.assertEqual(doc("md5", "-j", f),
                             [{"file": f, "md5": "900150983cd24fb0d6963f7d28e17f72"}])
            missing = os.path.join(t, "missing")
            r = run("md5", "-j", f, missing)
            p = run("md5", f, missing)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.returncode, p.returncode)
            self.assertEqual(len(json.loads(r.stdout)), 1)
            self.assertIn("No such file or directory", r.stderr)

    def test_time_conversions_give_the_plain_text_and_the_second(self):
        env = {"TZ": "Asia/Tokyo"}
        for op in ("now", "utc", "iso"):
            d = doc("time", op, "1700000000", "-j", env=env)
            self.assertEqual(d, {"operation": op, "seconds": 1700000000,
                                 "text": plain("time", op, "1700000000", env=env).strip()})
        self.assertEqual(doc("time", "iso", "0", "-j", env=env)["text"], "1970-01-01T09:00:00+09:00")
        now = doc("time", "-j")
        self.assertEqual(now["operation"], "now")
        self.assertIsInstance(now["seconds"], int)
        self.assertLess(abs(now["seconds"] - time.time()), 3600)
        rec = doc("time", "record", "1700000000", "-j", env=env)
        fields = {}
        for line in plain("time", "record", "1700000000", env=env).splitlines():
            k, v = line.split()
            fields[k] = int(v)
        self.assertEqual(rec, {"operation": "record", **fields})
        self.assertEqual((rec["year"], rec["hour"], rec["bias"]), (2023, 7, -540))

    def test_errors_stay_on_stderr_with_the_plain_exit_status(self):
        cases = [
            ("time", "bogus"),
            ("ls", "/no/such/dir"),
            ("shm", "ls", "--root", "/no/such/dir"),
            ("shmx", "info", f"kivo_json_no_heap_{os.getpid()}"),
            ("ipc", "call", f"kivo_json_nobody_{os.getpid()}", "1"),
            ("if", "no-such-if0"),
        ]
        for c in cases:
            with self.subTest(c=c):
                j, p = run(*c, "-j"), run(*c)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(j.returncode, p.returncode)
                self.assertEqual(j.stdout, "")
                self.assertNotEqual(j.stderr, "")

    def test_commands_without_json_refuse_it_as_a_usage_error(self):
        for c in (("crc16", "-j"), ("-j", "base64"), ("str", "hex", "x", "--json"),
                  ("url", "encode", "x", "-j"),
                  ("rpc", "serve", "-j", "nobody"), ("ipc", "serve", "-j", "nobody"),
                  ("serial", "open", "/dev/null", "-j")):
            with self.subTest(c=c):
                r = run(*c)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, "json|-j")

    def test_shm_ls_and_clean_list_name_files(self):
        with tempfile.TemporaryDirectory() as t:
            # A name file that no process holds and no segment is behind.
            with open(os.path.join(t, "KIVO_SHM_jsontest"), "wb") as fp:
                fp.write(b"\0" * 72)
            d = doc("shm", "ls", "--root", t, "-j")
            self.assertEqual(d["root"], t)
            lines = plain("shm", "ls", "--root", t).splitlines()[1:]
            self.assertEqual(len(d["segments"]), len(lines))
            for s, line in zip(d["segments"], lines):
                cols = line.split()
                self.assertEqual(s["name"], cols[0])
                self.assertEqual(s["size"], int(cols[1]))
                self.assertEqual(s["attached"], None if cols[2] == "-" else int(cols[2]))
                self.assertEqual(s["holders"], [] if cols[3] == "-" else
                                 [int(p) for p in cols[3].split(",")])
            c = doc("shm", "clean", "--root", t, "-j")
            self.assertEqual(c["root"], t)
            self.assertEqual(c["removed"], [s["path"] for s in d["segments"]])
            self.assertEqual(c["removed_segments"], [])  # only in the machine's directory

    def test_proc_single_reports_the_lock_holder(self):
        name = f"kivo_json_{os.getpid()}"
        d = doc("proc", "single", name, "--for", "0", "-j")
        self.assertEqual(d["name"], name)
        self.assertIs(d["first_instance"], True)
        self.assertIsInstance(d["pid"], int)

    def test_version_and_serial_ls(self):
        self.assertEqual(doc("version", "-j"), {"version": plain("version").strip()})
        s = doc("serial", "ls", "-j")
        self.assertEqual(set(s), {"by_id", "devices"})
        lines = plain("serial", "ls").splitlines()
        self.assertEqual(len(s["by_id"]) + len(s["devices"]), len(lines))
        self.assertEqual(s["devices"], [l for l in lines if "\t" not in l])

    def test_tick_url_parse_and_uuid(self):
        t = doc("tick", "-j")
        self.assertEqual(set(t), {"ms", "ns"})
        self.assertIsInstance(t["ns"], int)
        self.assertEqual(doc("tick", "diff", "4294967295", "1", "-j"),
                         {"diff": int(plain("tick", "diff", "4294967295", "1"))})
        self.assertEqual(doc("tick", "compare", "1", "5", "-j"), {"compare": -1})
        s = doc("tick", "sleep", "2", "-j")
        self.assertEqual(s["slept_ms"], 2)
        self.assertGreaterEqual(s["measured_ms"], 1.5)
        url = "http://h/p?a=1&b=%20x"
        u = doc("url", "parse", url, "-j")
        lines = plain("url", "parse", url).splitlines()
        self.assertEqual(lines[0], "base: " + u["base"])
        self.assertEqual(lines[1], "query: " + u["query"])
        self.assertEqual(lines[2:], [f"param: {p['name']} = {p['value']}" for p in u["params"]])
        self.assertEqual(u["params"][1], {"name": "b", "value": " x"})
        self.assertIsNone(doc("url", "parse", "http://h/p", "-j")["query"])
        ids = doc("uuid", "3", "-j")
        self.assertEqual(len(set(ids)), 3)
        for i in ids:
            self.assertRegex(i, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

    def test_shmx_info_of_a_live_heap(self):
        name = f"kivo_json_heap_{os.getpid()}"
        stress = subprocess.Popen([KIVO, "shmx", "stress", name, "--procs", "1", "--seconds", "4"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            d = None
            deadline = time.monotonic() + 30
            while d is None and time.monotonic() < deadline and stress.poll() is None:
                r = run("shmx", "info", name, "-j")
                # The report is null while the heap cannot be joined yet.
                if r.returncode == 0 and json.loads(r.stdout)["report"] is not None:
                    d = json.loads(r.stdout)
                else:
                    time.sleep(0.05)
            if d is None:
                self.skipTest("the stress run ended before its heap was seen")
            self.assertEqual(d["name"], name)
            self.assertIsInstance(d["report"], str)
            self.assertIn("total", d["report"])
            for k in ("blocks", "held", "bytes_held", "listed", "unlisted_free", "held_by_gone",
                      "reserved_by_gone"):
                self.assertIsInstance(d[k], int, k)
            self.assertGreaterEqual(d["blocks"], d["held"])
            self.assertIsInstance(d["problems"], list)
        finally:
            stress.wait(timeout=TIMEOUT)

    def test_rpc_ping_statistics(self):
        name = f"kivo_json_rpc_{os.getpid()}"
        with Server("rpc", "serve", name) as srv:
            self.assertIn("listening on", srv.first)
            d = doc("rpc", "ping", "-n", "5", "--size", "100", name, "-j")
            self.assertEqual(d["round_trips"], 5)
            self.assertEqual(d["size"], 100)
            self.assertLessEqual(d["min_us"], d["median_us"])
            self.assertLessEqual(d["median_us"], d["p99_us"])
            self.assertLessEqual(d["p99_us"], d["max_us"])
            text = plain("rpc", "ping", "-n", "5", "--size", "100", name)
            self.assertRegex(text, r"^5 round trips of 100 bytes: min [0-9.]+ us")

    def test_ipc_call_and_bench_statistics(self):
        name = f"kivo_json_ipc_{os.getpid()}"
        with Server("ipc", "serve", name) as srv:
            self.assertIn("serving", srv.first)
            d = doc("ipc", "call", name, "7", "uint8:5", "string:hi", "-j")
            p = plain("ipc", "call", name, "7", "uint8:5", "string:hi").splitlines()
            self.assertEqual(d["ret"], int(p[0].split()[1]))
            self.assertEqual(d["values"], p[1:])
            self.assertEqual(d["ret"], 2)
            b = doc("ipc", "bench", name, "--seconds", "1", "--size", "10", "-j")
            self.assertGreater(b["calls"], 0)
            self.assertEqual(b["size"], 10)
            self.assertGreater(b["seconds"], 0)
            self.assertAlmostEqual(b["calls_per_second"], b["calls"] / b["seconds"],
                                   delta=b["calls_per_second"] * 0.01 + 1)
            lat = b["latency_us"]
            self.assertLessEqual(lat["p50"], lat["p90"])
            self.assertLessEqual(lat["p99"], lat["max"])
            text = plain("ipc", "bench", name, "--seconds", "1")
            self.assertRegex(text, r"^calls \d+ size 0 seconds [0-9.]+ calls/s \d+\n"
                             r"latency us p50 [0-9.]+ p90 [0-9.]+ p99 [0-9.]+ max [0-9.]+\n$")


if __name__ == "__main__":
    KIVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
