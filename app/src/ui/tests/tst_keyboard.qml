import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Pellumar

// The keys a keyboard user presses besides Tab (the focus rings are
// onscreen/focus_rings.qml's): Enter presses the focused button.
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
  property var t: null

  // Enter presses the focused button, as Space does.
  TestCase {
    id: enterCase
    name: "Enter"
    when: windowShown
    function init() { root.t = enterCase; screens.clear(); wait(0) }

    function test_enterPressesTheFocusedButton_data() {
      return [
        { tag: "Continue on the recovery screen", state: "recovery-ticked", button: "continueButton",
          done: view => view.stage === "ready" },
        { tag: "New pair on the pairs page", state: "pairs-three", button: "newPairButton",
          done: view => view.screen.overlay !== null && view.screen.overlay.objectName === "pairEditor" },
        { tag: "the rail's Settings", state: "pairs-three", button: "rail_2", done: view => view.screen.pageIndex === 2 },
        { tag: "the rail's lock", state: "pairs-three", button: "lockButton", done: view => view.stage === "locked" },
        { tag: "a settings entry", state: "settings", button: "changePasswordEntry",
          done: view => view.screen.page.passwordDialog.opened },
        { tag: "a segment of the editor", state: "editor-new", button: "segment_yes",
          done: view => view.screen.overlay.encryption === "yes" },
      ]
    }
    function test_enterPressesTheFocusedButton(data) {
      for (const key of [Qt.Key_Return, Qt.Key_Enter]) {
        screens.prepare(data.state)
        const view = screens.current
        waitForRendering(view)
        const button = findChild(view.screen.overlay || view, data.button)
        verify(button !== null, data.button)
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(key)
        tryVerify(() => data.done(view), 5000, data.tag + " with key " + key)
        screens.clear()
        wait(0)
      }
    }
  }
}
