import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Pellumar

// A dialog: a rounded, raised surface with its title in a headline and
// its buttons (a DialogButtons) at the end.
Dialog {
  id: dialog
  Material.background: Theme.surfaceContainerHigh
  Material.foreground: Theme.onSurface
  padding: 24
  topPadding: 16
  bottomPadding: 8

  background: Rectangle {
    radius: 28
    color: Theme.surfaceContainerHigh
    layer.enabled: true
    layer.effect: ElevationEffect { elevation: 6 }
  }
  // The scrim over the window: darker in both themes.
  Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
  header: Label {
    objectName: "dialogTitle"
    visible: dialog.title !== ""
    text: dialog.title
    wrapMode: Text.Wrap
    font.pixelSize: 24
    color: Theme.onSurface
    leftPadding: 24
    rightPadding: 24
    topPadding: 24
  }
}
