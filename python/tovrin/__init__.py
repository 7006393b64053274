"""Fast lookup of named entities in large tab-separated files.

The native module ``tovrin._internal`` holds the indexes and functions; this package re-exports
its names and defines the exception that stands for a fault inside it.
"""


class PanicException(BaseException):
    """A fault inside tovrin, such as index files that do not belong together.

    It derives from BaseException, not Exception, so that ``except Exception`` does not mistake it
    for an ordinary error.
    """


# The native module raises the class above; it looks it up here on its first fault, so the class
# is defined before the module is imported.
from ._internal import IndexData, Mapping, PrefixIndex, QGramIndex, ied, normalize, ped  # noqa: E402

__all__ = [
    "QGramIndex",
    "PrefixIndex",
    "IndexData",
    "Mapping",
    "normalize",
    "ied",
    "ped",
    "PanicException",
]
