import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Pellumar

// The bar at the bottom of the window that shows what Notify asks for; a
// new message replaces the one shown. It never covers the control that
// has the focus, nor the control that had it when the message came (the
// button just pressed, even once a click elsewhere took the focus), nor a
// text kept clear through Notify.keepClear (the start-up problems, a
// screen's error line): it stands above them, or below them when there is
// no room above. It follows them while it shows, as the page moves them.
Pane {
  id: bar
  property alias text: label.text
  property bool error: false
  readonly property alias showing: timer.running
  readonly property alias duration: timer.interval
  // The places to keep clear, in the bar's parent.
  property var avoid: []
  readonly property int margin: 16
  // The control that had the focus when the message came.
  property Item _origin: null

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

  // The lowest place at the bottom, or above or below what it must keep
  // clear, that covers none of it.
  function _placed() {
    const h = height, gap = margin / 2
    const bottom = parent.height - h - margin
    const left = (parent.width - width) / 2
    const rects = avoid.filter(a => a.x < left + width && a.x + a.width > left)
    const clear = y => rects.every(a => y + h + gap <= a.y || y >= a.y + a.height + gap)
    if (clear(bottom)) return bottom
    const places = []
    for (const a of rects) places.push(a.y - h - gap, a.y + a.height + gap)
    const fitting = places.filter(y => y >= margin && y <= bottom && clear(y)).sort((p, q) => q - p)
    if (fitting.length > 0) return fitting[0]
    // Nowhere clear of all: at least clear of the focused control.
    const f = rects.length > 0 ? rects[0] : null
    if (!f) return bottom
    const above = f.y - h - gap
    return above >= margin ? above : f.y + f.height + gap
  }
  // A control worth keeping clear: shown, in the window, and not a page
  // that holds the focus for its keys.
  function _rectOf(item) {
    if (!item || !parent || !item.visible || item.width <= 0 || item.height <= 0) return null
    if (item.height > parent.height / 3) return null
    const r = item.mapToItem(parent, 0, 0, item.width, item.height)
    if (r.y + r.height <= 0 || r.y >= parent.height) return null
    return Qt.rect(r.x, r.y, r.width, r.height)
  }
  function _track() {
    const focused = Window.activeFocusItem
    const rects = []
    for (const item of [focused, _origin].concat(Notify.keptClear)) {
      const r = _rectOf(item)
      if (r) rects.push(r)
    }
    const same = rects.length === avoid.length &&
                 rects.every((r, i) => r.x === avoid[i].x && r.y === avoid[i].y &&
                                       r.width === avoid[i].width && r.height === avoid[i].height)
    if (!same) avoid = rects
  }
  function show(text, ms, isError) {
    label.text = text
    bar.error = isError
    timer.interval = ms
    const f = Window.activeFocusItem
    _origin = _rectOf(f) ? f : null
    _track()
    timer.restart()
  }
  // While it shows, every frame: what it keeps clear may have moved.
  Connections {
    target: bar.Window.window
    function onActiveFocusItemChanged() { if (timer.running) bar._track() }
    function onAfterAnimating() { if (timer.running) bar._track() }
  }
  Connections {
    target: Notify
    function onRequested(text, ms, isError) { bar.show(text, ms, isError) }
  }
}
