import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The navigation rail: a head, the destinations (one chosen) and a foot.
Pane {
  id: rail
  property var destinations: []   // [{ label, icon }]
  property int currentIndex: 0
  property alias head: headSlot.data
  property alias foot: footSlot.data
  signal chosen(int index)

  implicitWidth: 96
  padding: 0
  topPadding: 16
  bottomPadding: 16
  background: Rectangle { color: Theme.surface }

  ColumnLayout {
    anchors.fill: parent
    spacing: 12
    Item {
      id: headSlot
      Layout.alignment: Qt.AlignHCenter
      implicitWidth: childrenRect.width
      implicitHeight: childrenRect.height
    }
    Repeater {
      model: rail.destinations
      RailButton {
        required property var modelData
        required property int index
        objectName: "rail_" + index
        Layout.alignment: Qt.AlignHCenter
        text: modelData.label
        iconName: modelData.icon
        checked: index === rail.currentIndex
        onClicked: {
          rail.currentIndex = index
          rail.chosen(index)
        }
      }
    }
    Item { Layout.fillHeight: true }
    Item {
      id: footSlot
      Layout.alignment: Qt.AlignHCenter
      implicitWidth: childrenRect.width
      implicitHeight: childrenRect.height
    }
  }
}
