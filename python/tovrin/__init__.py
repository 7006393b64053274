"""Fast lookup of named entities in large tab-separated files.

The native module ``tovrin._internal`` holds everything; this package re-exports its names.
"""

from . import _internal
from ._internal import *  # noqa: F401,F403

__all__ = list(_internal.__all__)
