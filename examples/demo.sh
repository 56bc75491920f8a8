#!/usr/bin/env bash
# Builds the optimized library and runs the demo host against it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target tervin >/dev/null
exec python3 examples/demo.py build/release/libtervin.so
