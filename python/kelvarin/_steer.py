"""Ctrl-C during a long library call.

A library call holds the thread that made it until it returns, and Python runs
its signal handlers on the main thread only between bytecodes, so a
KeyboardInterrupt would wait for the whole call. A long call made on the main
thread therefore runs on a helper thread while the main thread waits in short
steps; a Ctrl-C asks the library to stop (kv_stop and its kin are safe while
the call runs), and the call ends at its next step with what it has, leaving
the handle as a run of the steps it completed leaves it. The flag is then
withdrawn, so the handle's next call goes the distance, and the
KeyboardInterrupt goes on up.

The wait for that step is not cut short by a second Ctrl-C: the call still
uses the handle, which a with-block or the garbage collector could otherwise
free under it. A step is one sweep, tabu iteration or replica-exchange round.
"""

import concurrent.futures
import threading

from ._handle import real
from ._native import KelvarinError

# Below this many spin updates a call ends within milliseconds: it runs
# directly, without a helper thread.
LONG = 1 << 20

_WAIT = 0.05  # seconds between looks at a Ctrl-C


def _wait(ended, stopping):
    """Waits for the lock ended to come free. A KeyboardInterrupt while
    waiting calls stopping() once and the wait goes on. Returns whether one
    came. (A lock, not Thread.join: a join cut short by a KeyboardInterrupt
    can report a running thread as ended.)"""
    interrupted = False
    while True:
        try:
            if ended.acquire(timeout=_WAIT):
                return interrupted
        except KeyboardInterrupt:
            if not interrupted:
                interrupted = True
                stopping()


def call(stop, clear, work, call_args, updates):
    """work(*call_args), stoppable by Ctrl-C as the module says when it is
    long (updates spin updates or more) and made on the main thread. stop and
    clear set and withdraw the handle's stop request."""
    result, interrupted = run(stop, clear, work, call_args, updates)
    if interrupted:
        raise KeyboardInterrupt
    return result


def run(stop, clear, work, call_args, updates):
    """As call, but a Ctrl-C does not raise: returns (the stopped call's
    result, True), or (its result, False) when it ran to the end."""
    if updates < LONG or threading.current_thread() is not threading.main_thread():
        return work(*call_args), False
    box = {}
    ended = threading.Lock()
    ended.acquire()

    def work_then_release():
        try:
            box["result"] = work(*call_args)
        except BaseException as e:  # handed to the caller's thread
            box["error"] = e
        finally:
            ended.release()

    threading.Thread(target=work_then_release, name="kelvarin call", daemon=True).start()
    interrupted = _wait(ended, stop)
    if interrupted:
        clear()
    if "error" in box:
        raise box["error"]
    return box["result"], interrupted


def results(futures):
    """The futures' results in order. When one raises (a Ctrl-C included),
    the tasks not begun are withdrawn and the error goes on up; the executor
    is the caller's, so it is not shut down."""
    try:
        return [future.result() for future in futures]
    except BaseException:
        for future in futures:
            future.cancel()
        raise


def finish(futures):
    """Waits until every future is done (begun tasks stop at their next step,
    the rest are withdrawn), a further Ctrl-C notwithstanding."""
    for future in futures:
        future.cancel()
    while not all(future.done() for future in futures):
        try:
            concurrent.futures.wait(futures, timeout=_WAIT)
        except KeyboardInterrupt:
            pass


class Deadline:
    """A time limit on the calls made inside a with-block: when seconds pass,
    stop() asks the library to stop them at their next step; on leaving, the
    request is withdrawn (clear()) and expired says whether it came. seconds
    None sets no limit."""

    def __init__(self, seconds, stop, clear):
        self._stop, self._clear = stop, clear
        self._fired = threading.Event()
        self._timer = None
        if seconds is not None:
            self._timer = threading.Timer(seconds, self._expire)
            self._timer.daemon = True

    def _expire(self):
        self._fired.set()
        self._stop()

    @property
    def expired(self):
        return self._fired.is_set()

    def __enter__(self):
        if self._timer is not None:
            self._timer.start()
        return self

    def __exit__(self, *exc):
        if self._timer is not None:
            self._timer.cancel()
            self._timer.join()
            if self.expired:
                self._clear()
        return False


def seconds(value, name="time_limit"):
    """A time limit checked: None, or a finite number of seconds >= 0."""
    if value is None:
        return None
    value = real(value, name)
    if not 0.0 <= value < float("inf"):
        raise KelvarinError(f"{name} must be a number of seconds >= 0, not {value!r}")
    return value
