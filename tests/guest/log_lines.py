"""Reading a serial log or console that the guest is still writing.

A pattern tried on such a text while it grows can match a line that has
only half arrived: "^x (.*)$" in multi-line mode takes "100" out of a line
that goes on to say "1000", because "$" also matches at the end of the
text. So the drivers judge whole lines only, the text up to its last
newline; the line after it is judged once it ends, or once nothing more
can come (the emulator has exited).

The one unended line judged at once is a prompt (a pattern the caller
gives, tried on that line alone): a program that waits for input leaves
its prompt without a newline, and nothing follows it until the driver
types.
"""


def whole_lines(text, prompt=None):
    """The part of text, a log still being written, that can be judged:
    up to and with its last newline, and the line after that when prompt
    (a compiled pattern) matches it to its end."""
    end = text.rfind("\n") + 1
    if end < len(text) and prompt is not None and prompt.fullmatch(text, end):
        return text
    return text[:end]


def read_whole_lines(path, ended=False, raw=False):
    """The whole lines of the log file at path ("" while it does not
    exist), decoded as Latin-1, all of it once ended says that nothing
    more will be written. Line ends read as a file opened as text reads
    them ("\r\n" and a lone "\r" as "\n": the serial console ends a line
    with "\n\r"), unless raw."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
    except FileNotFoundError:
        return ""
    if not ended:
        text = whole_lines(text)
    return text if raw else text.replace("\r\n", "\n").replace("\r", "\n")


class LineSplitter:
    """Cuts bytes that arrive in pieces into whole lines, each decoded as
    Latin-1 without its line end (the serial console ends a line with
    "\\n\\r": the "\\r" arrives at the start of the next line)."""

    def __init__(self):
        self.partial = b""

    def feed(self, chunk):
        """The lines that chunk ends, in order."""
        *complete, self.partial = (self.partial + chunk).split(b"\n")
        return [raw.decode("latin-1").strip("\r") for raw in complete]

    def rest(self):
        """The unended line, for when nothing more will come ("" if none)."""
        return self.partial.decode("latin-1").strip("\r")
