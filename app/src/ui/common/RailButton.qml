import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// One destination of the navigation rail: an icon in a pill, its label
// under it, always shown. Enter chooses it as Space does; the keyboard
// focus shows as a ring around the pill.
AbstractButton {
  id: button
  property string iconName
  checkable: false
  implicitWidth: 88
  implicitHeight: 64
  Keys.onReturnPressed: event => press(event)
  Keys.onEnterPressed: event => press(event)
  function press(event) {
    event.accepted = enabled
    if (enabled) clicked()
  }

  contentItem: ColumnLayout {
    spacing: 4
    Rectangle {
      id: pill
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
      FocusRing { control: button; target: pill }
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
