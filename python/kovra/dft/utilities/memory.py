"""Stand-in for the DFT layer's memory report."""
import resource
import sys

__all__ = ["maxrss"]


def maxrss():
    """Peak resident memory of this process so far, in bytes."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux reports kibibytes, macOS bytes.
    return int(peak) if sys.platform == "darwin" else int(peak) * 1024
