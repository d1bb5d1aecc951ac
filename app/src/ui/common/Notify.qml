pragma Singleton
import QtQuick

// The app's snack bars. Any screen asks for one here; the window's SnackBar
// shows it. Errors stay 6 seconds, confirmations 4. Texts that a snack bar
// must never cover (the start-up problems, a screen's error line) are kept
// clear while they exist.
QtObject {
  readonly property int errorMs: 6000
  readonly property int confirmMs: 4000
  signal requested(string text, int ms, bool error)
  property var keptClear: []

  // The text form of a value: a text unchanged, an error by its message.
  function textOf(value) {
    if (value === undefined || value === null) return ""
    if (value instanceof Error) return value.message
    return String(value)
  }
  function showError(value) { requested(textOf(value), errorMs, true) }
  function show(text) { requested(text, confirmMs, false) }
  // From the text's making to its end.
  function keepClear(item) { if (keptClear.indexOf(item) < 0) keptClear = keptClear.concat([item]) }
  function release(item) { keptClear = keptClear.filter(i => i !== item) }
}
