import QtQuick
import QtQuick.Controls
import QtTest
import Pellumar

// The pairs page with its cards, and the pair editor.
Item {
  id: root
  width: 1100
  height: 1000

  SnackBar { id: snack }
  Component { id: appView; PellumarApp { anchors.fill: parent } }

  property var t: null
  function verify(v, m) { t.verify(v, m) }
  function child(item, name) {
    const found = t.findChild(item, name)
    verify(found !== null, "no " + name)
    return found
  }
  function start(prepare) {
    // A platform dialog of an earlier test may have left the window without
    // the keyboard (Qt's own dialog under the offscreen platform of Windows).
    root.Window.window.requestActivate()
    const model = rig.make("ready")
    if (prepare) prepare()
    const view = t.createTemporaryObject(appView, root, { app: model })
    t.tryCompare(view, "stage", "ready")
    t.waitForRendering(view)
    snack.show("", 1, false)
    t.tryVerify(() => !snack.showing)
    t.compare(view.screen.page.objectName, "pairsPage")
    return view
  }
  function cards(page) {
    const out = []
    for (let i = 0; ; ++i) {
      const c = t.findChild(page, "pairCard_" + i)
      if (!c) return out
      out.push(c)
    }
  }
  function chipTexts(card) {
    const flow = child(card, "chips")
    const out = []
    for (let i = 0; i < flow.children.length; ++i)
      if (flow.children[i].visible) out.push(flow.children[i].text)
    return out
  }
  function snackAfter(act) {
    snack.show("", 1, false)
    t.tryVerify(() => !snack.showing)
    act()
    t.tryVerify(() => snack.showing)
    return snack.text
  }
  // The editor opened from the page's button (a new pair) or a card's menu.
  function newEditor(view) {
    t.mouseClick(child(view.screen.page, "newPairButton"))
    const editor = view.screen.overlay
    verify(editor !== null, "no editor")
    t.compare(editor.objectName, "pairEditor")
    t.waitForRendering(editor)
    return editor
  }
  function typeInto(field, text) {
    field.forceActiveFocus()
    field.selectAll()
    t.keyClick(Qt.Key_Delete)
    // Key events carry Latin-1 characters only; others are inserted.
    for (const ch of text) {
      if (ch.charCodeAt(0) > 0xFF) field.insert(field.cursorPosition, ch)
      else t.keyClick(ch)
    }
  }

  TestCase {
    id: pageCase
    name: "PairsPage"
    when: windowShown
    function init() { root.t = pageCase }

    function test_newPairWithoutAccounts() {
      const view = start()
      verify(child(view.screen.page, "emptyCard").visible)
      compare(cards(view.screen.page).length, 0)
      compare(snackAfter(() => mouseClick(child(view.screen.page, "newPairButton"))),
              "Add a cloud account first (Accounts page).")
      compare(snack.duration, 6000)
      compare(view.screen.overlay, null)
    }

    function test_cards() {
      const view = start(() => {
        rig.addAccount("ann@example.com", [])
        rig.addPair({ name: "Phone", cloudPath: "Pellumar/Phone", localPath: "/home/ann/Phone", encrypt: true,
                      lastRun: { finished: new Date(2026, 6, 3, 9, 5), ok: true, message: "Done. 3 files (1.2 MB) encrypted and uploaded." } })
        rig.addPair({ name: "Camera", cloudPath: "Pellumar/Camera", localPath: "/home/ann/Camera", mirrorDeletes: true,
                      mediaOnly: true })
        rig.addPair({ name: "Old", accountId: "acctgone1", cloudPath: "Old", localPath: "/home/ann/Old", mediaOnly: false,
                      lastRun: { finished: new Date(2026, 11, 24, 23, 59), ok: false, message: "ferrow exit code 3" } })
        // A run began after the last one that ended, and never ended.
        rig.addPair({ name: "Trip", cloudPath: "Pellumar/Trip", localPath: "/home/ann/Trip", encrypt: true,
                      lastRun: { finished: new Date(2026, 6, 3, 9, 5), ok: true, message: "Done. Everything was already up to date." },
                      runStarted: new Date(2026, 6, 4, 10, 15) })
      })
      const page = view.screen.page
      verify(!child(page, "emptyCard").visible)
      const list = cards(page)
      compare(list.length, 4)
      const want = [
        { name: "Phone", glyph: "lock", lockColor: Theme.primary,
          path: "/home/ann/Phone  \u2192  Google Drive (ann@example.com) / Pellumar/Phone",
          chips: ["Encrypted", "Photos and videos only"],
          last: "Last run 7/3 09:05: Done. 3 files (1.2 MB) encrypted and uploaded.", lastColor: Theme.onSurfaceVariant },
        { name: "Camera", glyph: "lock_open", lockColor: Theme.onSurfaceVariant,
          path: "/home/ann/Camera  \u2192  Google Drive (ann@example.com) / Pellumar/Camera",
          chips: ["Not encrypted", "Photos and videos only", "Also deletes in cloud"], last: null },
        { name: "Old", glyph: "lock_open", lockColor: Theme.onSurfaceVariant,
          path: "/home/ann/Old  \u2192  missing account (?) / Old",
          chips: ["Not encrypted"], last: "Last run 12/24 23:59: ferrow exit code 3", lastColor: Theme.error },
        { name: "Trip", glyph: "lock", lockColor: Theme.primary,
          path: "/home/ann/Trip  \u2192  Google Drive (ann@example.com) / Pellumar/Trip",
          chips: ["Encrypted", "Photos and videos only"],
          last: "Last run 7/4 10:15: Stopped before it finished. Run again to back up the rest.", lastColor: Theme.error },
      ]
      for (let i = 0; i < want.length; ++i) {
        const c = list[i], w = want[i]
        compare(child(c, "pairName").text, w.name)
        compare(child(c, "lockIcon").glyph, w.glyph)
        compare(String(child(c, "lockIcon").color), String(w.lockColor))
        compare(child(c, "pairPath").text, w.path)
        compare(chipTexts(c), w.chips)
        compare(child(c, "lastRun").visible, w.last !== null)
        if (w.last) {
          compare(child(c, "lastRun").text, w.last)
          compare(String(child(c, "lastRun").color), String(w.lastColor))
        }
        compare(child(c, "runButton").text, "Run now")
        verify(child(c, "runButton").enabled)
      }
      compare(String(child(list[1], "mirrorChip").color), String(Theme.errorContainer))
    }

    function test_runNowOpensTheRunPageOfThatPair() {
      const view = start(() => {
        rig.addAccount("ann@example.com", [])
        rig.addPair({ name: "Phone" })
        rig.addPair({ name: "Camera" })
      })
      mouseClick(child(cards(view.screen.page)[1], "runButton"))
      const run = view.screen.overlay
      verify(run !== null)
      compare(run.objectName, "runPage")
      compare(child(run, "runTitle").text, "Running: Camera")
      // The run ends (its local folder is missing) and is kept as the last run.
      tryCompare(run, "finished", true, 20000)
      verify(!run.summary.ok)
      mouseClick(child(run, "closeButton"))
      compare(view.screen.overlay, null)
      tryVerify(() => view.app.pairs[1].lastRun !== null)
      compare(view.app.pairs[1].lastRun.message, run.summary.message)
      compare(view.app.pairs[0].lastRun, null)
    }

    function test_removeAsksThenDropsOnlyThatPair() {
      let previews
      const view = start(() => {
        rig.addAccount("ann@example.com", [])
        rig.addPair({ name: "Phone" })
        previews = rig.makePreviews(rig.addPair({ name: "Camera" }))
        rig.addPair({ name: "Scans" })
      })
      const page = view.screen.page
      for (const yes of [false, true]) {
        const card = cards(page)[1]
        mouseClick(child(card, "pairMenuButton"))
        const menu = child(card, "pairMenu")
        tryCompare(menu, "opened", true)
        compare([menu.itemAt(0).text, menu.itemAt(1).text], ["Edit", "Remove pair"])
        mouseClick(menu.itemAt(1))
        const d = Confirm.current
        tryCompare(d, "opened", true)
        compare(d.title, "Remove \"Camera\"?")
        compare(d.message, "This only removes the pair from Pellumar. Nothing is deleted on your PC or in the cloud.")
        const button = findChild(d.footer, yes ? "confirmButton" : "cancelButton")
        if (yes) {
          compare(button.text, "Remove")
          compare(String(button.Material.accent), String(Theme.primary))
        }
        mouseClick(button)
        tryVerify(() => Confirm.current === null)
      }
      tryCompare(view.app.pairs, "length", 2)
      compare(view.app.pairs.map(p => p.name), ["Phone", "Scans"])
      verify(rig.exists(previews + "/preview.jpg"))
    }
  }

  // A window 720 wide: the card's path line gives up the start of the local
  // folder and keeps the arrow, the account and the cloud folder whole.
  Item {
    id: narrowRoot
    width: 720
    height: 600
  }
  TestCase {
    id: narrowCase
    name: "NarrowCard"
    when: windowShown
    function init() { root.t = narrowCase }

    function test_thePathLineKeepsWhereItGoes() {
      const model = rig.make("ready")
      rig.addAccount("ann.lee@example.com", [])
      const local = "/home/ann/Pictures/Phone backups from the last three years/Camera roll/2024"
      rig.addPair({ name: "Phone photos", localPath: local, cloudPath: "Pellumar/Phone photos", encrypt: true })
      const view = createTemporaryObject(appView, narrowRoot, { app: model })
      tryCompare(view, "stage", "ready")
      waitForRendering(view)
      const card = findChild(view.screen.page, "pairCard_0")
      const line = child(card, "pairPath")
      compare(line.text, local + "  \u2192  Google Drive (ann.lee@example.com) / Pellumar/Phone photos")
      const where = child(line, "pairTarget"), folder = child(line, "pairLocal")
      // The line is cut: the folder's start goes, the rest stays whole and
      // inside the card.
      verify(folder.truncated, "the local folder is cut")
      compare(folder.elide, Text.ElideLeft)
      verify(!where.truncated, "the account and cloud folder are whole")
      const right = where.mapToItem(card, where.width, 0).x
      verify(right <= card.width - card.rightPadding + 0.5, right + " past " + card.width)
      verify(folder.width > 40, folder.width)
    }
  }

  TestCase {
    id: editorCase
    name: "PairEditor"
    when: windowShown
    function init() { root.t = editorCase }

    function test_accountChosenAtStart_data() {
      return [{ tag: "one account", accounts: 1, chosen: true }, { tag: "two accounts", accounts: 2, chosen: false }]
    }
    function test_accountChosenAtStart(data) {
      let first
      const view = start(() => {
        first = rig.addAccount("ann@example.com", [])
        if (data.accounts > 1) rig.addAccount("bo@example.com", [])
      })
      const editor = newEditor(view)
      compare(child(editor, "editorTitle").text, "New sync pair")
      compare(editor.accountId, data.chosen ? first : "")
      const box = child(editor, "accountBox")
      compare(box.displayText, data.chosen ? "Google Drive: ann@example.com" : "")
      compare(box.count, data.accounts)
      compare(child(editor, "localFolder").text, "Not picked yet")
      compare(child(editor, "saveButton").text, "Create pair")
      verify(child(editor, "pickButton").visible)
      compare(child(editor, "encryptNote").text, "Pick one. This can't be changed later for this cloud folder.")
      verify(!child(editor, "encryptExplanation").visible)
      // Shown over the home screen: the rail under it takes no click.
      mouseClick(child(view.screen, "rail_2"))
      compare(view.screen.pageIndex, 0)
      mouseClick(child(editor, "backButton"))
      compare(view.screen.overlay, null)
    }

    function test_cloudFolderFollowsTheNameUntilTyped() {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      const name = child(editor, "nameField"), cloud = child(editor, "cloudField")
      typeInto(name, " Phone ")
      compare(cloud.text, "Pellumar/Phone")
      typeInto(name, "  ")
      compare(cloud.text, "")
      typeInto(cloud, "Backup/Phone")
      verify(editor.cloudTouched)
      typeInto(name, "Camera")
      compare(cloud.text, "Backup/Phone")
    }

    function test_pickLocal_data() {
      return [
        { tag: "trailing separator, no name", path: "/home/ann/Pictures/Phone/", typed: "", name: "Phone", cloud: "Pellumar/Phone" },
        { tag: "backslashes", path: "C:\\Users\\Ann\\Pictures\\", typed: "", name: "Pictures", cloud: "Pellumar/Pictures" },
        { tag: "a typed name kept", path: "/home/ann/Pictures/Phone", typed: "Mine", name: "Mine", cloud: "Pellumar/Mine" },
        { tag: "cancelled", path: "", typed: "", name: "", cloud: "", folder: "Not picked yet" },
      ]
    }
    function test_pickLocal(data) {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      let asked = 0
      editor.choosePath = () => { ++asked; return Promise.resolve(data.path) }
      if (data.typed) typeInto(child(editor, "nameField"), data.typed)
      mouseClick(child(editor, "pickButton"))
      tryVerify(() => child(editor, "localFolder").text === (data.folder || data.path))
      compare(asked, 1)
      compare(child(editor, "nameField").text, data.name)
      compare(child(editor, "cloudField").text, data.cloud)
    }

    // Qt's own folder dialog (offscreen) opens in the folder picked so
    // far, else in the user's pictures folder, else in the home folder.
    function test_folderDialogStart_data() {
      return [
        { tag: "no pictures folder", pictures: false },
        { tag: "a pictures folder", pictures: true },
        { tag: "a folder picked", picked: true },
      ]
    }
    function test_folderDialogStart(data) {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      const expected = data.picked ? rig.folder() : rig.homePictures(data.pictures)
      if (expected === "") skip("the home folder is the user's own, not the test's: its pictures stay")
      if (data.picked) editor.localFolder = rig.folder()
      mouseClick(child(editor, "pickButton"))
      const dialog = editor.folderDialog
      verify(dialog !== null)
      tryVerify(() => dialog.visible)
      compare(String(dialog.currentFolder), String(view.app.fileUrl(expected)))
      dialog.reject()
      tryVerify(() => !dialog.visible)
    }

    function test_saveChecksInOrder() {
      const view = start(() => {
        rig.addAccount("ann@example.com", [])
        rig.addAccount("bo@example.com", [])
      })
      const editor = newEditor(view)
      editor.choosePath = () => Promise.resolve("/home/ann/Phone")
      const save = () => snackAfter(() => mouseClick(child(editor, "saveButton")))
      compare(save(), "Give the pair a name.")
      typeInto(child(editor, "nameField"), "   ")
      compare(save(), "Give the pair a name.")
      typeInto(child(editor, "nameField"), "Phone")
      compare(save(), "Pick the folder on this PC.")
      mouseClick(child(editor, "pickButton"))
      tryCompare(editor, "localFolder", "/home/ann/Phone")
      compare(save(), "Pick a cloud account.")
      editor.accountId = view.app.accounts[1].id
      typeInto(child(editor, "cloudField"), "  ")
      compare(save(), "Type the cloud folder, for example Pellumar/Photos.")
      typeInto(child(editor, "cloudField"), "Pellumar/Phone")
      compare(save(), "Choose whether to encrypt before uploading.")
      compare(snack.duration, 6000)
      // Nothing was saved, and the editor stays with what was typed.
      compare(view.app.pairs.length, 0)
      compare(view.screen.overlay, editor)
      compare(child(editor, "nameField").text, "Phone")
    }

    function test_encryptionSegments() {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      const yes = child(editor, "segment_yes"), no = child(editor, "segment_no")
      const explanation = child(editor, "encryptExplanation")
      mouseClick(yes)
      compare(editor.encryption, "yes")
      verify(explanation.visible)
      compare(explanation.text, "Files and their names are scrambled on this PC before upload. Small encrypted previews are made for the viewer.")
      mouseClick(no)
      compare(editor.encryption, "no")
      compare(explanation.text, "Files upload normally. Anyone with access to the cloud account can open them.")
      mouseClick(yes)
      mouseClick(yes)
      compare(editor.encryption, "")
      verify(!explanation.visible)
      verify(!yes.selected && !no.selected)
      editor.localFolder = "/home/ann/Phone"
      typeInto(child(editor, "nameField"), "Phone")
      compare(snackAfter(() => mouseClick(child(editor, "saveButton"))), "Choose whether to encrypt before uploading.")
    }

    function test_mirrorAsksFirst_data() {
      return [{ tag: "cancel", button: "cancelButton", on: false }, { tag: "turn on", button: "confirmButton", on: true }]
    }
    function test_mirrorAsksFirst(data) {
      const view = start(() => rig.addAccount("ann@example.com", []))
      view.app.setDeleteLimit(40)
      tryCompare(view.app, "deleteSafetyLimit", 40)
      const editor = newEditor(view)
      const sw = child(child(editor, "mirrorRow"), "switch")
      verify(!sw.checked)
      mouseClick(sw)
      const d = Confirm.current
      tryCompare(d, "opened", true)
      verify(!sw.checked)
      compare(d.title, "Also delete in the cloud?")
      compare(d.message, "When you delete a photo or video on this PC, Pellumar will delete the cloud copy too on the next run. " +
                         "Deleted Google Drive files go to Drive's trash first.\n\nIf a run would delete more than 40 files, " +
                         "it stops and asks you first. Leave this off if the cloud is your backup.")
      const turnOn = findChild(d.footer, "confirmButton")
      compare(turnOn.text, "Turn on")
      compare(String(turnOn.Material.accent), String(Theme.error))
      mouseClick(findChild(d.footer, data.button))
      tryVerify(() => Confirm.current === null)
      tryCompare(sw, "checked", data.on)
      compare(editor._mirror, data.on)
      // Off needs no question.
      if (data.on) {
        mouseClick(sw)
        compare(Confirm.current, null)
        verify(!sw.checked)
        compare(editor._mirror, false)
      }
      // Photos and videos only changes at once.
      const media = child(child(editor, "mediaOnlyRow"), "switch")
      verify(media.checked)
      mouseClick(media)
      verify(!media.checked)
      compare(editor._mediaOnly, false)
    }

    function test_cloudFolderClash_data() {
      const same = "Another pair already uses that cloud folder in that account."
      const inside = "That cloud folder is inside the cloud folder of the pair \"Photos\" in that account. Pick a folder outside it."
      const holds = "That cloud folder holds the cloud folder of the pair \"Photos\" in that account. Pick a folder outside it."
      return [
        { tag: "letter case, same account", folder: "pellumar/PHOTOS", other: false, refused: same },
        { tag: "backslashes and a trailing one", folder: "Pellumar\\Photos\\", other: false, refused: same },
        { tag: "blanks around the parts", folder: " Pellumar / Photos", other: false, refused: same },
        { tag: "no-break and ideographic spaces around a part", folder: "Pellumar/\u00A0Photos\u3000", other: false, refused: same },
        { tag: "doubled separators", folder: "Pellumar//Photos", other: false, refused: same },
        { tag: "a folder inside", folder: "Pellumar/Photos/2024", other: false, refused: inside },
        { tag: "a folder inside, in other letters", folder: "PELLUMAR\\photos\\Trip ", other: false, refused: inside },
        { tag: "the folder around", folder: "Pellumar", other: false, refused: holds },
        { tag: "the top of the drive", folder: "/", other: false, refused: holds },
        { tag: "another account", folder: "Pellumar/Photos", other: true, refused: "" },
        { tag: "a folder inside, another account", folder: "Pellumar/Photos/2024", other: true, refused: "" },
        { tag: "another folder", folder: "Pellumar/Photos 2", other: false, refused: "" },
        { tag: "a name that starts alike", folder: "Pellumar/Photos2/a", other: false, refused: "" },
      ]
    }
    function test_cloudFolderClash(data) {
      let accounts
      const view = start(() => {
        accounts = [rig.addAccount("ann@example.com", []), rig.addAccount("bo@example.com", [])]
        rig.addPair({ name: "Photos", accountId: accounts[0], cloudPath: "Pellumar/Photos", encrypt: true })
      })
      const editor = newEditor(view)
      typeInto(child(editor, "nameField"), "Second")
      editor.localFolder = "/home/ann/Second"
      editor.accountId = accounts[data.other ? 1 : 0]
      typeInto(child(editor, "cloudField"), data.folder)
      mouseClick(child(editor, "segment_yes"))
      if (data.refused !== "") {
        compare(snackAfter(() => mouseClick(child(editor, "saveButton"))), data.refused)
        compare(view.app.pairs.length, 1)
      } else {
        mouseClick(child(editor, "saveButton"))
        tryCompare(view.app.pairs, "length", 2)
        tryCompare(view.screen, "overlay", null)
      }
    }

    function test_newPairIsSavedTrimmed() {
      let account
      const view = start(() => { account = rig.addAccount("ann@example.com", []) })
      const editor = newEditor(view)
      typeInto(child(editor, "nameField"), "  Phone photos ")
      typeInto(child(editor, "cloudField"), "  Backup\\Phone  ")
      editor.localFolder = "/home/ann/Phone"
      mouseClick(child(editor, "segment_no"))
      mouseClick(child(child(editor, "mediaOnlyRow"), "switch"))
      mouseClick(child(editor, "saveButton"))
      tryCompare(view.screen, "overlay", null)
      compare(view.app.pairs.length, 1)
      const p = view.app.pairs[0]
      verify(/^pair-[a-km-np-z2-9]{8}$/.test(p.id), p.id)
      compare([p.name, p.localPath, p.accountId, p.cloudPath, p.encrypt, p.mediaOnly, p.mirrorDeletes, p.lastRun],
              ["Phone photos", "/home/ann/Phone", account, "Backup\\Phone", false, false, false, null])
    }

    // Escape leaves the editor as its back arrow does; a dialog over it
    // takes Escape first.
    function test_escapeLeaves_data() {
      return [{ tag: "a new pair", edit: false }, { tag: "editing", edit: true }]
    }
    function test_escapeLeaves(data) {
      const view = start(() => {
        rig.addAccount("ann@example.com", [])
        rig.addPair({ name: "Photos", cloudPath: "Pellumar/Photos", localPath: "/home/ann/Photos", encrypt: true })
      })
      if (data.edit) view.screen.openEditor(view.app.pairs[0])
      else newEditor(view)
      const editor = view.screen.overlay
      waitForRendering(editor)
      child(editor, "nameField").forceActiveFocus()
      keyClick("x")
      // The warning before mirroring deletions: Escape closes it alone.
      editor._setMirror(true)
      const warning = Confirm.current
      tryCompare(warning, "opened", true)
      keyClick(Qt.Key_Escape)
      tryVerify(() => Confirm.current === null)
      compare(view.screen.overlay, editor)
      child(editor, "nameField").forceActiveFocus()
      keyClick(Qt.Key_Escape)
      compare(view.screen.overlay, null)
      // Nothing was saved.
      compare(view.app.pairs.length, 1)
      compare(view.app.pairs[0].name, "Photos")
    }

    // Enter in the form's last field saves: the cloud folder of a new pair,
    // the name of one being edited.
    function test_enterInTheLastFieldSaves() {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      editor.localFolder = "/home/ann/Phone"
      typeInto(child(editor, "nameField"), "Phone")
      keyClick(Qt.Key_Return)
      compare(view.screen.overlay, editor)
      compare(view.app.pairs.length, 0)
      mouseClick(child(editor, "segment_no"))
      typeInto(child(editor, "cloudField"), "Backup/Phone")
      keyClick(Qt.Key_Return)
      tryCompare(view.screen, "overlay", null)
      compare(view.app.pairs.length, 1)
      compare(view.app.pairs[0].cloudPath, "Backup/Phone")
      view.screen.openEditor(view.app.pairs[0])
      const edit = view.screen.overlay
      waitForRendering(edit)
      typeInto(child(edit, "nameField"), "Phone photos")
      keyClick(Qt.Key_Enter)
      tryCompare(view.screen, "overlay", null)
      compare(view.app.pairs[0].name, "Phone photos")
    }

    // The message of a refused save stays clear of "Create pair" when the
    // choice made next pushes the button down under where it stood.
    function test_theMessageKeepsClearOfTheButton() {
      const view = start(() => rig.addAccount("ann@example.com", []))
      const editor = newEditor(view)
      editor.localFolder = "/home/ann/Phone"
      typeInto(child(editor, "nameField"), "Phone photos")
      const save = child(editor, "saveButton")
      // The window ends a little under the button: the message at the
      // bottom is clear of it, until the button moves down into its place.
      const bottom = () => save.mapToItem(root, 0, save.height).y
      const height = root.height
      root.height = Math.ceil(bottom()) + 64
      waitForRendering(view)
      compare(snackAfter(() => mouseClick(save)), "Choose whether to encrypt before uploading.")
      const covers = item => {
        const r = item.mapToItem(snack.parent, 0, 0, item.width, item.height)
        return snack.y < r.y + r.height && snack.y + snack.height > r.y &&
               snack.x < r.x + r.width && snack.x + snack.width > r.x
      }
      verify(!covers(save), "the message covers Create pair")
      const before = bottom()
      mouseClick(child(editor, "segment_yes"))
      tryVerify(() => bottom() > before + 10)
      waitForRendering(view)
      verify(snack.showing)
      verify(!covers(save), "the message covers Create pair once it moved")
      verify(!covers(child(editor, "segment_yes")), "the message covers the focused choice")
      root.height = height
    }

    function test_editKeepsTheFixedFields() {
      let account
      const view = start(() => {
        account = rig.addAccount("ann@example.com", [])
        rig.addPair({ name: "Photos", cloudPath: "Pellumar/Photos", localPath: "/home/ann/Photos", encrypt: true,
                      lastRun: { finished: new Date(2026, 6, 3, 9, 5), ok: true, message: "Done." } })
        // Another pair in the same cloud folder is never compared with an edited one.
        rig.addPair({ name: "Same", cloudPath: "pellumar/photos", localPath: "/home/ann/Same", encrypt: true })
      })
      const before = view.app.pairs[0]
      const card = cards(view.screen.page)[0]
      mouseClick(child(card, "pairMenuButton"))
      tryCompare(child(card, "pairMenu"), "opened", true)
      mouseClick(child(card, "pairMenu").itemAt(0))
      const editor = view.screen.overlay
      compare(editor.objectName, "pairEditor")
      waitForRendering(editor)
      compare(child(editor, "editorTitle").text, "Edit pair")
      compare(child(editor, "saveButton").text, "Save")
      compare(child(editor, "nameField").text, "Photos")
      compare(child(editor, "localFolder").text, "/home/ann/Photos")
      compare(child(editor, "cloudField").text, "Pellumar/Photos")
      compare(child(editor, "accountBox").displayText, "Google Drive: ann@example.com")
      verify(!child(editor, "pickButton").visible)
      verify(!child(editor, "accountBox").enabled)
      verify(!child(editor, "cloudField").enabled)
      verify(!child(editor, "segment_yes").enabled && !child(editor, "segment_no").enabled)
      verify(child(editor, "segment_yes").selected)
      compare(child(editor, "encryptNote").text, "Fixed for this pair. To change it, make a new pair to a new cloud folder.")
      // The name does not move the cloud folder when editing.
      typeInto(child(editor, "nameField"), " Holiday ")
      compare(child(editor, "cloudField").text, "Pellumar/Photos")
      mouseClick(child(child(editor, "mediaOnlyRow"), "switch"))
      mouseClick(child(editor, "saveButton"))
      tryCompare(view.screen, "overlay", null)
      const p = view.app.pairs[0]
      compare([p.id, p.name, p.localPath, p.accountId, p.cloudPath, p.encrypt, p.mediaOnly, p.mirrorDeletes],
              [before.id, "Holiday", "/home/ann/Photos", account, "Pellumar/Photos", true, false, false])
      compare(p.lastRun.message, "Done.")
      compare(view.app.pairs.length, 2)
    }
  }
}
