import QtQuick
import QtQuick.Controls
import QtTest
import Pellumar

// The shared pieces of every screen.
Item {
  id: root
  width: 800
  height: 600

  SnackBar { id: snack }
  Button { id: lowButton; text: "Create pair"; x: (root.width - width) / 2; y: root.height - height - 8 }
  Component { id: cardPage; CenterCard { anchors.fill: parent } }
  Component { id: tallItem; Item { implicitHeight: 2000 } }
  Component { id: problemsView; Problems { width: 300 } }
  Component {
    id: railView
    NavRail {
      height: 500
      destinations: [{ label: "Sync pairs", icon: "sync" }, { label: "Accounts", icon: "link" },
                     { label: "Settings", icon: "settings" }]
    }
  }

  TestCase {
    name: "Theme"
    function hueOf(c) { return c.hslHue }
    function test_schemes() {
      Theme.dark = false
      const lightPrimary = String(Theme.primary), lightness = Theme.primary.hslLightness
      verify(Theme.surface.hslLightness > 0.9, "a light surface")
      verify(lightness < 0.6, "a dark primary on it")
      // The seed is a blue: the primary keeps its hue; the error is a red.
      verify(Math.abs(Theme.primary.hslHue - Qt.color("#1F6FEB").hslHue) < 0.05, Theme.primary)
      verify(Theme.error.r > Theme.error.b && Theme.error.r > Theme.error.g, Theme.error)
      Theme.dark = true
      verify(Theme.surface.hslLightness < 0.2, "a dark surface")
      verify(Theme.primary.hslLightness > lightness, "a light primary on it")
      Theme.dark = false
      compare(String(Theme.primary), lightPrimary)
    }
  }

  // Every icon draws on this system (Windows' Qt reads no SVG: its icons
  // are PNG files drawn from the SVG ones).
  Component { id: iconView; Icon { size: 40 } }
  TestCase {
    name: "Icons"
    function test_everyIconLoads() {
      const glyphs = ["add", "back", "check", "copy", "drive", "error", "folder", "key", "link", "lock", "lock_open",
                      "more", "password", "play", "save", "settings", "stop", "sync", "update"]
      for (const glyph of glyphs) {
        const icon = createTemporaryObject(iconView, root, { glyph: glyph })
        tryCompare(icon, "status", Image.Ready, 5000, glyph)
        verify(icon.implicitWidth > 0 && icon.implicitHeight > 0, glyph)
      }
    }
  }

  TestCase {
    name: "Notify"
    when: windowShown
    function test_errorsStaySixSecondsConfirmationsFour() {
      Notify.showError("Bad state: Could not open the browser.")
      compare(snack.text, "Bad state: Could not open the browser.")
      compare(snack.duration, 6000)
      verify(snack.showing && snack.visible && snack.error)
      Notify.show("Linked ann@example.com")
      compare(snack.text, "Linked ann@example.com")
      compare(snack.duration, 4000)
      verify(!snack.error)
      Notify.showError(new Error("disk full"))
      compare(snack.text, "disk full")
    }
  }

  TestCase {
    name: "SnackBar"
    when: windowShown
    // A message never covers the control just pressed: it stands above it,
    // and at the bottom when no control near it has the focus.
    function test_clearOfTheFocusedControl() {
      mouseClick(lowButton)
      verify(lowButton.activeFocus)
      Notify.showError("Give the pair a name.")
      const b = lowButton.mapToItem(snack.parent, 0, 0, lowButton.width, lowButton.height)
      verify(snack.y + snack.height <= b.y || snack.y >= b.y + b.height, snack.y + " over " + b.y)
      verify(snack.y >= 0)
      root.forceActiveFocus()
      Notify.showError("Give the pair a name.")
      compare(snack.y, root.height - snack.height - 16)
      snack.show("", 1, false)
    }
  }

  TestCase {
    name: "Confirm"
    when: windowShown

    function open(danger) {
      let answer = "none"
      Confirm.confirm(root, "This run would delete 30 files.", "Delete 30 files in the cloud?",
                      "Delete 30 files", danger).then(yes => answer = yes)
      const d = Confirm.current
      verify(d !== null)
      tryCompare(d, "opened", true)
      return { dialog: d, answer: () => answer }
    }
    function test_answers_data() {
      return [
        { tag: "cancel", act: d => mouseClick(findChild(d.footer, "cancelButton")), want: false },
        { tag: "confirm", act: d => mouseClick(findChild(d.footer, "confirmButton")), want: true },
        { tag: "escape", act: d => keyClick(Qt.Key_Escape), want: false },
        { tag: "outside", act: d => mouseClick(root, 5, 5), want: false },
      ]
    }
    function test_answers(data) {
      const o = open(false)
      compare(o.dialog.title, "Delete 30 files in the cloud?")
      compare(findChild(o.dialog.footer, "confirmButton").text, "Delete 30 files")
      data.act(o.dialog)
      tryVerify(() => o.answer() === data.want, 2000, "answered " + data.tag)
      tryVerify(() => Confirm.current === null)
    }
    function test_dangerTakesTheErrorColour() {
      for (const danger of [false, true]) {
        const o = open(danger)
        const button = findChild(o.dialog.footer, "confirmButton")
        compare(String(button.Material.accent), String(danger ? Theme.error : Theme.primary))
        mouseClick(findChild(o.dialog.footer, "cancelButton"))
        tryVerify(() => Confirm.current === null)
      }
    }
  }

  TestCase {
    name: "CenterCard"
    when: windowShown
    function test_scrollsOnlyWhenTallerThanTheWindow() {
      const page = createTemporaryObject(cardPage, root)
      compare(page.contentHeight, page.height)
      verify(!page.interactive || page.contentHeight <= page.height)
      createTemporaryObject(tallItem, page.column)
      tryVerify(() => page.contentHeight > page.height, 1000, String(page.contentHeight))
    }
  }

  TestCase {
    name: "Problems"
    function test_listedInOrder() {
      const none = createTemporaryObject(problemsView, root, { problems: [] })
      verify(!none.visible)
      const two = createTemporaryObject(problemsView, root,
                                        { problems: ["Engine not found.", "Google client file missing."] })
      verify(two.visible)
      const labels = []
      for (let i = 0; i < two.children.length; ++i)
        if (two.children[i].text !== undefined) labels.push(two.children[i])
      compare(labels.map(l => l.text), ["Engine not found.", "Google client file missing."])
      compare(labels[0].font.pointSize, 12)
      compare(String(labels[0].color), String(Theme.error))
    }
  }

  TestCase {
    name: "NavRail"
    when: windowShown
    function test_choosingSelects() {
      const rail = createTemporaryObject(railView, root)
      let chosen = -1
      rail.chosen.connect(i => chosen = i)
      const accounts = findChild(rail, "rail_1")
      verify(accounts !== null)
      compare(accounts.text, "Accounts")
      mouseClick(accounts)
      compare(chosen, 1)
      compare(rail.currentIndex, 1)
      verify(accounts.checked && !findChild(rail, "rail_0").checked)
    }
  }
}
