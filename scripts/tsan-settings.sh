# The thread sanitizer build's settings, sourced by test.sh and
# repeat-under-tsan.sh from the top folder, so that a repeated test runs
# exactly as in ./test.sh.
# shellcheck shell=bash disable=SC2034
tsan_arguments=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TSAN=ON)
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
