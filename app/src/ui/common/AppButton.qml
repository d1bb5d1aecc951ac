import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Pellumar

// The app's buttons: "filled" for the one main action of a view, "tonal",
// "outlined" for the actions beside it and "text" for the least ones. Each
// is fully rounded and 40 high, its label in the case it is written;
// `danger` draws a filled button in the error colour. A disabled button
// keeps its label readable: a busy button tells what it waits for. Enter
// presses the focused button as Space does, and the keyboard focus shows as
// a ring around it.
Button {
  id: button
  property string kind: "filled"
  property bool danger: false
  readonly property bool _solid: kind === "filled" || kind === "tonal"
  readonly property color containerColor:
      !enabled ? (_solid ? Theme.disabledContainer : "transparent")
      : kind === "filled" ? (danger ? Theme.error : Theme.primary)
      : kind === "tonal" ? Theme.secondaryContainer : "transparent"
  readonly property color labelColor:
      !enabled ? Theme.disabledContent
      : kind === "filled" ? (danger ? Theme.onError : Theme.onPrimary)
      : kind === "tonal" ? Theme.onSecondaryContainer : (danger ? Theme.error : Theme.primary)

  highlighted: kind === "filled"
  flat: !_solid
  Material.accent: danger ? Theme.error : Theme.primary
  Material.foreground: labelColor
  Material.elevation: 0
  font.capitalization: Font.MixedCase
  font.weight: Font.Medium
  font.pixelSize: 14
  icon.color: labelColor
  icon.width: 18
  icon.height: 18
  spacing: 8
  topInset: 4
  bottomInset: 4
  topPadding: 4
  bottomPadding: 4
  leftPadding: kind === "text" ? 12 : icon.source != "" ? 16 : 24
  rightPadding: kind === "text" ? (icon.source != "" ? 16 : 12) : 24
  implicitHeight: 48
  Keys.onReturnPressed: event => press(event)
  Keys.onEnterPressed: event => press(event)
  function press(event) {
    event.accepted = enabled
    if (enabled) clicked()
  }

  contentItem: IconLabel {
    spacing: button.spacing
    mirrored: button.mirrored
    display: button.display
    icon: button.icon
    text: button.text
    font: button.font
    color: button.labelColor
  }

  background: Rectangle {
    implicitWidth: 64
    implicitHeight: 40
    radius: height / 2
    color: button.containerColor
    border.width: button.kind === "outlined" ? 1 : 0
    border.color: button.enabled ? Theme.outline : Theme.disabledContainer
    // The state layer: hover, focus and press tint the button in its
    // label's colour.
    Rectangle {
      anchors.fill: parent
      radius: parent.radius
      color: button.labelColor
      opacity: !button.enabled ? 0 : button.down ? 0.12 : (button.hovered || button.visualFocus) ? 0.08 : 0
    }
  }
  FocusRing { control: button }
}
