#!/usr/bin/python3
"""Checks the snippets and links of README.md and docs/*.md as a reader would use them.

- every ```cpp block compiles on its own with nothing but the project's include path;
- every ```sh block parses (bash -n), and every `$ ` line of a ```console block too;
- every `vexlo ...` command in them names a real subcommand and only options that
  subcommand's --help lists, and `vexlo SUBCOMMAND --help` runs;
- every `make TARGET` in them names a target of the Makefile;
- every relative link points at a file that exists, and at a heading there;
- the manual page docs/vexlo.1 reads without warnings in man and lexgrog (where
  they are installed) and fits 80 columns, as source and as shown.

Bounded: each compile or run has a time-out. Exit code 0 when all holds, 1 otherwise.
"""
import argparse
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)
LINK = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", path.read_text(), re.M)}


def console_commands(block):
    """The commands of a transcript (`$ ` lines, with the lines a quote carries on)
    and what each printed."""
    result = []
    lines = block.splitlines()
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            if result:
                result[-1][1].append(lines[i])
            i += 1
            continue
        command = lines[i][2:]
        i += 1
        while command.count('"') % 2 == 1 and i < len(lines):
            command += "\n" + lines[i]
            i += 1
        result.append((command, []))
    return [(c, "".join(l + "\n" for l in out)) for c, out in result]


class Checker:
    def __init__(self, args):
        self.args = args
        self.root = pathlib.Path(args.source)
        self.failures = []
        self.helps = {}
        self.subcommands = None
        makefile = (self.root / "Makefile").read_text()
        self.make_targets = set(re.findall(r"^([\w.-]+):", makefile, re.M))

    def fail(self, where, what):
        self.failures.append(f"{where}: {what}")

    def run(self, argv, timeout=60, stdin=None):
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, input=stdin)

    def help_of(self, sub):
        if sub not in self.helps:
            argv = [self.args.vexlo] + sub.split() + ["--help"]  # "history export": two words
            r = self.run(argv)
            self.helps[sub] = r.stdout if r.returncode == 0 else None
        return self.helps[sub]

    def known_subcommands(self):
        if self.subcommands is None:
            text = self.help_of("") or ""
            part = text[text.find("Subcommands:"):]
            self.subcommands = set(re.findall(r"^  (\w+) ", part, re.M))
        return self.subcommands

    def check_cpp(self, where, block, work):
        file = work / f"snippet_{len(list(work.iterdir()))}.cpp"
        file.write_text(block)
        r = self.run([self.args.cxx, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra",
                      "-I" + str(self.root), str(file)], timeout=300)
        if r.returncode != 0:
            self.fail(where, f"C++ block does not compile as shown:\n{block}\n{r.stderr}")

    def check_command(self, where, words):
        if not words:
            return
        program = words[0]
        if program == "make":
            for target in words[1:]:
                if "=" not in target and not target.startswith("-") and target not in self.make_targets:
                    self.fail(where, f"`make {target}`: the Makefile has no such target")
            return
        if program != "vexlo" and not program.endswith("/vexlo"):
            return
        if not self.args.vexlo:
            return
        rest = words[1:]
        sub = next((w for w in rest if not w.startswith("-")), None)
        if sub is not None and sub not in self.known_subcommands():
            self.fail(where, f"`vexlo {sub}`: no such subcommand")
            return
        # A subcommand's own subcommands ("vexlo history export --csv").
        after = rest[rest.index(sub) + 1:] if sub is not None else []
        while after and not after[0].startswith("-"):
            text = self.help_of(sub) or ""
            part = text[text.find("Subcommands:"):] if "Subcommands:" in text else ""
            if after[0] not in re.findall(r"^  (\w+) ", part, re.M):
                break
            sub += " " + after.pop(0)
        help_text = self.help_of(sub or "")
        if help_text is None:
            self.fail(where, f"`vexlo {sub or ''} --help` failed")
            return
        for word in rest:
            if word.startswith("-") and word != "-":
                name = word.split("=", 1)[0]
                if not re.search(r"(^|[\s,])" + re.escape(name) + r"\b", help_text, re.M):
                    self.fail(where, f"`{' '.join(words)}`: vexlo {sub or ''} --help has no {name}")

    def check_shell_line(self, where, line):
        # Each command of a pipeline or list, with comments left out.
        try:
            lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
            lexer.whitespace_split = True
            lexer.commenters = "#"
            tokens = list(lexer)
        except ValueError as e:
            self.fail(where, f"cannot split `{line}`: {e}")
            return
        command = []
        for token in tokens + [";"]:
            if token and set(token) <= set(";&|"):
                if command and command[0] == "cd":
                    command = []
                self.check_command(where, command)
                command = []
            elif not command and re.match(r"^\w+=", token):
                continue  # an environment assignment in front of the command
            else:
                command.append(token)

    def check_transcript(self, where, command, output):
        # Transcripts of commands that need no network, display or time are run and
        # must print what the page shows.
        if not self.args.vexlo or not re.match(r"^(echo|printf) .*\| *build/bin/vexlo decode ", command, re.S):
            return
        real = command.replace("build/bin/vexlo", shlex.quote(self.args.vexlo))
        r = self.run(["bash", "-c", real])
        if r.stdout != output:
            self.fail(where, f"`{command}` prints\n{r.stdout}\nnot as shown:\n{output}")

    def bash_parses(self, where, text):
        r = self.run(["bash", "-n"], stdin=text)
        if r.returncode != 0:
            self.fail(where, f"shell text does not parse:\n{text}\n{r.stderr}")

    def check_file(self, path, work):
        text = path.read_text()
        name = path.relative_to(self.root)
        for m in FENCE.finditer(text):
            lang, block = m.group(1), m.group(2)
            where = f"{name}:{text.count(chr(10), 0, m.start()) + 1}"
            if lang == "cpp":
                self.check_cpp(where, block, work)
            elif lang == "sh":
                self.bash_parses(where, block)
                for line in block.replace("\\\n", " ").splitlines():
                    self.check_shell_line(where, line)
            elif lang == "console":
                for command, output in console_commands(block):
                    self.bash_parses(where, command + "\n")
                    self.check_shell_line(where, command.replace("\n", " "))
                    self.check_transcript(where, command, output)
        for m in LINK.finditer(text):
            target = m.group(1)
            if re.match(r"^[a-z]+:", target):
                continue
            file, _, anchor = target.partition("#")
            dest = (path.parent / file) if file else path
            where = f"{name}:{text.count(chr(10), 0, m.start()) + 1}"
            if not dest.exists():
                self.fail(where, f"link to {target}: no such file")
            elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                self.fail(where, f"link to {target}: {dest.name} has no such heading")


