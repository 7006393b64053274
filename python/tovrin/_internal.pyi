"""Type stubs of the native module tovrin._internal."""

from collections.abc import Iterator, Sequence
from typing import SupportsFloat, SupportsIndex, final

__all__ = ["QGramIndex", "PrefixIndex", "IndexData", "Mapping", "normalize", "ied", "ped"]

@final
class QGramIndex:
    """A q-gram index for fuzzy lookup by prefix or infix edit distance, memory-mapped."""

    @staticmethod
    def build(
        data_file: str,
        index_dir: str,
        q: SupportsIndex = 3,
        distance: str = ...,
        use_synonyms: bool = True,
    ) -> None:
        """Write the q-gram index files of `data_file` into the existing directory `index_dir`.

        `distance` is "ied" (infix edit distance, the default) or "ped" (prefix edit distance).
        """

    @staticmethod
    def load(data_file: str, index_dir: str) -> QGramIndex:
        """Map the q-gram index in `index_dir` that was built from `data_file`."""

    def find_matches(
        self, query: str, delta: SupportsIndex | None = None
    ) -> list[tuple[int, tuple[int, int]]]:
        """Rows with a name within `delta` of the normalised query, as (row id, (distance, edit
        distance)), best first. None picks delta from the query's length; an explicit delta too
        large for a short query raises RuntimeError."""

    def get_type(self) -> str:
        """The kind of index: "qgram"."""

    def get_name(self, id: SupportsIndex) -> str:
        """The name (field 0) of row `id`."""

    def get_row(self, id: SupportsIndex) -> str:
        """The text of row `id`."""

    def get_val(self, id: SupportsIndex, column: SupportsIndex) -> str:
        """Field `column` of row `id`."""

    def sub_index_by_ids(self, ids: Sequence[SupportsIndex]) -> QGramIndex:
        """A view restricted to the rows `ids`, sharing the index's files."""

    def __len__(self) -> int:
        """The number of rows the index covers."""

    def __iter__(self) -> Iterator[str]:
        """The text of every row the index covers, in order."""

    @property
    def data(self) -> IndexData:
        """The data file the index was loaded with."""

    @property
    def q(self) -> int:
        """The length of the q-grams."""

    @property
    def distance(self) -> str:
        """The distance the index was built for: "ied" or "ped"."""

@final
class PrefixIndex:
    """A keyword-prefix index over the names (and synonyms) of a data file, memory-mapped."""

    @staticmethod
    def build(data_file: str, index_dir: str, use_synonyms: bool = True) -> None:
        """Write the prefix index files of `data_file` into the existing directory `index_dir`."""

    @staticmethod
    def load(data_file: str, index_dir: str) -> PrefixIndex:
        """Map the prefix index in `index_dir` that was built from `data_file`."""

    def find_matches(
        self,
        query: str,
        score: str = ...,
        k: SupportsFloat | SupportsIndex = 1.5,
        b: SupportsFloat | SupportsIndex = 0.75,
        min_keyword_length: SupportsIndex | None = None,
        no_refinement: bool = False,
    ) -> list[tuple[int, float]]:
        """Rows with a name word that equals or begins with a query keyword, as (row id, score),
        best first. `score` defaults to "occurrence", the only kind computed; keywords shorter
        than `min_keyword_length` (None means 3) only refine the rows the others found."""

    def get_type(self) -> str:
        """The kind of index: "prefix"."""

    def get_name(self, id: SupportsIndex) -> str:
        """The name (field 0) of row `id`."""

    def get_row(self, id: SupportsIndex) -> str:
        """The text of row `id`."""

    def get_val(self, id: SupportsIndex, column: SupportsIndex) -> str:
        """Field `column` of row `id`."""

    def sub_index_by_ids(self, ids: Sequence[SupportsIndex]) -> PrefixIndex:
        """A view restricted to the rows `ids`, sharing the index's files."""

    def __len__(self) -> int:
        """The number of rows the index covers."""

    def __iter__(self) -> Iterator[str]:
        """The text of every row the index covers, in order."""

    @property
    def data(self) -> IndexData:
        """The data file the index was loaded with."""

@final
class IndexData:
    """A data file: a header line, then one tab-separated UTF-8 row per line, mapped into memory."""

    def __new__(cls, file: str) -> IndexData:
        """Map the data file `file`."""

    def __len__(self) -> int:
        """The number of data rows (the header not counted)."""

    def __getitem__(self, idx: SupportsIndex, /) -> str:
        """The text of row `idx`."""

    def __iter__(self) -> Iterator[str]:
        """The text of every row, in order."""

    def get_row(self, idx: SupportsIndex) -> str | None:
        """The text of row `idx`, or None past the last row."""

    def get_val(self, idx: SupportsIndex, column: SupportsIndex) -> str | None:
        """Field `column` of row `idx`, or None when there is no such row or field."""

@final
class Mapping:
    """Row ids ordered by the identifiers of one column of a data file, found by bisection."""

    @staticmethod
    def build(data: IndexData, mapping_file: str, identifier_column: SupportsIndex) -> None:
        """Write the mapping file of `data` keyed by field `identifier_column`."""

    @staticmethod
    def load(data: IndexData, mapping_file: str) -> Mapping:
        """Read a mapping file built from `data`."""

    def get(self, identifier: str) -> int | None:
        """The row id whose identifier is `identifier`, or None."""

def normalize(name: str) -> str:
    """`name` transliterated to ASCII and lower-cased, as names and queries are indexed."""

def ied(infix: str, string: str) -> int:
    """The infix edit distance: the fewest edits that make `infix` a substring of `string`."""

def ped(prefix: str, string: str, delta: SupportsIndex | None = None) -> int:
    """The prefix edit distance: the fewest edits that make `prefix` a prefix of `string`.

    With `delta`, a distance above it comes back as some value above `delta`, found sooner.
    """
