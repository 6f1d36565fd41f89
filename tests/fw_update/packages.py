"""Signed firmware packages for the process tests, with the real gpg: a
trusted signer and another key, made once per run in a private home."""

import os
import shlex
import subprocess
import tempfile

import make_zip


def _run(line):
    subprocess.run(line, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Signers:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="zorvex-py-gpg-")
        self.trusted = self._make("Trusted Signer <signer@example.org>")
        self.other = self._make("Other Key <other@example.org>")

    def gpg(self):
        return "gpg --batch --quiet --homedir %s --pinentry-mode loopback --passphrase ''" % shlex.quote(self.home)

    def _make(self, uid):
        _run("%s --quick-gen-key %s ed25519 sign never" % (self.gpg(), shlex.quote(uid)))
        out = subprocess.run("%s --with-colons --fingerprint --list-keys %s" % (self.gpg(), shlex.quote(uid)),
                             shell=True, check=True, capture_output=True, text=True).stdout
        return [l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:")][0]

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.home])


def build(signers, root, marks, signer=None, status=0, sleep=0, leave_behind=None, list_recipe=True,
          recipe_after=None, break_tool_line=False, payload=0):
    """A package folder at root whose tool bin/update.sh appends "cwd|args" to marks.

    With leave_behind, the tool first starts a process in a session of its own that
    holds the tool's outputs for 600 s, and appends its pid to that file; the
    process carries LEFT_BEHIND=<that file> in its environment. Its signed
    list covers ../recipe.xml unless list_recipe is false; recipe_after replaces the
    recipe once the list is signed; break_tool_line takes a digit off the digest on
    the tool's line before signing; with payload, fw.bin is that many random bytes."""
    tool = os.path.join(root, "bin")
    os.makedirs(tool)
    with open(os.path.join(root, "recipe.xml"), "w") as f:
        f.write('<Recipe PackageVersion="1"><Module Type="scaler"><Folder>bin</Folder>'
                '<Executable>update.sh</Executable><Firmware>fw.bin</Firmware>'
                '<Arguments>--flash fw.bin</Arguments></Module></Recipe>\n')
    with open(os.path.join(tool, "update.sh"), "w") as f:
        f.write("#!/bin/sh\n")
        if leave_behind:
            f.write("LEFT_BEHIND=%s setsid sleep 600 &\necho $! >> %s\n"
                    % (shlex.quote(leave_behind), shlex.quote(leave_behind)))
        f.write("sleep %d\necho \"$(pwd)|$*\" >> %s\nexit %d\n" % (sleep, shlex.quote(marks), status))
    with open(os.path.join(tool, "fw.bin"), "wb") as f:
        f.write(os.urandom(payload) if payload else b"firmware\n")
    q = shlex.quote(tool)
    _run("cd %s && sha256sum update.sh fw.bin %s > 256files" % (q, "../recipe.xml" if list_recipe else ""))
    if break_tool_line:
        _run("cd %s && sed -i 's/^.\\(.*  update.sh\\)$/\\1/' 256files" % q)
    _run("cd %s && %s --yes --local-user %s --detach-sign -o 256files.gpg 256files"
         % (q, signers.gpg(), signer or signers.trusted))
    _run("%s --export %s %s > %s/zorvexkeys.gpg" % (signers.gpg(), signers.trusted, signers.other, q))
    if recipe_after is not None:
        with open(os.path.join(root, "recipe.xml"), "w") as f:
            f.write(recipe_after)


def zip_with(folder, archive, extra):
    """Zips the files below folder and then the entries extra (make_zip.py's form)."""
    entries = []
    for top, _, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                entries.append([os.path.relpath(path, folder), f.read()])
    make_zip.write(archive, entries + extra)


def zip_folder(folder, archive):
    _run("cd %s && zip -qr %s ." % (shlex.quote(folder), shlex.quote(archive)))
