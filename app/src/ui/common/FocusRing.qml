import QtQuick
import Pellumar

// The keyboard focus indicator of a control: a ring 3 px wide, 2 px
// outside the shape it surrounds, in the scheme's secondary colour. It
// shows while the focus came from the keyboard (Tab, Shift+Tab, a
// shortcut); a click needs no ring, the pointer is already there.
//
// The ring surrounds `target`: the control's background unless told
// otherwise (an indicator, a slider's handle, the control itself), and is
// drawn as the target's child, so it follows it wherever it moves. (A
// target drawn through a layer would cut the ring at its edges.)
Rectangle {
  id: ring
  required property Item control
  property Item target: control.background ? control.background : control
  // The rounding of the shape it surrounds.
  property real shapeRadius: target && target.radius !== undefined ? target.radius : 0
  readonly property int gap: 2
  readonly property int thickness: 3
  readonly property int reach: gap + thickness
  readonly property bool keyboardFocus: {
    if (!control.activeFocus || !control.enabled) return false
    if (control.visualFocus !== undefined) return control.visualFocus
    const r = control.focusReason
    return r === Qt.TabFocusReason || r === Qt.BacktabFocusReason || r === Qt.ShortcutFocusReason
  }

  parent: target
  x: -reach
  y: -reach
  width: target.width + 2 * reach
  height: target.height + 2 * reach
  radius: shapeRadius > 0 ? shapeRadius + reach : 0
  z: 100
  visible: keyboardFocus
  color: "transparent"
  border.width: thickness
  border.color: Theme.secondary
}
