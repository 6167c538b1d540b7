#!/bin/sh
# The demo: a sample stack generated here, and the analyses run on it.
set -e
BUILD=${1:-build}
echo "demo: nothing to run yet (the analyses land with the next issues)"
