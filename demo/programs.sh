# shellcheck shell=bash
# What the demo runs, as build targets and as their paths in the build tree:
# the window, the helper and our stand-ins of the Mac's tools it needs
# (networksetup for the helper, osascript for the install prompt, launchctl
# for the install scripts and the login item). scripts/run.sh builds these
# and nothing else; scripts/demo.sh checks that they are there.
# shellcheck disable=SC2034  # read by the scripts that source this
DEMO_TARGETS="korvale korvale-helper networksetup osascript launchctl"
# shellcheck disable=SC2034
DEMO_PROGRAMS="app/korvale cmd/korvale-helper/korvale-helper cmd/korvale-helper/networksetup tools/osascript tools/launchctl"
