"""Writes the transliteration table (placeholder until the generated table lands)."""
import sys

with open(sys.argv[1], "w") as f:
    f.write("// Generated; intentionally empty for now.\n")
