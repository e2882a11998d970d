"""Objects whose pickles misbehave, for the tests of safe loading and atomic writes."""


class Call:
    """Pickles to a call of `func(*args)`, whatever func is: a plain unpickler loading it
    would run the call (a crafted file)."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


class FailsHalfway:
    """Pickling it raises ValueError, after whatever came before it was written."""

    def __reduce__(self):
        raise ValueError("cannot pickle this")
