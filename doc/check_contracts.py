#!/usr/bin/env python3
"""Fails when a public declaration in include/ has no contract comment.

Every KIVO_API declaration must be preceded by a Doxygen block
(/** @brief ... */); a function with a result must also say what it returns
(@return or @retval), failures included. Every header needs a @file block,
or Doxygen leaves its declarations out of the manual. Each fault is printed
as FILE:LINE: NAME: what is missing, so the culprit is named.

Usage: check_contracts.py [--pending FILE] HEADER_DIR
Names listed in the pending file (one a line, # comments; a header's file
name for its @file block) are not yet required to have a contract. The list
only shrinks: a listed name that has its contract now is a fault too.
"""
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
SKIP_WORDS = {"__attribute__", "__typeof__", "sizeof"}


def strip_line_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def declarations(text):
    """Yields (offset, statement) for each KIVO_API declaration."""
    for m in re.finditer(r"^[ \t]*KIVO_API\b", text, re.M):
        start = m.start()
        depth = 0
        i = m.end()
        while i < len(text):
            c = text[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
            elif c == ";" and depth <= 0:
                break
            i += 1
        yield start, text[start:i]


def declared_name(stmt):
    # A function: the identifier before the first parenthesis that is not an
    # attribute; a variable: the last identifier before any array bound.
    for m in re.finditer(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(", stmt):
        if m.group(1) not in SKIP_WORDS:
            before = stmt[: m.start()]
            return m.group(1), True, before
    head = re.split(r"[\[=]", stmt, 1)[0]
    names = IDENT.findall(head)
    return (names[-1] if names else "?"), False, head


def returns_value(before):
    words = [w for w in IDENT.findall(before) if w not in ("KIVO_API", "extern", "static",
                                                          "inline", "const")]
    # "void f(" has no result; "void *f(" has one.
    return not (words == ["void"] and "*" not in before)


def preceding_comment(text, offset):
    head = text[:offset].rstrip()
    if not head.endswith("*/"):
        return None
    start = head.rfind("/*")
    if start < 0:
        return None
    return head[start:]


def check_header(path, pending, faults):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    name = os.path.basename(path)
    if (pending is None or name not in pending) and not re.search(r"/\*\*(?:(?!\*/).)*[@\\]file\b", text, re.S):
        faults.append(f"{path}:1: {name}: no /** @file ... */ block")
    # A public function declared without KIVO_API is neither exported nor
    # seen by this check: name it.
    for m in re.finditer(r"^(?!KIVO_API|typedef|static|#|\s)[A-Za-z_][\w \t\*]*?\b(kivo_\w+)\s*\(", text,
                         re.M):
        line = text.count("\n", 0, m.start()) + 1
        faults.append(f"{path}:{line}: {m.group(1)}: declared without KIVO_API")
    for offset, stmt in declarations(text):
        if stmt.lstrip().startswith("KIVO_API\n") or "#define" in text[
                text.rfind("\n", 0, offset) + 1:offset]:
            continue
        decl, is_function, before = declared_name(stmt)
        line = text.count("\n", 0, offset) + 1
        where = f"{path}:{line}: {decl}"
        if pending is not None and decl in pending:
            continue
        comment = preceding_comment(text, offset)
        if comment is None or not comment.startswith("/**"):
            faults.append(f"{where}: no contract comment (/** @brief ... */) before it")
            continue
        if not re.search(r"[@\\]brief\b", comment):
            faults.append(f"{where}: contract comment has no @brief")
        if is_function and returns_value(before) and not re.search(r"[@\\](return|retval)\b",
                                                                    comment):
            faults.append(f"{where}: contract does not say what it returns (@return)")


def main(argv):
    pending = set()
    faults = []
    args = argv[1:]
    pending_file = None
    if len(args) >= 2 and args[0] == "--pending":
        pending_file = args[1]
        with open(pending_file, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                # A merge that left its markers behind must not pass as names.
                if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(\.h)?", line):
                    faults.append(f"{pending_file}:{number}: not a name or header: {line}")
                    continue
                pending.add(line)
        args = args[2:]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    headers = sorted(os.path.join(args[0], n) for n in os.listdir(args[0]) if n.endswith(".h"))
    unlisted = []
    for h in headers:
        check_header(h, None, unlisted)
        check_header(h, pending, faults)
    missing = {fault.split(": ", 2)[1] for fault in unlisted}
    # The list only shrinks: a name documented since must leave it.
    for name in sorted(pending - missing):
        faults.append(f"{pending_file}: {name} has its contract now: remove it from the list")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} contract fault(s): document each named declaration in its header",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
