import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar

// The bar at the bottom of the window that shows what Notify asks for; a
// new message replaces the one shown.
Pane {
  id: bar
  property alias text: label.text
  property bool error: false
  readonly property alias showing: timer.running
  readonly property alias duration: timer.interval

  anchors.horizontalCenter: parent.horizontalCenter
  anchors.bottom: parent.bottom
  anchors.bottomMargin: 16
  width: Math.min(600, parent.width - 32)
  visible: timer.running
  z: 100
  padding: 14
  Material.elevation: 6
  Material.background: Theme.dark ? Theme.onSurface : "#313033"

  Label {
    id: label
    objectName: "snackText"
    width: parent.width
    wrapMode: Text.Wrap
    color: Theme.dark ? Theme.surface : "#F4EFF4"
  }
  Timer { id: timer }

  function show(text, ms, isError) {
    label.text = text
    bar.error = isError
    timer.interval = ms
    timer.restart()
  }
  Connections {
    target: Notify
    function onRequested(text, ms, isError) { bar.show(text, ms, isError) }
  }
}
