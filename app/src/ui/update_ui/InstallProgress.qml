import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The download's progress: a bar at the latest fraction (moving while there
// is none) over its whole percentage. Nothing closes it but its owner.
AppDialog {
  id: dialog
  objectName: "installProgress"
  // 0 to 1, or null while the size is unknown.
  property var fraction: null
  property string percent: ""
  title: "Downloading the update..."
  modal: true
  closePolicy: Popup.NoAutoClose
  anchors.centerIn: parent
  width: Math.min(440, parent ? parent.width - 48 : 440)

  ColumnLayout {
    width: parent.width
    spacing: 10
    ProgressBar {
      objectName: "bar"
      Layout.fillWidth: true
      indeterminate: dialog.fraction === null
      value: dialog.fraction === null ? 0 : dialog.fraction
    }
    Label {
      objectName: "percent"
      text: dialog.percent
      Layout.alignment: Qt.AlignHCenter
    }
  }
}
