import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Pellumar

// The bar at the bottom of the window that shows what Notify asks for; a
// new message replaces the one shown. It never covers the control that
// has the focus (the button just pressed, the field being typed in): it
// stands above it, or below it when there is no room above.
Pane {
  id: bar
  property alias text: label.text
  property bool error: false
  readonly property alias showing: timer.running
  readonly property alias duration: timer.interval
  // The focused control's place in the bar's parent; empty for none.
  property rect avoid: Qt.rect(0, 0, 0, 0)
  readonly property int margin: 16

  anchors.horizontalCenter: parent.horizontalCenter
  y: _placed()
  width: Math.min(600, parent.width - 32)
  visible: timer.running
  z: 100
  padding: 14
  leftPadding: 16
  rightPadding: 16
  Material.background: Theme.inverseSurface
  background: Rectangle {
    radius: 4
    color: Theme.inverseSurface
    layer.enabled: true
    layer.effect: ElevationEffect { elevation: 3 }
  }

  Label {
    id: label
    objectName: "snackText"
    width: parent.width
    wrapMode: Text.Wrap
    color: Theme.inverseOnSurface
  }
  Timer { id: timer }

  function _placed() {
    const bottom = parent.height - height - margin
    const left = (parent.width - width) / 2
    const a = avoid
    const covers = a.height > 0 && a.y < bottom + height + margin / 2 && a.y + a.height > bottom - margin / 2 &&
                   a.x < left + width && a.x + a.width > left
    if (!covers) return bottom
    const above = a.y - height - margin / 2
    return above >= margin ? above : a.y + a.height + margin / 2
  }
  function _track() {
    const f = Window.activeFocusItem
    // A page that holds the focus for its keys is no control to keep clear.
    if (!f || !parent || !f.visible || f.width <= 0 || f.height > parent.height / 3) {
      avoid = Qt.rect(0, 0, 0, 0)
      return
    }
    const r = f.mapToItem(parent, 0, 0, f.width, f.height)
    avoid = Qt.rect(r.x, r.y, r.width, r.height)
  }
  function show(text, ms, isError) {
    label.text = text
    bar.error = isError
    timer.interval = ms
    _track()
    timer.restart()
  }
  Connections {
    target: bar.Window.window
    function onActiveFocusItemChanged() { if (timer.running) bar._track() }
  }
  Connections {
    target: Notify
    function onRequested(text, ms, isError) { bar.show(text, ms, isError) }
  }
}
