import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar

// A button drawn as an outline in the primary colour, for the second
// actions beside a filled one.
Button {
  id: button
  flat: true
  Material.foreground: Theme.primary
  background: Rectangle {
    implicitWidth: 64
    implicitHeight: 40
    radius: 20
    color: button.down ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
         : button.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08) : "transparent"
    border.width: 1
    border.color: button.enabled ? Theme.outline : Theme.outlineVariant
  }
}
