import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtTest
import Pellumar

// The root view and the screens before the home screen.
Item {
  id: root
  width: 1000
  height: 760

  SnackBar { id: snack }
  Component { id: appView; PellumarApp { anchors.fill: parent } }

  // The case that runs now (helpers below use its checks).
  property var t: null
  function verify(v, m) { t.verify(v, m) }
  function child(item, name) {
    const found = t.findChild(item, name)
    verify(found !== null, "no " + name)
    return found
  }
  function start(stage, options) {
    // A platform dialog of an earlier test may have left the window without
    // the keyboard (Qt's own dialog under the offscreen platform of Windows).
    root.Window.window.requestActivate()
    const model = rig.make(stage, options || {})
    const view = t.createTemporaryObject(appView, root, { app: model })
    verify(view !== null)
    if (stage !== "loading") t.tryCompare(view, "stage", stage)
    t.waitForRendering(view)
    return view
  }
  function typeInto(field, text) {
    field.forceActiveFocus()
    field.selectAll()
    field.remove(0, field.length)
    field.insert(0, text)
  }

  TestCase {
    name: "Root"
    id: case1
    function init() { root.t = case1 }
    when: windowShown

    function test_loadingShowsOnlyTheBusyIndicator() {
      // Looked at as the view is made: start-up, which the view begins,
      // moves on only when the event loop turns (waiting for a frame first
      // would let a quick start-up pass the loading stage).
      const view = createTemporaryObject(appView, root, { app: rig.make("loading") })
      verify(view !== null)
      compare(view.stage, "loading")
      compare(view.screen.objectName, "loadingPage")
      verify(child(view.screen, "busy").running)
      compare(view.screen.children.length, 1)
      // Start-up ends on the setup screen.
      tryCompare(view, "stage", "setup")
      verify(findChild(view.screen, "createButton") !== null)
    }

    function test_aStageChangeDropsWhatWasTyped() {
      const view = start("locked")
      const screen = view.screen
      const field = child(screen, "passwordField")
      typeInto(field, "correct horse battery")
      // A notification in the same stage keeps the screen and its text.
      view.app.changed()
      compare(view.screen, screen)
      compare(field.text, "correct horse battery")
      compare(field.echoMode, TextInput.Password)
      mouseClick(child(screen, "unlockButton"))
      tryCompare(view, "stage", "ready")
      view.app.lock()
      tryCompare(view, "stage", "locked")
      verify(view.screen !== screen)
      compare(child(view.screen, "passwordField").text, "")
    }
  }

  TestCase {
    name: "Setup"
    id: case2
    function init() { root.t = case2 }
    when: windowShown

    function test_create_data() {
      return [
        { tag: "9 characters", name: "Ann", pw: "123456789", again: "123456789",
          error: "Use at least 10 characters. A few random words works well.", stage: "setup" },
        { tag: "different repetition", name: "Ann", pw: "1234567890", again: "1234567891",
          error: "The two passwords don't match.", stage: "setup" },
        { tag: "empty name", name: "", pw: "correct horse", again: "correct horse",
          error: "", stage: "showRecovery", profile: "Me" },
        { tag: "enter in the last field", name: "Bo", pw: "correct horse", again: "correct horse",
          enter: true, error: "", stage: "showRecovery", profile: "Bo" },
      ]
    }
    function test_create(data) {
      const view = start("setup")
      const screen = view.screen
      typeInto(child(screen, "nameField"), data.name)
      typeInto(child(screen, "passwordField"), data.pw)
      const again = child(screen, "againField")
      typeInto(again, data.again)
      const button = child(screen, "createButton"), seen = []
      button.textChanged.connect(() => seen.push(button.text + " " + button.enabled))
      if (data.enter) {
        again.forceActiveFocus()
        keyClick(Qt.Key_Return)
      } else {
        mouseClick(child(screen, "createButton"))
      }
      if (data.stage === "setup") {
        compare(child(screen, "errorText").text, data.error)
        verify(child(screen, "errorText").visible)
        compare(view.stage, "setup")
        return
      }
      tryCompare(view, "stage", data.stage)
      // Busy until the keys were made.
      compare(seen[0], "Creating keys... false")
      compare(view.app.profileName, data.profile)
    }

    function test_aFailingCreateShowsItsText() {
      const view = start("setup")
      const screen = view.screen
      typeInto(child(screen, "passwordField"), "correct horse")
      typeInto(child(screen, "againField"), "correct horse")
      // The profile folder cannot be made: a file stands in its place.
      rig.blockProfiles()
      mouseClick(child(screen, "createButton"))
      tryCompare(child(screen, "createButton"), "enabled", true)
      compare(view.stage, "setup")
      verify(child(screen, "errorText").text.startsWith("Could not "), child(screen, "errorText").text)
      compare(child(screen, "createButton").text, "Create profile")
    }

    function test_twoStartUpProblemsInOrder() {
      const view = start("setup", { engine: false, clientFile: false })
      const problems = child(view.screen, "problems")
      verify(problems.visible)
      compare(problems.problems.length, 2)
      compare(problems.problems[0], "ferrow was not found. Run build.bat (it bundles ferrow next to the app).")
      verify(problems.problems[1].startsWith("Bad state: No Google client file in "), problems.problems[1])
      // They block nothing.
      typeInto(child(view.screen, "passwordField"), "correct horse")
      typeInto(child(view.screen, "againField"), "correct horse")
      mouseClick(child(view.screen, "createButton"))
      tryCompare(view, "stage", "showRecovery")
    }
  }

  TestCase {
    name: "Recovery"
    id: case3
    function init() { root.t = case3 }
    when: windowShown

    function test_continueOnlyWhileTicked() {
      const view = start("showRecovery")
      const screen = view.screen
      compare(child(screen, "keyText").text.replace("\n", "-"), rig.recoveryKey())
      compare(child(screen, "keyText").font.pointSize, 20)
      compare(child(screen, "keyText").font.letterSpacing, 1.5)
      const go = child(screen, "continueButton"), box = child(screen, "savedBox")
      verify(!go.enabled)
      // (Each tap at another place, so that two are not a double click.)
      mouseClick(box, 10, box.height / 2)
      verify(go.enabled)
      mouseClick(box, 60, box.height / 2)
      verify(!go.enabled)
      mouseClick(box, 110, box.height / 2)
      mouseClick(go)
      tryCompare(view, "stage", "ready")
    }

    // The key in two lines of four whole groups in its card of 560; in a
    // narrower window, lines that still start at a group.
    function test_theKeyBreaksOnlyBetweenGroups_data() {
      return [{ tag: "560 wide", width: 1000, lines: 2 }, { tag: "a narrow window", width: 420, lines: 0 },
              { tag: "a narrower window", width: 340, lines: 0 }]
    }
    function test_theKeyBreaksOnlyBetweenGroups(data) {
      const width = root.width
      root.width = data.width
      const view = start("showRecovery")
      const key = child(view.screen, "keyText")
      waitForRendering(view)
      const groups = rig.recoveryKey().split("-")
      compare(groups.length, 8)
      if (data.lines) compare(key.text, groups.slice(0, 4).join("-") + "\n" + groups.slice(4).join("-"))
      else compare(key.text.replace(/\n/g, "-"), groups.join("-"))
      if (data.lines) compare(key.lineCount, data.lines)
      else verify(key.lineCount > 2, key.lineCount)
      // The first letter of each drawn line begins a group.
      const line = key.contentHeight / key.lineCount
      for (let i = 0; i < key.lineCount; ++i) {
        const at = key.positionAt(0, (i + 0.5) * line)
        verify(at === 0 || key.text[at - 1] === "-" || key.text[at - 1] === "\n",
               "line " + (i + 1) + " starts inside a group: " + key.text.slice(at))
      }
      root.width = width
    }

    function test_copyPutsTheKeyOnTheClipboard() {
      const view = start("showRecovery")
      // Copy and Save are outlined beside the filled Continue.
      for (const name of ["copyButton", "saveButton"]) {
        const b = child(view.screen, name)
        verify(b.flat, name)
        compare(b.background.border.width, 1)
        compare(String(b.background.border.color), String(Theme.outline))
        compare(String(b.Material.foreground), String(Theme.primary))
      }
      compare([child(view.screen, "copyButton").text, child(view.screen, "saveButton").text], ["Copy", "Save as text file"])
      mouseClick(child(view.screen, "copyButton"))
      compare(rig.clipboard(), rig.recoveryKey())
      verify(!snack.showing)
    }

    function test_save_data() {
      return [
        { tag: "cancelled", path: "", written: false, snack: "" },
        { tag: "saved", path: "key.txt", written: true, snack: "Saved to " },
        { tag: "failing", path: "missing/key.txt", written: false, snack: "Could not write " },
      ]
    }
    function test_save(data) {
      const view = start("showRecovery")
      snack.show("", 1, false)
      tryVerify(() => !snack.showing)
      const path = data.path ? rig.pathIn(data.path) : ""
      view.screen.choosePath = () => Promise.resolve(path)
      mouseClick(child(view.screen, "saveButton"))
      if (data.written) {
        tryVerify(() => snack.showing)
        compare(snack.text, "Saved to " + path)
        compare(snack.duration, 4000)
        compare(rig.readFile(path), rig.expectedRecoveryFile())
      } else if (data.snack) {
        tryVerify(() => snack.showing)
        verify(snack.error)
        compare(snack.duration, 6000)
        verify(snack.text.startsWith(data.snack), snack.text)
        verify(!rig.exists(path))
      } else {
        wait(50)
        verify(!snack.showing)
      }
      compare(view.stage, "showRecovery")
    }

    // The platform's own dialog: it opens in the chosen folder with the
    // name filled in and "Save" on its button; taking the name as offered
    // writes the file there, cancelling writes nothing. A file already
    // there is replaced only when the user says so.
    function test_saveDialog_data() {
      return [
        { tag: "accepted", accept: true },
        { tag: "cancelled", accept: false },
        { tag: "a file there, kept", accept: true, existing: true, replace: false },
        { tag: "a file there, replaced", accept: true, existing: true, replace: true },
      ]
    }
    function buttonTexts(item) {
      const out = []
      const walk = i => {
        if (!i || !i.visible) return
        if (i.checkable !== undefined && i.clicked !== undefined && typeof i.text === "string" && i.text !== "") out.push(i.text)
        for (let k = 0; k < i.children.length; ++k) walk(i.children[k])
      }
      walk(item)
      return out
    }
    function test_saveDialog(data) {
      const view = start("showRecovery")
      const screen = view.screen
      snack.show("", 1, false)
      tryVerify(() => !snack.showing)
      screen.saveFolder = rig.folderUrl()
      mouseClick(child(screen, "saveButton"))
      const dialog = screen.saveDialog
      verify(dialog !== null)
      tryVerify(() => dialog.visible)
      compare(dialog.title, "Save your recovery key")
      compare(dialog.fileMode, FileDialog.SaveFile)
      compare(dialog.nameFilters, ["Files (*.txt)"])
      compare(String(dialog.currentFolder), String(rig.folderUrl()))
      const path = rig.pathIn("Orlund Pellumar recovery key.txt")
      compare(String(dialog.selectedFile), String(view.app.fileUrl(path)))
      // What Qt's own dialog shows (offscreen). Windows shows the system's
      // dialog instead, and under the offscreen platform there Qt's never
      // enters the window.
      if (Qt.platform.os !== "windows") {
        const field = findChild(view.Overlay.overlay, "fileNameTextField")
        verify(field !== null, "no name field")
        tryVerify(() => field.visible)
        compare(field.text, "Orlund Pellumar recovery key.txt")
        const buttons = buttonTexts(view.Overlay.overlay)
        verify(buttons.indexOf("Save") >= 0 && buttons.indexOf("Open") < 0, buttons)
      }
      if (data.existing) {
        rig.writeFile(path, "the first profile's key")
        dialog.accept()
        tryVerify(() => Confirm.current !== null && Confirm.current.opened)
        const ask = Confirm.current
        compare(ask.title, "Replace \"Orlund Pellumar recovery key.txt\"?")
        compare(findChild(ask.footer, "confirmButton").text, "Replace")
        mouseClick(findChild(ask.footer, data.replace ? "confirmButton" : "cancelButton"))
        if (data.replace) {
          tryVerify(() => snack.showing)
          compare(snack.text, "Saved to " + path)
          compare(rig.readFile(path), rig.expectedRecoveryFile())
        } else {
          tryVerify(() => Confirm.current === null)
          wait(50)
          verify(!snack.showing)
          compare(rig.readFile(path), "the first profile's key")
        }
      } else if (data.accept) {
        dialog.accept()
        tryVerify(() => snack.showing)
        compare(snack.text, "Saved to " + path)
        compare(rig.readFile(path), rig.expectedRecoveryFile())
      } else {
        dialog.reject()
        wait(50)
        verify(!snack.showing)
        verify(!rig.exists(path))
      }
      compare(view.stage, "showRecovery")
    }
  }

  // Qt's own save dialog (where the system has none) as a user meets it:
  // what is typed into its name field, and its Save button.
  TestCase {
    name: "RecoveryTyped"
    id: case5
    function init() { root.t = case5 }
    // No snack bar of these cases is left for the next.
    function cleanup() {
      snack.show("", 1, false)
      tryVerify(() => !snack.showing)
    }
    when: windowShown

    function saveButtonOf(item) {
      let found = null
      const walk = i => {
        if (!i || found || !i.visible) return
        if (i.clicked !== undefined && i.text === "Save" && i.objectName !== "saveButton") { found = i; return }
        for (let k = 0; k < i.children.length; ++k) walk(i.children[k])
      }
      walk(item)
      verify(found !== null, "no Save button in the dialog")
      return found
    }
    // Opens the dialog in `folder` (a file URL); gives its name field.
    function openDialog(view, folder) {
      const screen = view.screen
      screen.saveFolder = folder
      mouseClick(child(screen, "saveButton"))
      tryVerify(() => screen.saveDialog !== null && screen.saveDialog.visible)
      const field = findChild(view.Overlay.overlay, "fileNameTextField")
      verify(field !== null, "no name field")
      tryVerify(() => field.visible)
      return field
    }
    function type(field, text) {
      mouseClick(field)
      keySequence(StandardKey.SelectAll)
      keyClick(Qt.Key_Backspace)
      compare(field.text, "")
      for (const ch of text) keyClick(ch)
      compare(field.text, text)
    }
    // Goes into a folder of the dialog's list, as a double click does.
    function goInto(view, name) {
      let entry = null
      const find = i => {
        if (!i || entry) return
        if (String(i.objectName).startsWith("fileDialogDelegate") && i.fileName === name) { entry = i; return }
        for (let k = 0; k < i.children.length; ++k) find(i.children[k])
      }
      tryVerify(() => { find(view.Overlay.overlay); return entry !== null }, 5000, "no entry " + name)
      mouseDoubleClickSequence(entry)
      tryVerify(() => String(view.screen.saveDialog.currentFolder).endsWith("/" + name))
    }
    // The snack bar after the dialog's Save button, or Enter in its name.
    function save(view, enter) {
      snack.show("", 1, false)
      tryVerify(() => !snack.showing)
      if (enter) {
        keyClick(Qt.Key_Return)
      } else {
        mouseClick(saveButtonOf(view.Overlay.overlay))
      }
      tryVerify(() => snack.showing)
      return snack.text
    }

    // Each is written where it names, or the snack bar says why not; the
    // next save offers the default name again.
    function test_typed_data() {
      return [
        { tag: "a name", typed: "mykey.txt", file: "mykey.txt" },
        { tag: "a name, then Enter", typed: "mykey.txt", enter: true, file: "mykey.txt" },
        { tag: "a name in a folder gone into", into: "Stick", typed: "mykey.txt", file: "Stick/mykey.txt" },
        { tag: "a name in a folder gone into, then Enter", into: "Stick", typed: "mykey.txt", enter: true,
          file: "Stick/mykey.txt" },
        { tag: "a name without an extension", typed: "mykey", file: "mykey.txt" },
        { tag: "a name with # and %", typed: "key #1 50%.txt", file: "key #1 50%.txt" },
        { tag: "a whole path", whole: "USB/stick/key.txt", folder: "USB/stick", file: "USB/stick/key.txt" },
        { tag: "a whole path of a folder", whole: "USB", folder: "USB", file: "USB/Orlund Pellumar recovery key.txt" },
        { tag: "a whole path in a missing folder", whole: "missing/key.txt", file: "missing/key.txt",
          error: "No such file or directory" },
      ]
    }
    function test_typed(data) {
      if (Qt.platform.os === "windows") skip("Windows shows the system's own dialog")
      const view = start("showRecovery")
      for (const folder of [data.folder, data.into]) if (folder) rig.makeFolder(rig.pathIn(folder))
      const path = rig.pathIn(data.file)
      const field = openDialog(view, rig.folderUrl())
      if (data.into) goInto(view, data.into)
      type(field, data.whole ? rig.pathIn(data.whole) : data.typed)
      verify(saveButtonOf(view.Overlay.overlay).enabled)
      const said = save(view, data.enter)
      if (data.error) {
        verify(snack.error)
        compare(said, "Could not write \"" + path + "\": " + data.error)
        verify(!rig.exists(path))
      } else {
        verify(!snack.error)
        compare(said, "Saved to " + path)
        compare(rig.readFile(path), rig.expectedRecoveryFile())
      }
      const again = openDialog(view, rig.folderUrl())
      compare(again.text, "Orlund Pellumar recovery key.txt")
      verify(saveButtonOf(view.Overlay.overlay).enabled)
      view.screen.saveDialog.reject()
      tryVerify(() => view.screen.saveDialog === null)
      compare(view.stage, "showRecovery")
    }

    // A folder the user may not write in. The tests run as root, whom file
    // modes do not stop: the case runs again in a process of the user
    // nobody, over a folder of root's.
    function test_aFolderTheUserCannotWrite() {
      if (Qt.platform.os === "windows") skip("Windows shows the system's own dialog")
      const folder = rig.anotherUserTask()
      if (folder === "") {
        if (!rig.canRunAsAnotherUser()) skip("needs root and setpriv")
        start("showRecovery")
        const locked = rig.folderOthersCannotWrite()
        const name = "RecoveryTyped::test_aFolderTheUserCannotWrite"
        const ran = rig.runAsAnotherUser(name, locked)
        compare(ran.exitCode, 0, ran.output)
        verify(ran.output.indexOf("PASS   : pellumar_ui::" + name + "()") >= 0, ran.output)
        verify(!rig.exists(locked + "/key.txt"))
        return
      }
      const view = start("showRecovery")
      type(openDialog(view, view.app.fileUrl(folder)), "key.txt")
      const said = save(view)
      verify(snack.error)
      compare(said, "Could not write \"" + folder + "/key.txt\": Permission denied")
      verify(!rig.exists(folder + "/key.txt"))
    }
  }

  TestCase {
    name: "Unlock"
    id: case4
    function init() { root.t = case4 }
    when: windowShown

    function test_unlock_data() {
      return [
        { tag: "wrong password", password: "wrong horse battery", error: "Wrong password.", stage: "locked" },
        { tag: "right password", password: "correct horse battery", error: "", stage: "ready" },
        { tag: "key in lower case without dashes", recovery: true, lowerKey: true,
          pw: "a new horse battery", again: "a new horse battery", error: "", stage: "ready", opens: "a new horse battery" },
        { tag: "31 symbols", recovery: true, key: "ABCDEFGHJKMNPQRSTVWXYZ234567ABC",
          pw: "a new horse battery", again: "a new horse battery", formatError: true, stage: "locked" },
        { tag: "new password of 9", recovery: true, rightKey: true, pw: "123456789", again: "123456789",
          error: "Use at least 10 characters. A few random words works well.", stage: "locked",
          opens: "correct horse battery" },
        { tag: "new passwords differ", recovery: true, rightKey: true, pw: "a new horse battery",
          again: "a new horse batterY", error: "The two new passwords don't match.", stage: "locked",
          opens: "correct horse battery" },
      ]
    }
    function test_unlock(data) {
      const view = start("locked")
      const screen = view.screen
      compare(child(screen, "subtitle").text, "Welcome back, Ann.")
      if (data.recovery) {
        mouseClick(child(screen, "modeButton"))
        compare(child(screen, "subtitle").text, "Use your recovery key and choose a new password.")
        let key = data.key || rig.recoveryKey()
        if (data.lowerKey) key = key.toLowerCase().replace(/-/g, "")
        typeInto(child(screen, "keyField"), key)
        typeInto(child(screen, "newField"), data.pw)
        typeInto(child(screen, "newAgainField"), data.again)
        child(screen, "newAgainField").forceActiveFocus()
        keyClick(Qt.Key_Return)
      } else {
        typeInto(child(screen, "passwordField"), data.password)
        child(screen, "passwordField").forceActiveFocus()
        keyClick(Qt.Key_Return)
      }
      if (data.stage === "ready") {
        tryCompare(view, "stage", "ready")
      } else {
        tryCompare(child(screen, "unlockButton"), "enabled", true)
        tryVerify(() => child(screen, "errorText").text !== "")
        const error = child(screen, "errorText").text
        if (data.formatError) verify(!error.startsWith("FormatException") && error.length > 0, error)
        else compare(error, data.error)
        compare(view.stage, "locked")
      }
      if (data.opens) verify(rig.opensWith(data.opens), "the key file opens with " + data.opens)
    }

    // Every start begins here: what the user types goes to the password
    // without a click, and Enter unlocks.
    function test_typingUnlocksWithoutAClick() {
      const view = start("locked")
      const field = child(view.screen, "passwordField")
      tryVerify(() => field.activeFocus, 1000, "the password field has the focus")
      for (const c of "correct horse battery") keyClick(c)
      compare(field.text, "correct horse battery")
      keyClick(Qt.Key_Return)
      tryCompare(view, "stage", "ready")
    }

    function test_aModeSwitchClearsTheErrorKeepsTheFields() {
      const view = start("locked")
      const screen = view.screen
      typeInto(child(screen, "passwordField"), "wrong horse battery")
      // Busy disables the switch.
      const seen = []
      const button = child(screen, "unlockButton")
      const mode = child(screen, "modeButton")
      button.textChanged.connect(() => seen.push(button.text + " " + mode.enabled + " " + button.enabled))
      mouseClick(button)
      tryCompare(child(screen, "errorText"), "text", "Wrong password.")
      compare(seen, ["Unlocking... false false", "Unlock true true"])
      mouseClick(child(screen, "modeButton"))
      compare(child(screen, "errorText").text, "")
      typeInto(child(screen, "keyField"), "abcd")
      compare(child(screen, "modeButton").text, "Back to password")
      mouseClick(child(screen, "modeButton"))
      compare(child(screen, "passwordField").text, "wrong horse battery")
      mouseClick(child(screen, "modeButton"))
      compare(child(screen, "keyField").text, "abcd")
    }
  }
}
