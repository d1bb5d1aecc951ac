import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Pellumar
import "contrast.js" as Contrast

// Every text of every screen reads at 4.5:1 against what is behind it, in
// the light and in the dark theme.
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

  ScreenCatalog { id: screens; anchors.fill: parent; delay: 0 }
  SnackBar { id: snack }

  TestCase {
    name: "Contrast"
    when: windowShown

    // Not here: the loading page (no text), the run over the engine of
    // this tree (the run page the others show too) and Qt's own save
    // dialog, which takes its colours from the app's window (the screen
    // driver checks it there).
    readonly property var elsewhere: ["loading", "run-real-engine", "recovery-save-dialog"]
    function test_screens_data() {
      const rows = []
      for (const dark of [false, true])
        for (const name of screens.names)
          if (elsewhere.indexOf(name) < 0) rows.push({ tag: name + (dark ? " dark" : ""), name: name, dark: dark })
      return rows
    }
    function test_screens(data) {
      screens.clear()
      snack.show("", 1, false)
      Theme.dark = data.dark
      const there = screens.prepare(data.name)
      const overlay = root.Overlay.overlay
      // Dialogs open from promise callbacks, a turn of the event loop later.
      wait(0)
      wait(0)
      // There, with every dialog and menu it opens at rest.
      tryVerify(() => {
        if (typeof there === "function" && !there()) return false
        if (screens.pending > 0) return false
        for (let i = 0; i < overlay.children.length; ++i) {
          const c = overlay.children[i]
          // (A dimmer left at nothing draws nothing.)
          if (c.visible && c.opacity > 0 && (c.opacity !== 1 || Math.abs(c.scale - 1) > 1e-3)) return false
        }
        return true
      }, 10000)
      const scene = root.Window.window.contentItem
      verify(Contrast.count(scene) > 2, "texts found")
      compare(Contrast.failures(scene, Theme.background), [])
    }
    function cleanupTestCase() {
      screens.clear()
      Theme.dark = false
    }
  }
}
