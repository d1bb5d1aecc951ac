import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar
import ".." as Screens
import "../contrast.js" as Contrast

// Walks through the states the driver was given, one picture each; a name
// ending in "-dark" is its state in the dark theme. Each picture's texts
// must read at 4.5:1 against what is behind them.
ApplicationWindow {
  id: win
  x: 0
  y: 0
  width: 1280
  height: 800
  visible: true
  flags: Qt.FramelessWindowHint
  title: "Orlund Pellumar"
  font.capitalization: Font.MixedCase
  Material.theme: Theme.dark ? Material.Dark : Material.Light
  Material.primary: Theme.primary
  Material.accent: Theme.primary
  Material.background: Theme.background
  Material.foreground: Theme.onBackground
  color: Theme.background

  Screens.ScreenCatalog { id: screens; anchors.fill: parent }
  SnackBar { id: snack }

  property int failures: 0
  property var queue: []
  // When the window last drew a frame: a screen has settled (its sign-ins,
  // dialogs and menus at rest) once it draws no more.
  property double lastFrame: 0
  onFrameSwapped: lastFrame = Date.now()

  function next() {
    if (queue.length === 0) { camera.done(failures); return }
    const name = queue.shift()
    const dark = name.endsWith("-dark")
    const base = dark ? name.slice(0, -5) : name
    screens.clear()
    snack.show("", 1, false)
    Theme.dark = false
    screens.later(50, () => {
      if (screens.names.indexOf(base) < 0) {
        console.log("no such state: " + name)
        ++failures
        next()
        return
      }
      Theme.dark = dark
      // A state may give a test of when it is there (a run that ends).
      const there = screens.prepare(base)
      const deadline = Date.now() + 120000
      const shoot = () => {
        if (typeof there === "function" && !there() && Date.now() < deadline) { screens.later(100, shoot); return }
        // Settled: no frame for 300 ms once what the state opens after its
        // delay has begun to open, or 1.5 s at the most (a busy indicator
        // turns for ever).
        const since = Date.now()
        const settle = () => {
          const now = Date.now()
          if (now - since < 1500 && (now - since < screens.delay + 100 || now - lastFrame < 300)) {
            screens.later(50, settle)
            return
          }
          look(1)
        }
        // A dialog still fading in when the 1.5 s are up (its fade runs by
        // frames, which a busy machine draws slowly) reads as low contrast:
        // one more look a moment later before that counts.
        const look = (retakes) => {
          const low = Contrast.failures(win.contentItem.parent, win.color)
          if (low.length > 0 && retakes > 0) { screens.later(1500, () => look(retakes - 1)); return }
          if (!camera.shoot(name)) ++failures
          for (const f of low) console.log("low contrast in " + name + ": " + f)
          if (low.length > 0) ++failures
          next()
        }
        settle()
      }
      shoot()
    })
  }
  Component.onCompleted: {
    queue = camera.states()
    screens.later(300, next)
  }
}
