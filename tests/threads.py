"""Threads at once, switching often: what a test of code shared by threads runs its work in."""
import sys
import threading


def run_threads(work, count=8):
    """Run `work(i)` for i < `count` in as many threads at once, the interpreter switching
    between them every microsecond or so (rather than every 5 ms: interleavings that are
    rare otherwise happen at once). Returns the exceptions they raised."""
    failures, switch = [], sys.getswitchinterval()

    def run(i):
        try:
            work(i)
        except Exception as exc:  # noqa: BLE001 (reported by the caller)
            failures.append(exc)

    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(switch)
    return failures
