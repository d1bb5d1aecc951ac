import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Pellumar

// A card: a raised, rounded surface holding one block of a page.
Pane {
  id: card
  property color fill: Theme.surfaceContainerLow
  property int elevation: 1
  padding: 16
  Material.background: fill
  background: Rectangle {
    radius: 12
    color: card.fill
    layer.enabled: card.elevation > 0
    layer.effect: ElevationEffect { elevation: card.elevation }
  }
}
