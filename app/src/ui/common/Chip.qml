import QtQuick
import QtQuick.Controls
import Pellumar

// A small label in a rounded outline, or on `fill` when one is given.
Rectangle {
  id: chip
  property alias text: label.text
  property bool filled: false
  property color fill: Theme.surface
  property color textColor: Theme.onSurfaceVariant
  implicitWidth: label.implicitWidth + 20
  implicitHeight: 28
  radius: 8
  color: filled ? fill : "transparent"
  border.width: 1
  border.color: filled ? fill : Theme.outlineVariant

  Label {
    id: label
    objectName: "chipText"
    anchors.centerIn: parent
    font.pointSize: 10
    color: chip.textColor
  }
}
