import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// The app's one yes-or-no dialog: "Cancel" and a filled button with the
// confirming label. Any other way of closing it (a click outside, Escape)
// answers no. answered comes once.
AppDialog {
  id: dialog
  property alias message: text.text
  property string confirmLabel
  property bool danger: false
  signal answered(bool yes)
  property bool done: false

  modal: true
  anchors.centerIn: parent
  width: Math.min(520, parent ? parent.width - 48 : 520)
  closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

  Label {
    id: text
    objectName: "message"
    width: parent.width
    wrapMode: Text.Wrap
    color: Theme.onSurfaceVariant
  }

  footer: DialogButtons {
    AppButton {
      objectName: "cancelButton"
      text: "Cancel"
      kind: "text"
      onClicked: dialog.finish(false)
    }
    AppButton {
      objectName: "confirmButton"
      text: dialog.confirmLabel
      danger: dialog.danger
      onClicked: dialog.finish(true)
    }
  }

  function finish(yes) {
    if (done) return
    done = true
    answered(yes)
    close()
  }
  onClosed: finish(false)
}
