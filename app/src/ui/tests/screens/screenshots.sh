#!/bin/sh
# Takes the screens' pictures in one Xvfb server of its own, each state in
# the light and in the dark theme (its name ending in -dark), and checks
# each one: it must exist, be 1280x800 and have more than one colour. The
# driver checks the contrast of every text it shows.
# Usage: screenshots.sh DRIVER_QML FOLDER DRIVER_COMMAND...
set -u
qml=$1 folder=$2
shift 2
states="loading setup-empty setup-mismatch-problems setup-keyboard setup-busy recovery-unticked recovery-ticked
  recovery-save-dialog recovery-replace
  unlock-wrong-password unlock-recovery accounts-none accounts-two accounts-add-menu accounts-waiting
  accounts-remove accounts-no-client run-starting run-previews run-upload-start run-uploading run-stopping
  run-finished-ok run-finished-failed run-delete-confirmation error-snackbar
  pairs-empty pairs-three pairs-remove pairs-narrow pairs-keyboard editor-new editor-filled-encrypt editor-edit
  editor-mirror-warning editor-keyboard editor-validation editor-validation-moved settings settings-limit-250
  settings-checking settings-install settings-no-engine settings-change-password settings-password-wrong
  settings-changing-password settings-keyboard settings-problems-snack home-update-banner update-confirmation
  update-download-40 update-download-unknown update-download-failed run-real-engine"
states="$states $(for s in $states; do printf '%s-dark ' "$s"; done)"
mkdir -p "$folder"
for s in $states; do rm -f "$folder/$s.png"; done
# shellcheck disable=SC2086
"$(dirname "$0")/../../../../scripts/with-xvfb" "$@" "$qml" "$folder" $states
status=$?
[ $status -eq 0 ] || echo "the driver ended with $status"
bad=0
present=""
for s in $states; do
  f="$folder/$s.png"
  if [ ! -s "$f" ]; then echo "missing: $f"; bad=1; continue; fi
  present="$present $f"
done
# One reading of all the pictures: the size and the number of colours of each.
if [ -n "$present" ]; then
  # shellcheck disable=SC2086
  report=$(identify -format '%wx%h %k %i\n' $present) || bad=1
  while read -r size colours f; do
    [ -n "$f" ] || continue
    if [ "$size" != "1280x800" ]; then echo "wrong size $size: $f"; bad=1; fi
    if [ "$colours" -le 1 ]; then echo "one colour: $f"; bad=1; fi
  done <<EOF
$report
EOF
fi
[ $bad -eq 0 ] && [ $status -eq 0 ] && echo "all pictures in $folder"
[ $bad -eq 0 ] && [ $status -eq 0 ]
