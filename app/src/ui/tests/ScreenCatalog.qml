import QtQuick
import QtQuick.Controls
import Pellumar

// The screens in named states, over app states the rig prepares: what the
// screen driver takes pictures of and the contrast test walks. prepare()
// shows one (in whichever theme is set) and may give a test of when it is
// there; clear() drops it with any dialog it opened.
Item {
  id: catalogue
  readonly property var names: Object.keys(states)
  // How long a state waits for its screen to settle before it opens a
  // dialog over it (the pictures show it settled; the tests need no wait).
  property int delay: 300
  // Calls of later() not made yet.
  property int pending: 0

  Component { id: appView; PellumarApp { anchors.fill: parent } }
  // A window 720 wide, at the left.
  Component { id: narrowView; PellumarApp { width: 720; height: parent.height } }
  Component { id: runView; RunPage { anchors.fill: parent } }
  Component { id: timer; Timer { repeat: false } }

  property var current: null

  function later(ms, fn) {
    const t = timer.createObject(catalogue, { interval: ms })
    ++pending
    t.triggered.connect(() => { t.destroy(); --pending; fn() })
    t.start()
  }
  function find(item, name) {
    if (!item) return null
    if (item.objectName === name) return item
    const kids = item.children || []
    for (let i = 0; i < kids.length; ++i) {
      const f = find(kids[i], name)
      if (f) return f
    }
    return null
  }
  function type(screen, name, text) { find(screen, name).text = text }
  function show(component, props) {
    if (current) current.destroy()
    current = component.createObject(catalogue, props)
    return current
  }
  function app(stage, options) { return show(appView, { app: rig.make(stage, options || {}) }) }
  function home(prepare) {
    const model = rig.make("ready")
    if (prepare) prepare()
    return show(appView, { app: model })
  }
  function accounts(prepare) {
    const view = home(prepare)
    view.screen.pageIndex = 1
    return view.screen.page
  }
  function pairsHome(prepare) {
    const view = home(prepare)
    view.screen.pageIndex = 0
    return view
  }
  function threePairs() {
    rig.addAccount("ann.lee@example.com", [])
    rig.addPair({ name: "Phone photos", localPath: "/home/ann/Pictures/Phone", cloudPath: "Pellumar/Phone photos",
                  encrypt: true, lastRun: { finished: new Date(2026, 6, 3, 9, 5), ok: true,
                                            message: "Done. 581 files (3.2 GB) encrypted and uploaded." } })
    rig.addPair({ name: "Camera", localPath: "/home/ann/Pictures/Camera", cloudPath: "Pellumar/Camera",
                  mirrorDeletes: true, mediaOnly: true, runStarted: new Date(2026, 6, 3, 20, 12) })
    rig.addPair({ name: "Scans", accountId: "acctgone1", localPath: "/home/ann/Documents/Scans", cloudPath: "Scans",
                  mediaOnly: false, lastRun: { finished: new Date(2026, 6, 2, 21, 40), ok: false,
                                               message: "This pair's cloud account is not signed in. Add it again on the Accounts page." } })
  }
  function editor(prepare) {
    const view = pairsHome(prepare || (() => rig.addAccount("ann.lee@example.com", [])))
    view.screen.openEditor(null)
    return view.screen.overlay
  }
  function filled(e) {
    e.localFolder = "/home/ann/Pictures/Phone"
    type(e, "nameField", "Phone photos")
    e.encryption = "yes"
    return e
  }
  function settings(prepare, options) {
    const model = rig.make("ready", options || {})
    if (prepare) prepare(model)
    const view = show(appView, { app: model })
    view.screen.pageIndex = 2
    return view
  }
  function offered() {
    const model = rig.make("ready")
    rig.setUpdates("offer")
    model.checkUpdates()
    return show(appView, { app: model })
  }
  function downloading(fraction) {
    const view = offered()
    const app = view.app
    let flow = null
    UpdateFlow.run(view.screen, { installUpdate: v => { flow = v; return new Promise(() => {}) },
                                  progressPercent: f => app.progressPercent(f) })
    later(delay, () => { flow.openProgress(); flow.progress(fraction) })
  }
  // The control named, focused as by Tab once the screen is there.
  function tabTo(screen, name) {
    later(delay, () => find(screen, name).forceActiveFocus(Qt.TabFocusReason))
  }
  function twoAccounts() {
    rig.addAccount("ann.lee@example.com", ["A", "B"])
    rig.addAccount("family.photos@example.com", [])
  }
  function handRun() {
    const r = { confirm: null, update: null }
    r.start = (confirm, update) => { r.confirm = confirm; r.update = update; return new Promise(() => {}) }
    r.stop = () => {}
    r.finish = null
    return r
  }
  function runPage() {
    const run = handRun()
    let finish = null
    run.start = (confirm, update) => {
      run.confirm = confirm
      run.update = update
      return new Promise(resolve => finish = resolve)
    }
    const page = show(runView, { app: rig.make("ready"), pair: { name: "Photos", localPath: "/home/ann/Pictures" },
                                 run: run })
    run.finish = s => finish(s)
    return run
  }
  function uploading(run) {
    run.update({ phase: "uploading", text: "Uploading...", progress: {
      bytes: 1288490188, totalBytes: 3435973836, transfers: 214, totalTransfers: 581, errors: 3,
      speed: 12582912, eta: 171, fraction: 0.375, transferring: [
        { name: "2024/Summer/IMG_20240712_183055.jpg", percentage: 82, size: 4718592, speed: 5242880 },
        { name: "2024/Summer/VID_20240713_101500.mp4", percentage: 37, size: 734003200, speed: 4194304 },
        { name: "2024/Summer/IMG_20240714_090112.jpg", percentage: 4, size: 3984588, speed: 3145728 } ] } })
  }

  readonly property var states: ({
    "loading": () => show(appView, { app: rig.make("loading"), startsApp: false }),
    "setup-empty": () => app("setup"),
    "setup-mismatch-problems": () => {
      const s = app("setup", { engine: false, clientFile: false }).screen
      type(s, "nameField", "Ann")
      type(s, "passwordField", "correct horse battery")
      type(s, "againField", "correct horse batterz")
      s._create()
    },
    "setup-keyboard": () => tabTo(app("setup").screen, "createButton"),
    "setup-busy": () => {
      const s = app("setup").screen
      type(s, "nameField", "Ann")
      type(s, "passwordField", "correct horse battery")
      type(s, "againField", "correct horse battery")
      s.busy = true
    },
    "recovery-unticked": () => app("showRecovery"),
    "recovery-ticked": () => { find(app("showRecovery").screen, "savedBox").checked = true },
    "recovery-save-dialog": () => {
      const s = app("showRecovery").screen
      s.saveFolder = rig.folderUrl()
      later(delay, () => s._saveFile())
    },
    "recovery-replace": () => {
      const s = app("showRecovery").screen
      const path = rig.pathIn("Orlund Pellumar recovery key.txt")
      rig.writeFile(path, "the first profile's key")
      s.choosePath = () => Promise.resolve(path)
      later(delay, () => s._saveFile())
    },
    "unlock-wrong-password": () => {
      const s = app("locked").screen
      type(s, "passwordField", "wrong horse battery")
      s._go()
    },
    "unlock-recovery": () => {
      const s = app("locked").screen
      s.recoveryMode = true
      type(s, "keyField", "MVTW-MFAD-0W6W-HEXY")
    },
    "accounts-none": () => accounts(),
    "accounts-two": () => accounts(twoAccounts),
    "accounts-add-menu": () => accounts(twoAccounts).addMenu.open(),
    "accounts-waiting": () => { accounts(twoAccounts).busy = true },
    "accounts-remove": () => { const p = accounts(twoAccounts); p._remove(p.app.accounts[0]) },
    "run-starting": () => runPage(),
    "run-previews": () => runPage().update({ phase: "previews", text: "Making previews...", previewsDone: 40, previewsTotal: 81 }),
    "run-uploading": () => uploading(runPage()),
    "run-stopping": () => { const r = runPage(); uploading(r); current.stop() },
    "run-upload-start": () => runPage().update({ phase: "uploading", text: "Uploading...", progress: {
      bytes: 20971520, totalBytes: 3435973836, transfers: 0, totalTransfers: 581, errors: 0, speed: 0, eta: null,
      fraction: 0.006, transferring: [
        { name: "2024/Summer/IMG_20240712_183055.jpg", percentage: 40, size: 9437184, speed: 36700160 },
        { name: "2024/Summer/VID_20240713_101500.mp4", percentage: 2, size: 734003200, speed: 54525952 } ] } }),
    "run-finished-ok": () => runPage().finish({ ok: true, message: "Done. 581 files (3.2 GB) encrypted and uploaded." }),
    "run-finished-failed": () => runPage().finish({ ok: false, message: "Stopped. Finished files are kept and skipped next time." }),
    "run-delete-confirmation": () => runPage().confirm(30),
    "error-snackbar": () => { accounts(twoAccounts); Notify.showError("Bad state: Could not open the browser.") },
    "accounts-no-client": () => {
      const view = show(appView, { app: rig.make("ready", { clientFile: false }) })
      view.screen.pageIndex = 1
      later(delay, () => view.screen.page._addGoogle())
    },
    "run-real-engine": () => {
      const view = show(appView, { app: rig.make("ready", { engine: "real", realRun: true }) })
      view.screen.openRun(view.app.pairs[0])
      return () => view.screen.overlay && view.screen.overlay.finished
    },
    "pairs-empty": () => pairsHome(() => rig.addAccount("ann.lee@example.com", [])),
    "pairs-three": () => pairsHome(threePairs),
    "pairs-remove": () => { const v = pairsHome(threePairs); v.screen.page._remove(v.app.pairs[1]) },
    "pairs-narrow": () => {
      const model = rig.make("ready")
      threePairs()
      rig.addPair({ name: "Camera roll", localPath: "/home/ann/Pictures/Phone backups from the last three years/Camera roll/2024",
                    cloudPath: "Pellumar/Camera roll", encrypt: true })
      show(narrowView, { app: model })
    },
    "pairs-keyboard": () => tabTo(pairsHome(threePairs).screen, "rail_1"),
    "editor-new": () => editor(),
    "editor-filled-encrypt": () => filled(editor()),
    "editor-edit": () => {
      const view = pairsHome(threePairs)
      view.screen.openEditor(view.app.pairs[0])
    },
    "editor-mirror-warning": () => filled(editor())._setMirror(true),
    "editor-keyboard": () => tabTo(filled(editor()), "segment_no"),
    "editor-validation": () => {
      const e = editor()
      e.localFolder = "/home/ann/Pictures/Phone"
      type(e, "nameField", "Phone photos")
      // As pressed: the button has the focus, and the message stays clear of it.
      find(e, "saveButton").forceActiveFocus()
      e._save()
    },
    // The choice made after the message pushes "Create pair" down: the
    // message moves on to stay clear of it.
    "editor-validation-moved": () => {
      const e = editor()
      e.localFolder = "/home/ann/Pictures/Phone"
      type(e, "nameField", "Phone photos")
      find(e, "saveButton").forceActiveFocus()
      e._save()
      later(delay, () => { find(e, "segment_yes").forceActiveFocus(); e.encryption = "yes" })
    },
    "settings": () => settings(),
    "settings-limit-250": () => settings(model => model.setDeleteLimit(250)),
    "settings-checking": () => settings(model => { rig.setUpdates("hold"); model.checkUpdates() }),
    "settings-install": () => settings(model => { rig.setUpdates("offer"); model.checkUpdates() }),
    "settings-no-engine": () => {
      const v = settings(null, { engine: false, clientFile: false })
      later(delay, () => { const p = v.screen.page; p.contentY = p.contentHeight - p.height })
    },
    "settings-change-password": () => { const v = settings(); later(delay, () => v.screen.page.passwordDialog.open()) },
    "settings-password-wrong": () => {
      const v = settings()
      later(delay, () => {
        const d = v.screen.page.passwordDialog
        d.open()
        type(d.contentItem, "currentField", "wrong horse battery")
        type(d.contentItem, "newField", "new horse battery")
        type(d.contentItem, "againField", "new horse battery")
        d.submit()
      })
    },
    "settings-keyboard": () => tabTo(settings().screen, "limitSlider"),
    "settings-problems-snack": () => {
      const v = settings(null, { engine: false, clientFile: false })
      later(delay, () => {
        const p = v.screen.page
        p.contentY = p.contentHeight - p.height
        Notify.show("Password changed. Each encrypted pair gets the updated key file on its next run.")
      })
    },
    "settings-changing-password": () => {
      const v = settings()
      later(delay, () => {
        const d = v.screen.page.passwordDialog
        d.open()
        for (const name of ["currentField", "newField", "againField"]) type(d.contentItem, name, "correct horse battery")
        d.busy = true
      })
    },
    "home-update-banner": () => { offered().screen.pageIndex = 0 },
    "update-confirmation": () => { const v = offered(); later(delay, () => UpdateFlow.run(v.screen, v.app)) },
    "update-download-40": () => downloading(0.4),
    "update-download-unknown": () => downloading(null),
    "update-download-failed": () => {
      offered()
      Notify.showError("The downloaded update didn't match its safety check, so it wasn't installed.")
    },
  })

  function clear() {
    if (Confirm.current) Confirm.current.close()
    const screen = current && current.screen
    if (screen && screen.saveDialog) screen.saveDialog.reject()
    if (UpdateFlow.progressDialog) { UpdateFlow.progressDialog.destroy(); UpdateFlow.progressDialog = null }
    // The old screen goes before the rig drops the state it shows.
    if (current) current.destroy()
    current = null
  }
  function prepare(name) {
    const state = states[name]
    if (!state) throw new Error("no such state: " + name)
    return state()
  }
}
