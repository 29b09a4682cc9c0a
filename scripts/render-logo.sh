#!/usr/bin/env bash
# Renders the application mark frontend/logo.png (256 x 256 RGBA) from its
# source frontend/logo.svg. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 256 --height 256 --format png --output frontend/logo.png frontend/logo.svg
