#!/usr/bin/env python3
"""The manual page kivo(1) against the tool: every command that "kivo --help"
lists has a subsection under COMMANDS and no subsection names a command
that does not exist; every command that takes --json has its keys under
JSON OUTPUT; the page renders without a warning.
Usage: tool_man_page_test.py KIVO PAGE"""
import os
import re
import shutil
import subprocess
import sys
import unittest

KIVO = PAGE = None


def help_text(*args):
    r = subprocess.run([KIVO, *args, "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def tool_commands():
    text = help_text()
    listing = text.split("\nCommands:\n", 1)[1]
    return [m.group(1) for m in re.finditer(r"^  ([a-z0-9-]+) ", listing, re.M)]


def page_sections():
    """{section name: [its lines]} of the page, and the .SS names by section."""
    sections, subsections, current = {}, {}, None
    with open(PAGE) as fp:
        for line in fp:
            line = line.rstrip("\n")
            if line.startswith(".SH "):
                current = line[4:].strip('"')
                sections[current] = []
                subsections[current] = []
            elif current is not None:
                sections[current].append(line)
                if line.startswith(".SS "):
                    subsections[current].append(line[4:].strip('"'))
    return sections, subsections


class ManPage(unittest.TestCase):
    def test_every_command_has_a_section_and_every_section_a_command(self):
        _, subs = page_sections()
        commands = tool_commands()
        self.assertGreater(len(commands), 20)
        documented = subs["COMMANDS"]
        self.assertEqual(sorted(set(commands) - set(documented)), [], "commands without a section")
        self.assertEqual(sorted(set(documented) - set(commands)), [], "sections of no command")
        self.assertEqual(len(documented), len(set(documented)), "a command documented twice")

    def test_every_option_of_a_command_is_in_its_section(self):
        sections, _ = page_sections()
        text = "\n".join(sections["COMMANDS"])
        parts = re.split(r"^\.SS (\S+)$", text, flags=re.M)
        body = dict(zip(parts[1::2], parts[2::2]))
        for cmd in tool_commands():
            usage = help_text(cmd).replace("-j, --json", "")
            for opt in sorted(set(re.findall(r"(?<![\w-])--?[a-z][a-z0-9-]*", usage))):
                with self.subTest(cmd=cmd, opt=opt):
                    self.assertIn(opt.replace("-", r"\-"), body[cmd])

    def test_every_json_command_documents_its_keys(self):
        sections, _ = page_sections()
        tags = [sections["JSON OUTPUT"][i + 1] for i, l in enumerate(sections["JSON OUTPUT"])
                if l == ".TP"]
        documented = {t.split()[1].strip('"') for t in tags}
        for cmd in tool_commands():
            if "-j, --json" in help_text(cmd):
                self.assertIn(cmd, documented)
        self.assertEqual(sorted(documented - set(tool_commands())), [])

    def test_the_standard_sections_are_there(self):
        sections, _ = page_sections()
        for s in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMON OPTIONS", "COMMANDS", "JSON OUTPUT",
                  "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertIn(s, sections)
        env = "\n".join(sections["ENVIRONMENT"])
        self.assertIn("KIVO_LOG_LEVEL", env)
        self.assertIn(".B TZ", env)

    def test_renders_without_warnings(self):
        r = subprocess.run(["groff", "-ww", "-z", "-man", PAGE], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80")
        r = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("JSON OUTPUT", r.stdout)


if __name__ == "__main__":
    KIVO, PAGE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
