import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The head of the setup cards: the lock, the app's name and a subtitle.
ColumnLayout {
  property alias subtitle: sub.text
  spacing: 6

  Icon {
    glyph: "lock"
    size: 40
    color: Theme.primary
    Layout.alignment: Qt.AlignHCenter
  }
  Label {
    text: "Orlund Pellumar"
    font.pointSize: 20
    font.weight: Font.DemiBold
    horizontalAlignment: Text.AlignHCenter
    Layout.fillWidth: true
  }
  Label {
    id: sub
    objectName: "subtitle"
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignHCenter
    color: Theme.onSurfaceVariant
    Layout.fillWidth: true
  }
}