def check_man_page(checker):
    page = checker.root / "docs" / "vexlo.1"
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if len(line) > 80:
            checker.fail(f"docs/vexlo.1:{number}", "longer than 80 columns")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", "--warnings", str(page)], capture_output=True, text=True,
                           timeout=60, env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"})
        if r.returncode != 0 or r.stderr:
            checker.fail("docs/vexlo.1", f"man -l --warnings: {r.stderr}")
        for line in r.stdout.splitlines():
            if len(line) > 80:
                checker.fail("docs/vexlo.1", f"shown wider than 80 columns: {line}")
    if shutil.which("lexgrog"):
        r = subprocess.run(["lexgrog", str(page)], capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stderr or "vexlo - " not in r.stdout:
            checker.fail("docs/vexlo.1", f"lexgrog: {r.stdout}{r.stderr}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--vexlo", default="")
    args = parser.parse_args()
    checker = Checker(args)
    files = [checker.root / "README.md"] + sorted((checker.root / "docs").glob("*.md"))
    with tempfile.TemporaryDirectory() as work:
        for path in files:
            checker.check_file(path, pathlib.Path(work))
    check_man_page(checker)
    if checker.failures:
        print("\n\n".join(checker.failures))
        return 1
    print(f"checked {', '.join(str(f.relative_to(checker.root)) for f in files)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
