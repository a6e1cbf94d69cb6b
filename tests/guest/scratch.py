"""Work directories of a guest-test driver: they go when the driver ends
well (passed or skipped) and stay, their paths said, for a failure's logs."""
import shutil
import tempfile

_dirs = []


def scratch_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    _dirs.append(path)
    return path


def finish(rc):
    """The driver's exit code, after its work directories are dealt with."""
    for path in _dirs:
        if rc in (0, 77, None):
            shutil.rmtree(path, ignore_errors=True)
        else:
            print("work directory kept: %s" % path)
    return rc
