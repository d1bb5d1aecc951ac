import QtQuick
import QtQuick.Controls
import Pellumar

// The start-up problems, in order, in the error colour and small print;
// no snack bar covers them.
Column {
  id: list
  property var problems: []
  spacing: 4
  visible: problems.length > 0
  Component.onCompleted: Notify.keepClear(list)
  Component.onDestruction: Notify.release(list)

  Repeater {
    model: problems
    Label {
      required property string modelData
      width: parent.width
      text: modelData
      wrapMode: Text.Wrap
      color: Theme.error
      font.pointSize: 12
    }
  }
}
