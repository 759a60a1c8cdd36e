# shellcheck shell=bash
# Leak settings for tests that run the desktop libraries under the sanitizers.
# Sourced; needs $here, the folder of this file.
#
# The libraries keep process-long allocations (font caches, type
# registrations, the bus connection) that are not ours to report; the
# suppressions name a frame inside those libraries. They are built without
# frame pointers, so the fast unwinder stops before it reaches such a frame:
# take full stacks instead. A leak of our own still fails the test.
export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan-desktop.supp:print_suppressions=0:fast_unwind_on_malloc=0
