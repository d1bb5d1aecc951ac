import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Pellumar
import ".." as Screens
import "../contrast.js" as Contrast

// The keyboard's focus as a user sees it, on a screen (under Xvfb, where
// the screens are drawn as on a desktop, dialogs and raised cards with
// their surfaces): Tab reaches every control of each screen in both
// themes, and each shows a ring that can be seen.
Rectangle {
  id: root
  width: 1280
  height: 800
  color: Theme.background
  Material.theme: Theme.dark ? Material.Dark : Material.Light
  Material.primary: Theme.primary
  Material.accent: Theme.primary
  Material.background: Theme.background
  Material.foreground: Theme.onBackground

  Screens.ScreenCatalog { id: screens; anchors.fill: parent; delay: 0 }
  SnackBar { id: snack }

  // What a user sees of the focus: the window's picture with the control
  // focused and without, compared pixel by pixel. A pixel belongs to the
  // ring when its colour with the focus stands at 3:1 or more against its
  // colour without (what lies behind the ring).
  function ringOf(control) {
    const win = root.Window.window
    const scene = win.contentItem
    const focused = t.grabImage(scene)
    control.focus = false
    t.verify(!control.activeFocus, "the focus left " + control)
    t.waitForRendering(scene)
    const plain = t.grabImage(scene)
    control.forceActiveFocus(Qt.TabFocusReason)
    t.waitForRendering(scene)
    const r = control.mapToItem(scene, 0, 0, control.width, control.height)
    const pad = 10
    const x0 = Math.max(0, Math.floor(r.x) - pad), x1 = Math.min(focused.width - 1, Math.ceil(r.x + r.width) + pad)
    const y0 = Math.max(0, Math.floor(r.y) - pad), y1 = Math.min(focused.height - 1, Math.ceil(r.y + r.height) + pad)
    const ring = (x, y) => Contrast.ratio(focused.pixel(x, y), plain.pixel(x, y)) >= 3
    // The ring's extent along a row and along a column.
    const across = y => {
      let a = -1, b = -1
      for (let x = x0; x <= x1; ++x) if (ring(x, y)) { if (a < 0) a = x; b = x }
      return [a, b]
    }
    const down = x => {
      let a = -1, b = -1
      for (let y = y0; y <= y1; ++y) if (ring(x, y)) { if (a < 0) a = y; b = y }
      return [a, b]
    }
    // From the control's middle row to the ring's middle, both ways.
    let [left, right] = across(Math.round(r.y + r.height / 2))
    if (left < 0) return { ok: false, why: "nothing changes across its middle" }
    const col = Math.round((left + right) / 2)
    const [top, bottom] = down(col)
    if (top < 0) return { ok: false, why: "nothing changes down its middle" }
    const row = Math.round((top + bottom) / 2);
    [left, right] = across(row)
    // At least 2 pixels thick on each of its four sides.
    const thick = [ring(left, row) && ring(left + 1, row), ring(right, row) && ring(right - 1, row),
                   ring(col, top) && ring(col, top + 1), ring(col, bottom) && ring(col, bottom - 1)]
    const sides = ["left", "right", "top", "bottom"].filter((s, i) => !thick[i])
    return { ok: sides.length === 0 && right - left >= 4 && bottom - top >= 4,
             why: sides.length ? "thinner than 2 px at its " + sides.join(", ") : "a dot, not a ring" }
  }
  function nameOf(item) {
    return (item.objectName || String(item).replace(/\(.*$/, "")) + (item.text ? " \"" + item.text + "\"" : "")
  }
  property var t: null
  // Waits until the screen is at rest: every dialog it opens open, none
  // still growing or fading in (one that has only begun to open is wholly
  // see-through; a dimmer left at nothing draws nothing).
  function settle() {
    const overlay = root.Overlay.overlay
    t.tryVerify(() => {
      if (screens.pending > 0) return false
      for (let i = 0; i < overlay.children.length; ++i) {
        const c = overlay.children[i]
        if (!c.visible) continue
        const dialog = c.background !== undefined
        if ((dialog || c.opacity > 0) && (c.opacity !== 1 || Math.abs(c.scale - 1) > 1e-3)) return false
      }
      return true
    }, 10000)
    t.waitForRendering(root)
  }

  TestCase {
    id: ringCase
    name: "FocusRings"
    when: windowShown
    function init() { root.t = ringCase }

    // Each screen's controls in both themes, reached by Tab from its start.
    readonly property var stateNames: ["setup-empty", "recovery-ticked", "unlock-recovery", "pairs-three",
                                       "accounts-two", "settings", "editor-filled-encrypt", "editor-edit",
                                       "run-finished-ok", "run-uploading", "settings-change-password",
                                       "run-delete-confirmation", "home-update-banner"]
    function test_everyControlShowsARing_data() {
      const rows = []
      for (const dark of [false, true])
        for (const name of stateNames) rows.push({ tag: name + (dark ? " dark" : ""), name: name, dark: dark })
      return rows
    }
    function test_everyControlShowsARing(data) {
      screens.clear()
      // (The screen shown before goes once the event loop turns.)
      wait(0)
      snack.show("", 1, false)
      Theme.dark = data.dark
      screens.prepare(data.name)
      settle()
      const win = root.Window.window
      const seen = [], names = []
      for (let step = 0; step < 60; ++step) {
        keyClick(Qt.Key_Tab)
        const f = win.activeFocusItem
        if (!f || seen.indexOf(f) >= 0) break
        seen.push(f)
        names.push(nameOf(f))
        waitForRendering(root)
        const ring = ringOf(f)
        verify(ring.ok, nameOf(f) + ": " + ring.why)
      }
      verify(seen.length >= 1, "Tab reached nothing")
    }
    function cleanupTestCase() {
      screens.clear()
      Theme.dark = false
    }
  }
}
