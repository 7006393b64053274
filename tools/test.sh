#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core tests, the Python tests against the installed
# wheel (both module variants), and an import of the abi3 wheel under every CPython 3.10+ present.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
python=${PYTHON:-python3}

if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "== installing googletest from Debian"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq libgtest-dev >/dev/null
fi

venv=$root/.venv-test
echo "== virtual environment $venv: installing the build and test tools"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.11" "anyascii==0.3.3" "cmake>=3.26" ninja \
  pytest hypothesis numpy mypy clang-format==23.1.5 ruff==0.17.7

export PATH="$venv/bin:$PATH"  # its cmake and ninja

echo "== wheel: compiling the extension (10 s on 8 cores, 40 s on one)"
rm -rf "$root/dist"
"$venv/bin/python" -m pip wheel -q --no-deps -w "$root/dist" "$root"
wheel=$(ls "$root"/dist/tovrin-*.whl)
echo "$wheel"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"

echo "== formatting of the C++ sources"
git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'tests/cpp/**/*.hpp' 'bench/*.cpp' |
  xargs clang-format --dry-run --Werror

echo "== formatting and lint of the Python code"
ruff format --check --quiet python tests bench tools examples
ruff check --quiet python tests bench tools examples

echo "== C++ tests and the second module variant: compiling"
cmake -B build/ci -S . -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_BUILD_TESTS=ON \
  -DTOVRIN_BUILD_VARIANT=ON -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build build/ci -j"$(nproc)"
ctest --test-dir build/ci --output-on-failure -j"$(nproc)"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer: compiling"
cmake -B build/sanitize -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_SANITIZE=ON \
  -DTOVRIN_BUILD_MODULE=OFF -DTOVRIN_BUILD_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build build/sanitize -j"$(nproc)"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --test-dir build/sanitize --output-on-failure -j"$(nproc)"

echo "== abi3: the one wheel imports under every CPython 3.10+ on this machine"
seen=""
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for candidate in python3.10 python3.11 python3.12 python3.13 python3.14 python3.15 \
  "$pyenv_root"/versions/3.*/bin/python3 /usr/bin/python3.*[0-9]; do
  exe=$(command -v "$candidate" 2>/dev/null) || continue
  "$exe" -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null || continue
  version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  case " $seen " in *" $version "*) continue ;; esac
  seen="$seen $version"
  env_dir=$root/.venv-abi3/$version
  if [ ! -x "$env_dir/bin/python" ] && ! "$exe" -m venv "$env_dir" >/dev/null 2>&1; then
    echo "skipping $exe: it cannot make a virtual environment"
    rm -rf "$env_dir"
    continue
  fi
  "$env_dir/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  (cd /tmp && "$env_dir/bin/python" -c 'import tovrin, tovrin._internal as m; assert tovrin.__all__ == [*m.__all__, "PanicException"]; print("imported under", __import__("sys").version.split()[0], "with", sorted(m.__all__))')
done

echo "== type stubs against the installed module"
(cd /tmp && "$venv/bin/python" -m mypy.stubtest tovrin)

echo "== Python tests"
# The whole run takes about a minute. A test that hangs prints every thread's stack after 5 min and
# the run is killed after 20, so a stuck run fails in bounded time instead of holding CI.
cd /tmp
TOVRIN_VARIANT_MODULE=$root/build/ci/variant/_internal.abi3.so \
  timeout -k 30 1200 "$venv/bin/python" -X dev -m pytest -W error -p no:cacheprovider \
  -o faulthandler_timeout=300 "$root/tests" "$@"
