import QtQuick
import Pellumar

// Scrolls a Flickable so that the control the keyboard moves the focus to
// is in view (with a margin), as a page scrolls to the field a user tabs
// into.
QtObject {
  required property Flickable flickable
  property int margin: 24
  property var _window: flickable.Window.window

  function reveal(item) {
    const f = flickable
    if (!item || !f.visible || item === f) return
    // Only what is inside this page.
    let inside = false
    for (let p = item.parent; p; p = p.parent) if (p === f.contentItem) { inside = true; break }
    if (!inside) return
    const r = item.mapToItem(f.contentItem, 0, 0, item.width, item.height)
    const top = f.contentY, bottom = f.contentY + f.height
    let y = top
    if (r.y - margin < top) y = r.y - margin
    else if (r.y + r.height + margin > bottom) y = r.y + r.height + margin - f.height
    y = Math.max(0, Math.min(y, f.contentHeight - f.height))
    if (y !== top) f.contentY = y
  }
  property Connections _follow: Connections {
    target: _window
    function onActiveFocusItemChanged() { reveal(_window.activeFocusItem) }
  }
}
