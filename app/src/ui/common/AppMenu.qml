import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Pellumar

// A menu on a raised surface of the scheme, in either theme.
Menu {
  id: menu
  Material.background: Theme.surfaceContainer
  Material.foreground: Theme.onSurface
  topPadding: 8
  bottomPadding: 8
  background: Rectangle {
    implicitWidth: 200
    implicitHeight: 40
    radius: 4
    color: Theme.surfaceContainer
    layer.enabled: true
    layer.effect: ElevationEffect { elevation: 3 }
  }
}
