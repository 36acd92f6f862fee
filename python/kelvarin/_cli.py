"""The kelvarin command of an installed package: runs the tool binary shipped
inside it, with the same arguments, so that its exit status is the tool's."""

import os
import pathlib
import sys

_HERE = pathlib.Path(__file__).resolve().parent


def tool_path():
    """The tool beside the package (installed), else in the build/ directory
    of a source checkout; None when neither is there."""
    for path in (_HERE / "bin" / "kelvarin", _HERE.parent.parent / "build" / "tools" / "kelvarin"):
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None


def main():
    tool = tool_path()
    if tool is None:
        print(f"kelvarin: the tool is missing from {_HERE / 'bin'}; reinstall the package", file=sys.stderr)
        return 127
    argv = list(sys.argv) if sys.argv and sys.argv[0] else ["kelvarin", *sys.argv[1:]]
    os.execv(tool, argv)


if __name__ == "__main__":
    sys.exit(main())
