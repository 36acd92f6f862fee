"""Checkpoint files: the library's bytes, written so that a crash or a full
disk never leaves half a file where a good one was."""

import ctypes
import os
import tempfile

from ._native import KelvarinError, lib, read_bytes


def save(function, ptr, path):
    """Writes function(ptr)'s checkpoint bytes to path atomically: into a
    temporary file beside it, flushed to disk, then renamed over it."""
    data = read_bytes(function, ptr)
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".partial")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        # mkstemp makes the file private; give it what a new file would get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:  # the rename itself survives a crash once the folder is flushed
        dir_fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def load(function, path):
    """The pointer function makes of the bytes of the file at path (or of
    bytes given directly)."""
    if isinstance(path, (bytes, bytearray, memoryview)):
        data = bytes(path)
    else:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise KelvarinError(f"cannot read the checkpoint {os.fspath(path)}: {e.strerror}") from None
    buf = ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))
    try:
        return function(buf, len(data))
    except KelvarinError as e:
        if isinstance(path, (bytes, bytearray, memoryview)):
            raise
        raise KelvarinError(f"{os.fspath(path)}: {e}") from None
