import QtQuick
import QtQuick.Controls
import Pellumar

// The buttons at the end of a dialog, on the dialog's own surface.
DialogButtonBox {
  alignment: Qt.AlignRight
  spacing: 8
  padding: 16
  leftPadding: 24
  rightPadding: 24
  background: Item {}
}
