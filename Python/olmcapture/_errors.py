"""The exceptions of olmcapture."""


class Error(Exception):
    """Any failure of olmcapture: a plug-in or simulator that cannot be
    loaded, a simulator that refuses an action, an image file that cannot be
    read or written, or (as CaptureError) a plug-in's result code."""


class CaptureError(Error):
    """A plug-in operation returned a failure code.

    ``code`` is the interface's result code (for example -5), ``name`` its
    constant ("CAPTURE_TIMEOUT") and ``text`` what it means ("no image arrived
    before the time-out"); ``str()`` names the operation and the reader too.
    """

    def __init__(self, message: str, code: int, name: str = "unknown", text: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.name = name
        self.text = text

    def __reduce__(self):  # keeps code and texts across pickling
        return (type(self), (str(self), self.code, self.name, self.text))
