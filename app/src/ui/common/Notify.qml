pragma Singleton
import QtQuick

// The app's snack bars. Any screen asks for one here; the window's SnackBar
// shows it. Errors stay 6 seconds, confirmations 4.
QtObject {
  readonly property int errorMs: 6000
  readonly property int confirmMs: 4000
  signal requested(string text, int ms, bool error)

  // The text form of a value: a text unchanged, an error by its message.
  function textOf(value) {
    if (value === undefined || value === null) return ""
    if (value instanceof Error) return value.message
    return String(value)
  }
  function showError(value) { requested(textOf(value), errorMs, true) }
  function show(text) { requested(text, confirmMs, false) }
}
