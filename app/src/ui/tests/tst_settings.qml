import QtQuick
import QtQuick.Controls
import QtTest
import Pellumar

// The settings page, the update banner and the install flow.
Item {
  id: root
  width: 1100
  height: 900

  SnackBar { id: snack }
  Component { id: appView; PellumarApp { anchors.fill: parent } }

  property var t: null
  function verify(v, m) { t.verify(v, m) }
  function child(item, name) {
    const found = t.findChild(item, name)
    verify(found !== null, "no " + name)
    return found
  }
  function start(prepare, options) {
    const model = rig.make("ready", options || {})
    if (prepare) prepare(model)
    const view = t.createTemporaryObject(appView, root, { app: model })
    t.tryCompare(view, "stage", "ready")
    t.waitForRendering(view)
    snack.show("", 1, false)
    t.tryVerify(() => !snack.showing)
    return view
  }
  function settingsOf(view) {
    t.mouseClick(child(view.screen, "rail_2"))
    t.tryVerify(() => view.screen.page && view.screen.page.objectName === "settingsPage", 5000,
                "the settings page is shown")
    const page = view.screen.page
    t.waitForRendering(page)
    return page
  }
  function subtitle(entry) { return child(entry, "entrySubtitle").text }
  function clearSnack() {
    snack.show("", 1, false)
    t.tryVerify(() => !snack.showing)
  }

  TestCase {
    id: settingsCase
    name: "Settings"
    when: windowShown
    function init() { root.t = settingsCase; rig.setUpdates("none") }

    function test_speedEntries() {
      const view = start()
      const page = settingsOf(view)
      const balanced = child(page, "speed_balanced"), max = child(page, "speed_max")
      compare(balanced.text, "Balanced: 4 files at once, 64 MB chunks (about 256.0 MB of memory)")
      compare(max.text, "Max speed: 8 files at once, 128 MB chunks (about 1.0 GB of memory)")
      verify(balanced.checked && !max.checked)
      mouseClick(max)
      tryCompare(view.app, "speed", "max")
      verify(max.checked && !balanced.checked)
    }

    function test_deleteLimit_data() {
      return [
        { tag: "25", limit: 25, position: 25 },
        { tag: "250 is past the end", limit: 250, position: 200 },
        { tag: "0", limit: 0, position: 0 },
      ]
    }
    function test_deleteLimit(data) {
      const view = start(model => { model.setDeleteLimit(data.limit) })
      tryCompare(view.app, "deleteSafetyLimit", data.limit)
      const page = settingsOf(view)
      const slider = page.limitSlider
      compare(slider.from, 0)
      compare(slider.to, 200)
      compare(slider.stepSize, 5)
      compare(slider.value, data.position)
      compare(child(page, "limitText").text, String(data.limit))
      // A touch near the left quarter stores a step from 0 to 200.
      mouseClick(slider, slider.leftPadding + slider.availableWidth * 0.26, slider.height / 2)
      tryVerify(() => view.app.deleteSafetyLimit !== data.limit || data.limit === 50)
      const stored = view.app.deleteSafetyLimit
      verify(stored >= 0 && stored <= 200 && stored % 5 === 0, stored)
      compare(child(page, "limitText").text, String(stored))
      tryVerify(() => rig.storedDeleteLimit() === stored)
    }

    function test_dragWritesInOrderEndingWithTheLast() {
      const view = start()
      const page = settingsOf(view)
      const slider = page.limitSlider
      const y = slider.height / 2
      const x = f => slider.leftPadding + slider.availableWidth * f
      mousePress(slider, x(0.1), y)
      for (let f = 0.1; f <= 0.9; f += 0.05) mouseMove(slider, x(f), y)
      mouseMove(slider, x(1), y)
      mouseRelease(slider, x(1), y)
      tryCompare(view.app, "deleteSafetyLimit", 200)
      tryVerify(() => rig.storedDeleteLimit() === 200)
      compare(child(page, "limitText").text, "200")
    }

    function test_changePassword_data() {
      return [
        { tag: "different new ones, wrong current", current: "wrong horse battery", next: "new horse battery",
          again: "new horse batterz", text: "The two new passwords don't match.", field: "again" },
        { tag: "wrong current, short new", current: "wrong horse battery", next: "short", again: "short",
          text: "Wrong password.", field: "current" },
        { tag: "short new", current: "correct horse battery", next: "short", again: "short",
          text: "Use at least 10 characters. A few random words works well.", field: "new" },
        { tag: "good", current: "correct horse battery", next: "new horse battery", again: "new horse battery",
          text: "Password changed. Each encrypted pair gets the updated key file on its next run." },
      ]
    }
    // A failure keeps the dialog open with what was typed, its sentence
    // under the field it is about and the focus there; a change that
    // worked closes it and says so.
    function test_changePassword(data) {
      const view = start()
      const page = settingsOf(view)
      const entry = child(page, "changePasswordEntry")
      compare(child(entry, "entryTitle").text, "Change password")
      mouseClick(entry)
      const d = page.passwordDialog
      tryCompare(d, "opened", true)
      compare(d.title, "Change password")
      const names = { current: "currentField", new: "newField", again: "againField" }
      const fields = ["currentField", "newField", "againField"].map(n => child(d.contentItem, n))
      compare(fields.map(f => f.placeholderText), ["Current password", "New password (10+ characters)", "New password again"])
      for (const f of fields) {
        compare(f.echoMode, TextInput.Password)
        compare(f.passwordCharacter, "\u2022")
      }
      fields[0].text = data.current
      fields[1].text = data.next
      fields[2].text = data.again
      const change = findChild(d.footer, "changeButton"), seen = []
      change.textChanged.connect(() => seen.push(change.text + " " + change.enabled + " " + d.opened))
      mouseClick(change)
      if (!data.field) {
        tryCompare(d, "opened", false)
        // Busy while it ran, the dialog still open; closed once it ended.
        compare(seen, ["Changing... false true", "Change true true"])
        tryVerify(() => snack.showing, 10000)
        compare(snack.text, data.text)
        verify(!snack.error)
        compare(snack.duration, 4000)
        // The fields are cleared once closed.
        compare(fields.map(f => f.text), ["", "", ""])
        verify(!rig.opensWith("correct horse battery"))
        verify(rig.opensWith("new horse battery"))
        return
      }
      tryVerify(() => child(d.contentItem, "error_" + data.field).visible, 10000)
      waitForRendering(d.contentItem)
      compare(child(d.contentItem, "error_" + data.field).text, data.text)
      verify(d.opened)
      verify(!snack.showing)
      compare(fields.map(f => f.text), [data.current, data.next, data.again])
      // Under its field, and the only one shown.
      const field = child(d.contentItem, names[data.field])
      const error = child(d.contentItem, "error_" + data.field)
      const below = error.mapToItem(null, 0, 0).y - field.mapToItem(null, 0, field.height).y
      verify(below >= 0 && below < 20, below)
      for (const other of ["current", "new", "again", "dialog"])
        if (other !== data.field) verify(!findChild(d.contentItem, "error_" + other).visible, other)
      tryVerify(() => field.activeFocus)
      verify(rig.opensWith("correct horse battery"))
      compare(rig.opensWith("new horse battery"), false)
      // Cancel still leaves with nothing changed, the error gone next time.
      mouseClick(findChild(d.footer, "cancelButton"))
      tryCompare(d, "visible", false)
      mouseClick(entry)
      tryCompare(d, "opened", true)
      verify(!child(d.contentItem, "error_" + data.field).visible)
      d.close()
      tryCompare(d, "visible", false)
    }

    // It opens with the first field taking what is typed; Enter in the last
    // field changes, as does Enter on the focused "Change".
    function test_keyboardOnly_data() {
      return [{ tag: "Enter in the last field", onButton: false }, { tag: "Enter on Change", onButton: true }]
    }
    function test_keyboardOnly(data) {
      const view = start()
      const page = settingsOf(view)
      mouseClick(child(page, "changePasswordEntry"))
      const d = page.passwordDialog
      const current = child(d.contentItem, "currentField")
      // From the moment it starts to open.
      tryVerify(() => current.activeFocus, 1000)
      for (const c of "correct horse battery") keyClick(c)
      keyClick(Qt.Key_Tab)
      for (const c of "new horse battery") keyClick(c)
      keyClick(Qt.Key_Tab)
      for (const c of "new horse battery") keyClick(c)
      compare(current.text, "correct horse battery")
      verify(child(d.contentItem, "againField").activeFocus)
      if (data.onButton) {
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        verify(findChild(d.footer, "changeButton").activeFocus)
      }
      keyClick(Qt.Key_Return)
      tryVerify(() => !d.visible, 10000)
      verify(rig.opensWith("new horse battery"))
    }

    function test_cancelChangesNothing_data() {
      return [{ tag: "Cancel" }, { tag: "Escape" }, { tag: "outside" }]
    }
    function test_cancelChangesNothing(data) {
      const view = start()
      const page = settingsOf(view)
      mouseClick(child(page, "changePasswordEntry"))
      const d = page.passwordDialog
      tryCompare(d, "opened", true)
      child(d.contentItem, "currentField").text = "correct horse battery"
      child(d.contentItem, "newField").text = "new horse battery"
      child(d.contentItem, "againField").text = "new horse battery"
      if (data.tag === "Cancel") mouseClick(findChild(d.footer, "cancelButton"))
      else if (data.tag === "Escape") keyClick(Qt.Key_Escape)
      else mouseClick(root, 5, 5)
      tryCompare(d, "opened", false)
      wait(50)
      verify(!snack.showing)
      verify(rig.opensWith("correct horse battery"))
    }

    // A snack bar never covers the start-up problems at the end of the
    // page (here with the window ending just under them).
    function test_snackBarsKeepClearOfTheProblems() {
      const view = start(null, { engine: false, clientFile: false })
      const page = settingsOf(view)
      const problems = child(page, "problems")
      verify(problems.visible)
      const height = root.height
      const end = () => problems.mapToItem(root, 0, problems.height).y
      root.height = Math.ceil(end()) + page.margin
      waitForRendering(view)
      page.contentY = Math.max(0, page.contentHeight - page.height)
      waitForRendering(view)
      // A password changed from the page's own entry.
      mouseClick(child(page, "changePasswordEntry"))
      const d = page.passwordDialog
      tryCompare(d, "opened", true)
      child(d.contentItem, "currentField").text = "correct horse battery"
      child(d.contentItem, "newField").text = "new horse battery"
      child(d.contentItem, "againField").text = "new horse battery"
      mouseClick(findChild(d.footer, "changeButton"))
      tryVerify(() => snack.showing, 10000)
      const r = problems.mapToItem(snack.parent, 0, 0, problems.width, problems.height)
      verify(r.y + r.height > 0 && r.y < root.height, "the problems are in the window")
      verify(snack.y + snack.height <= r.y || snack.y >= r.y + r.height,
             "the snack bar (" + snack.y + " to " + (snack.y + snack.height) + ") covers the problems (" + r.y + " to " + (r.y + r.height) + ")")
      root.height = height
    }

    function test_keyFileEntryAndOpenFolder() {
      const view = start()
      const page = settingsOf(view)
      const entry = child(page, "keyFileEntry")
      compare(subtitle(entry), rig.keyFile() + "\nA copy is also stored in each encrypted cloud folder (pellumar-key.json). It is locked; it is useless without your password or recovery key.")
      const button = child(entry, "openFolderButton")
      compare(button.ToolTip.text, "Open folder")
      mouseClick(button)
      compare(rig.openedFolders(), [rig.keyFileFolder()])
    }

    function test_checkForUpdates_data() {
      return [
        { tag: "none", answer: "none", status: "You have the latest version (0.1.3)." },
        { tag: "failure", answer: "fail", status: "Couldn't reach 127.0.0.1. Check your internet and try again." },
      ]
    }
    function test_checkForUpdates(data) {
      const view = start()
      const page = settingsOf(view)
      const entry = child(page, "appEntry")
      compare(child(entry, "entryTitle").text, "Orlund Pellumar")
      compare(subtitle(entry), "Version 0.1.3")
      const button = child(entry, "checkButton")
      compare(button.text, "Check for updates")
      verify(!child(entry, "installButton").visible)
      compare(child(entry, "entrySubtitle").lineCount, 1)
      rig.setUpdates("hold")
      mouseClick(button)
      tryCompare(view.app, "updateStatus", "Checking...")
      rig.setUpdates(data.answer)
      rig.releaseUpdates()
      compare(subtitle(entry), "Version 0.1.3\nChecking...")
      compare(child(entry, "entrySubtitle").lineCount, 2)
      mouseClick(button)
      tryCompare(view.app, "updateStatus", data.status)
      compare(subtitle(entry), "Version 0.1.3\n" + data.status)
    }

    function test_anOfferGivesInstall() {
      const view = start()
      const page = settingsOf(view)
      rig.setUpdates("offer")
      view.app.checkUpdates()
      const entry = child(page, "appEntry")
      tryCompare(child(entry, "installButton"), "visible", true)
      compare(child(entry, "installButton").text, "Install 0.1.4")
      verify(!child(entry, "checkButton").visible)
      compare(subtitle(entry), "Version 0.1.3")
    }

    function test_engineAndProblems_data() {
      return [
        { tag: "engine", options: {}, version: "ferrow v1.2.3", problems: [] },
        { tag: "no engine", options: { engine: false }, version: "not found",
          problems: ["ferrow was not found. Run build.bat (it bundles ferrow next to the app)."] },
      ]
    }
    function test_engineAndProblems(data) {
      const view = start(null, data.options)
      const page = settingsOf(view)
      compare(child(child(page, "engineEntry"), "entryTitle").text, "ferrow")
      compare(subtitle(child(page, "engineEntry")), data.version)
      const problems = child(page, "problems")
      compare(problems.visible, data.problems.length > 0)
      compare(problems.problems, data.problems)
      if (data.problems.length > 0) {
        const label = problems.children[0]
        compare(label.text, data.problems[0])
        compare(String(label.color), String(Theme.error))
        // At the end of the page.
        const column = problems.parent
        compare(column.children[column.children.length - 1], problems)
      }
    }
  }

  TestCase {
    id: updateCase
    name: "Update"
    when: windowShown
    function init() { root.t = updateCase; rig.setUpdates("none") }
    // The app would have ended with the dialog shown; the tests close it,
    // and wait until it is gone: while it closes, it still takes the clicks
    // meant for the next case's window.
    function cleanup() {
      const d = UpdateFlow.progressDialog
      UpdateFlow.progressDialog = null
      if (!d) return
      d.close()
      tryVerify(() => !d.visible)
      d.destroy()
    }

    function offered() {
      const view = start()
      rig.setUpdates("offer")
      view.app.checkUpdates()
      tryCompare(view.app, "updateVersion", "0.1.4")
      waitForRendering(view)
      return view
    }
    function confirmation() {
      const d = Confirm.current
      tryCompare(d, "opened", true)
      compare(d.title, "Install 0.1.4?")
      compare(d.message, "Pellumar closes, installs the update and opens again. Your profile, accounts and pairs are kept.\n\nDon't do this while a sync is running.")
      compare(findChild(d.footer, "confirmButton").text, "Install")
      return d
    }

    function test_noOfferNoBannerAndNoFlow() {
      const view = start()
      const banner = child(view.screen, "updateBanner")
      verify(!banner.visible)
      // The page takes the banner's place.
      compare(view.screen.page.mapToItem(view.screen, 0, 0).y, 0)
      let ended = false
      view.app.installUpdate({ confirm: () => { verify(false, "asked"); return Promise.resolve(false) },
                               shown: () => true, openProgress: () => verify(false, "opened"), progress: () => {},
                               closeProgress: () => {}, showError: () => {} }).then(() => ended = true)
      tryVerify(() => ended)
      compare(Confirm.current, null)
    }

    function test_bannerAndCancel() {
      const view = offered()
      const banner = child(view.screen, "updateBanner")
      verify(banner.visible)
      compare(child(banner, "bannerText").text, "Orlund Pellumar 0.1.4 is ready (you have 0.1.3).")
      const install = child(banner, "installNowButton")
      compare(install.text, "Install now")
      mouseClick(install)
      const d = confirmation()
      mouseClick(findChild(d.footer, "cancelButton"))
      tryVerify(() => Confirm.current === null)
      wait(100)
      compare(UpdateFlow.progressDialog, null)
      compare(rig.installerRequests(), 0)
      compare(rig.exits(), [])
    }

    function test_failures_data() {
      return [
        { tag: "digest mismatch", how: "mismatch",
          text: "The downloaded update didn't match its safety check, so it wasn't installed." },
        { tag: "stalled", how: "stall", text: null },
      ]
    }
    function test_failures(data) {
      const view = offered()
      rig.serveInstaller(data.how)
      mouseClick(child(child(view.screen, "updateBanner"), "installNowButton"))
      mouseClick(findChild(confirmation().footer, "confirmButton"))
      tryVerify(() => UpdateFlow.progressDialog !== null)
      compare(UpdateFlow.progressDialog.title, "Downloading the update...")
      compare(UpdateFlow.progressDialog.closePolicy, Popup.NoAutoClose)
      tryVerify(() => snack.showing && snack.error, 10000)
      if (data.text) compare(snack.text, data.text)
      verify(snack.text !== "")
      compare(snack.duration, 6000)
      compare(UpdateFlow.progressDialog, null)
      compare(rig.exits(), [])
      compare(rig.installerRan(), [])
      // The offer stays.
      verify(child(view.screen, "updateBanner").visible)
    }

    function test_goodDownloadStartsTheInstallerAndEndsTheApp_data() {
      return [{ tag: "with a length", how: "good" }, { tag: "without a length", how: "nolength" }]
    }
    function test_goodDownloadStartsTheInstallerAndEndsTheApp(data) {
      const view = offered()
      rig.serveInstaller(data.how)
      const page = settingsOf(view)
      mouseClick(child(child(page, "appEntry"), "installButton"))
      mouseClick(findChild(confirmation().footer, "confirmButton"))
      tryVerify(() => rig.exits().length === 1, 60000)
      compare(rig.exits(), [0])
      tryVerify(() => rig.installerRan().length === 4, 60000)
      compare(rig.installerRan(), ["/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"])
    }

    function test_progressDialog_data() {
      return [
        { tag: "40 %", fraction: 0.4, percent: "40%", busy: false },
        { tag: "99.5 %", fraction: 0.995, percent: "100%", busy: false },
        { tag: "no length", fraction: null, percent: "", busy: true },
      ]
    }
    function test_progressDialog(data) {
      const view = offered()
      // The flow's view, fed by hand.
      let view2 = null
      const app = view.app
      const fake = { installUpdate: v => { view2 = v; return new Promise(() => {}) },
                     progressPercent: f => app.progressPercent(f) }
      UpdateFlow.run(view.screen, fake)
      view2.openProgress()
      const d = UpdateFlow.progressDialog
      tryCompare(d, "opened", true)
      view2.progress(data.fraction)
      compare(findChild(d.contentItem, "bar").indeterminate, data.busy)
      if (!data.busy) fuzzyCompare(findChild(d.contentItem, "bar").value, data.fraction, 0.0001)
      compare(findChild(d.contentItem, "percent").text, data.percent)
      // Escape and a click outside leave it.
      keyClick(Qt.Key_Escape)
      mouseClick(root, 5, 5)
      verify(d.opened)
      view2.closeProgress()
      compare(UpdateFlow.progressDialog, null)
    }
  }
}
