"""Opens the bundled sample, builds every index into a temporary directory and searches it."""

import logging
import sys
import tempfile

import tovrin

data_file = sys.argv[1] if len(sys.argv) > 1 else "examples/sample.tsv"
data = tovrin.IndexData(data_file)
print(f"{data_file}: {len(data)} rows")
for row_id in range(min(5, len(data))):
    name = data.get_val(row_id, 0)
    print(f"  row {row_id}: {name!r} -> normalised {tovrin.normalize(name)!r}")

logging.basicConfig(level=logging.DEBUG, format="  log %(name)s: %(message)s", stream=sys.stdout)
with tempfile.TemporaryDirectory() as index_dir:
    tovrin.PrefixIndex.build(data_file, index_dir)
    prefix = tovrin.PrefixIndex.load(data_file, index_dir)
    for query in ["new", "berl", "st louis", "moskau", "sao pa"]:
        hits = prefix.find_matches(query)[:3]
        print(f"prefix {query!r}: " + ", ".join(f"{prefix.get_name(r)} ({s:.2f})" for r, s in hits))

    tovrin.QGramIndex.build(data_file, index_dir, q=3, distance="ped")
    qgram = tovrin.QGramIndex.load(data_file, index_dir)
    for query, delta in [("berln", 1), ("Zuerich", 2), ("munchen", 1), ("neu york", 2)]:
        hits = qgram.find_matches(query, delta)[:3]
        print(f"fuzzy {query!r} within {delta}: " + ", ".join(f"{qgram.get_name(r)} {d}" for r, d in hits))

    mapping_file = f"{index_dir}/mapping"
    tovrin.Mapping.build(data, mapping_file, 1)
    mapping = tovrin.Mapping.load(data, mapping_file)
    for identifier in ["Q72", "Q1490", "Q0"]:
        row_id = mapping.get(identifier)
        print(f"id {identifier}: " + (data.get_val(row_id, 0) if row_id is not None else "not found"))

print("ped('berl', 'berlin') =", tovrin.ped("berl", "berlin"), "; ied('york', 'new york') =", tovrin.ied("york", "new york"))
