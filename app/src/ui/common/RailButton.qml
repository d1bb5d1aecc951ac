import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// One destination of the navigation rail: an icon in a pill, its label
// under it, always shown.
AbstractButton {
  id: button
  property string iconName
  checkable: false
  implicitWidth: 88
  implicitHeight: 64

  contentItem: ColumnLayout {
    spacing: 4
    Rectangle {
      Layout.alignment: Qt.AlignHCenter
      implicitWidth: 56
      implicitHeight: 32
      radius: 16
      color: button.checked ? Theme.secondaryContainer
                            : (button.hovered ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.08) : "transparent")
      Icon {
        anchors.centerIn: parent
        glyph: button.iconName
        color: button.checked ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
      }
    }
    Label {
      Layout.alignment: Qt.AlignHCenter
      text: button.text
      font.pointSize: 10
      font.weight: button.checked ? Font.DemiBold : Font.Normal
      color: button.checked ? Theme.onSurface : Theme.onSurfaceVariant
    }
  }
}
