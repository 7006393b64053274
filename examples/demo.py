"""Opens the bundled sample, builds every index into a temporary directory and searches it.

Each hit is shown as its name, its identifier (column 1) and its country (column 3), so rows
that share a name can be told apart.
"""

import logging
import sys
import tempfile

import tovrin

data_file = sys.argv[1] if len(sys.argv) > 1 else "examples/sample.tsv"
data = tovrin.IndexData(data_file)


def row(row_id):
    """A row as "name [identifier, country]"."""
    return f"{data.get_val(row_id, 0)} [{data.get_val(row_id, 1)}, {data.get_val(row_id, 3)}]"


print(f"{data_file}: {len(data)} rows; row 0 is {data[0]!r}")
print("normalize() is what names and queries go through before they are compared:")
for row_id in range(min(5, len(data))):
    name = data.get_val(row_id, 0)
    print(f"  row {row_id}: {name!r} -> {tovrin.normalize(name)!r}")

with tempfile.TemporaryDirectory() as index_dir:
    print()
    print("Prefix search: rows with a name or synonym that has a word beginning with a query")
    print("keyword. The score, of the row's best name, adds 1 per keyword that is a whole word of")
    print("it and 0.75 per keyword that only begins one, takes 0.5 per keyword found nowhere and")
    print("0.25 per word of the name left over: higher is better, and it can be 0 or negative.")
    print("Each search also writes a debug record to the logger 'tovrin.prefix' (the 'log' lines;")
    print("logging is set up before the first search, since the module reads the logger's level")
    print("once, at its first record).")
    logging.basicConfig(
        level=logging.DEBUG, format="    log %(name)s: %(message)s", stream=sys.stdout
    )
    tovrin.PrefixIndex.build(data_file, index_dir)
    prefix = tovrin.PrefixIndex.load(data_file, index_dir)
    for query in ["new", "berl", "st louis", "moskau", "sao pa"]:
        hits = prefix.find_matches(query)[:3]
        shown = ", ".join(f"{row(r)} score {s:.2f}" for r, s in hits)
        print(f"  {query!r}: {shown or 'nothing'}")

    print()
    print("Fuzzy search (q-gram index built for the prefix edit distance): rows with a name or")
    print("synonym whose beginning is within delta edits of the query. Each hit shows, for its")
    print("closest name, (ped, levenshtein): the edits that make the query a prefix of the name,")
    print("then those that make it the whole name; hits are ranked by both, fewest first.")
    tovrin.QGramIndex.build(data_file, index_dir, q=3, distance="ped")
    qgram = tovrin.QGramIndex.load(data_file, index_dir)
    for query, delta in [("berln", 1), ("Zuerich", 2), ("munchen", 1), ("neu york", 2)]:
        hits = qgram.find_matches(query, delta)[:3]
        shown = ", ".join(f"{row(r)} {d}" for r, d in hits)
        print(f"  {query!r} within {delta}: {shown or 'nothing'}")

    print()
    print("Mapping: the row of an identifier (column 1), found by bisection.")
    mapping_file = f"{index_dir}/ids.mapping"
    tovrin.Mapping.build(data, mapping_file, 1)
    mapping = tovrin.Mapping.load(data, mapping_file)
    for identifier in ["Q72", "Q1490", "Q0"]:
        row_id = mapping.get(identifier)
        print(
            f"  {identifier}: " + (f"row {row_id}, {row(row_id)}" if row_id is not None else "none")
        )

print()
print("The distances on their own, in edits:")
print("  ped('berl', 'berlin') =", tovrin.ped("berl", "berlin"), "(a prefix of it)")
print("  ied('york', 'new york') =", tovrin.ied("york", "new york"), "(a substring of it)")
print("  ied('yrok', 'new york') =", tovrin.ied("yrok", "new york"))
