"""The quoting that keeps texts from the machine literal in the scripts: zsh
(which runs the scripts) and sh (which runs the crontab filter) read each
form back as the text itself, and AppleScript's string holds a path that the
shell then takes as one word."""

import os
import subprocess
import unittest

TOOL = os.path.join(os.environ.get("ZORVEX_MAC_APPS_DIR", ""), "zorvex_script_words")
TEXTS = [
    "/Users/mara/Documents/Quorvel_Files",
    "/Users/a b/Documents/Quorvel_Files",
    '/Users/say "hi"/Documents',
    "/Users/$HOME/${PATH}/$(id)/Documents",
    "/Users/`id`/Documents",
    "/Users/back\\slash\\/Documents",
    "/Users/it's/Documents",
    "/Users/line\nfeed/Documents",
    "/Users/glob*?[a]/~/Documents",
    "Quorvel",
    "",
]


def forms(texts):
    out = subprocess.run([TOOL] + texts, capture_output=True, check=True).stdout.decode()
    parts = out.split("\0")[:-1]
    return [parts[i:i + 3] for i in range(0, len(parts), 3)]


def shell_words(shell, word_text):
    """The words that shell makes of word_text."""
    options = ["-f"] if shell.endswith("zsh") else []
    out = subprocess.run([shell] + options + ["-c", "printf '%s\\0' " + word_text],
                         capture_output=True, check=True).stdout.decode()
    return out.split("\0")[:-1]


def applescript_string(source):
    """The text of the string literal in 'do shell script "..."'."""
    head, tail = 'on run\ndo shell script "', '"\nend run'
    assert source.startswith(head) and source.endswith(tail), source
    literal = source[len(head):-len(tail)]
    text, i = "", 0
    while i < len(literal):
        if literal[i] == "\\":
            i += 1
        text += literal[i]
        i += 1
    return text


class ScriptWords(unittest.TestCase):
    def test_each_form_reads_back_as_the_text(self):
        for text, (double, single, source) in zip(TEXTS, forms(TEXTS)):
            with self.subTest(text=text):
                self.assertTrue(double.startswith('"') and double.endswith('"'))
                for shell in ("/usr/bin/zsh", "/bin/sh"):
                    self.assertEqual(shell_words(shell, double), [text])
                    self.assertEqual(shell_words(shell, single), [text])
                command = applescript_string(source)
                self.assertEqual(shell_words("/bin/sh", command), [text])

    def test_plain_texts_keep_the_fixed_lines(self):
        (double, single, source), = forms(["/var/folders/xy/T/uninstaller"])
        self.assertEqual(double, '"/var/folders/xy/T/uninstaller"')
        self.assertEqual(single, "'/var/folders/xy/T/uninstaller'")
        self.assertEqual(source, 'on run\ndo shell script "/var/folders/xy/T/uninstaller"\nend run')


if __name__ == "__main__":
    unittest.main()
