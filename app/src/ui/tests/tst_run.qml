import QtQuick
import QtQuick.Controls
import QtTest
import Pellumar

// The run page, fed reports by hand through the run seam.
Item {
  id: root
  width: 1000
  height: 760

  Component { id: runView; RunPage { anchors.fill: parent } }
  Component { id: appView; PellumarApp { anchors.fill: parent } }

  // A run the test plays: it records the page's callbacks and its stops.
  function handRun() {
    const r = { stops: 0, confirm: null, update: null, finish: null }
    r.start = (confirm, update) => {
      r.confirm = confirm
      r.update = update
      return new Promise(resolve => r.finish = resolve)
    }
    r.stop = () => { r.stops++ }
    return r
  }
  function stats(extra) {
    const s = { bytes: 52428800, totalBytes: 104857600, transfers: 12, totalTransfers: 40, errors: 0,
                speed: 2097152, eta: 25, fraction: 0.5, transferring: [] }
    for (const k in extra) s[k] = extra[k]
    return s
  }

  TestCase {
    id: runCase
    name: "RunPage"
    when: windowShown

    function open() {
      const model = rig.make("ready")
      const run = handRun()
      const page = createTemporaryObject(runView, root,
                                         { app: model, pair: { name: "Photos", localPath: "/home/ann/Photos" }, run: run })
      page.forceActiveFocus()
      waitForRendering(page)
      return { page: page, run: run }
    }
    function child(item, name) {
      const found = findChild(item, name)
      verify(found !== null, "no " + name)
      return found
    }
    function figures(page) {
      const out = {}
      for (const label of ["Done", "Files", "Speed", "Time left", "Retries/errors"]) {
        const f = findChild(page, "figure_" + label)
        if (f) out[label] = findChild(f, "value").text
      }
      return out
    }

    function test_reports_data() {
      return [
        { tag: "starting", report: null, text: "Starting...", busy: true, figures: {} },
        { tag: "previews 40 of 81",
          report: { phase: "previews", text: "Making previews...", previewsDone: 40, previewsTotal: 81 },
          text: "Making previews...", busy: false, value: 40 / 81, previews: "40 of 81 previews", figures: {} },
        { tag: "a total of 0 bytes",
          report: { phase: "uploading", text: "Uploading...", progress: stats({ bytes: 0, totalBytes: 0, fraction: 0 }) },
          text: "Uploading...", busy: true, figures: {} },
        { tag: "0 errors",
          report: { phase: "uploading", text: "Uploading...", progress: stats({}) },
          text: "Uploading...", busy: false, value: 0.5,
          figures: { "Done": "50.0 MB of 100.0 MB", "Files": "12 of 40", "Speed": "2.0 MB/s", "Time left": "25s" } },
        { tag: "3 errors",
          report: { phase: "uploading", text: "Uploading...", progress: stats({ errors: 3 }) },
          text: "Uploading...", busy: false, value: 0.5,
          figures: { "Done": "50.0 MB of 100.0 MB", "Files": "12 of 40", "Speed": "2.0 MB/s", "Time left": "25s",
                     "Retries/errors": "3" } },
      ]
    }
    function test_reports(data) {
      const o = open()
      if (data.report) o.run.update(data.report)
      compare(child(o.page, "runTitle").text, "Running: Photos")
      compare(child(o.page, "reportText").text, data.text)
      const bar = child(o.page, "progressBar")
      compare(bar.indeterminate, data.busy)
      if (!data.busy) fuzzyCompare(bar.value, data.value, 0.001)
      compare(child(o.page, "previewsText").visible, !!data.previews)
      if (data.previews) compare(child(o.page, "previewsText").text, data.previews)
      compare(figures(o.page), data.figures)
    }

    // At the start of an upload the engine's average speed is still
    // nothing while the files already move: the totals show the rows' speeds
    // added up, and the time left at that pace, until the engine has its own.
    function test_totalsFromTheRowsUntilTheEngineHasASpeed_data() {
      const rows = [{ name: "IMG_1.jpg", percentage: 10, size: 104857600, speed: 36700160 },
                    { name: "IMG_2.jpg", percentage: 20, size: 104857600, speed: 54525952 }]
      return [
        { tag: "no speed yet", progress: { speed: 0, eta: null, transferring: rows }, speed: "87.0 MB/s", eta: "10s" },
        { tag: "no speed, no rows", progress: { speed: 0, eta: null, transferring: [] }, speed: "0 B/s", eta: "-" },
        { tag: "the engine's own", progress: { speed: 2097152, eta: 25, transferring: rows }, speed: "2.0 MB/s", eta: "25s" },
      ]
    }
    function test_totalsFromTheRowsUntilTheEngineHasASpeed(data) {
      const o = open()
      const extra = { bytes: 0, totalBytes: 912261120, fraction: 0 }
      for (const k in data.progress) extra[k] = data.progress[k]
      o.run.update({ phase: "uploading", text: "Uploading...", progress: stats(extra) })
      const f = figures(o.page)
      compare(f["Speed"], data.speed)
      compare(f["Time left"], data.eta)
    }

    function test_transferRowsInTheEnginesOrder() {
      const o = open()
      o.run.update({ phase: "uploading", text: "Uploading...", progress: stats({ transferring: [
        { name: "2024/IMG_0001.jpg", percentage: 75, size: 3145728, speed: 1048576 },
        { name: "2024/a very long folder name/" + "x".repeat(300) + ".mov", percentage: 5, size: 1073741824, speed: 524288 },
        { name: "2024/IMG_0002.jpg", percentage: 0, size: 2048, speed: 0 },
      ] }) })
      waitForRendering(o.page)
      const want = [["75%", "2024/IMG_0001.jpg", "3.0 MB  1.0 MB/s"], ["5%", null, "1.0 GB  512.0 KB/s"],
                    ["0%", "2024/IMG_0002.jpg", "2.0 KB  0 B/s"]]
      for (let i = 0; i < 3; ++i) {
        const row = child(o.page, "transfer_" + i)
        compare(child(row, "percent").text, want[i][0])
        if (want[i][1]) compare(child(row, "name").text, want[i][1])
        compare(child(row, "sizeSpeed").text, want[i][2])
        // "%" first, size and speed at the end.
        const x = name => child(row, name).mapToItem(row, 0, 0).x
        verify(x("percent") < x("name") && x("name") < x("sizeSpeed"), [x("percent"), x("name"), x("sizeSpeed")])
      }
      const longName = child(child(o.page, "transfer_1"), "name")
      verify(longName.truncated, "the long name is cut")
      compare(findChild(o.page, "transfer_3"), null)
    }

    function test_stopThenFinished_data() {
      return [
        { tag: "ok", summary: { ok: true, message: "Done. 3 files (1.2 MB) encrypted and uploaded." }, icon: "check" },
        { tag: "failed", summary: { ok: false, message: "Stopped. Finished files are kept." }, icon: "error" },
      ]
    }
    function test_stopThenFinished(data) {
      const o = open()
      const stopButton = child(o.page, "stopButton")
      compare(stopButton.text, "Stop")
      // Leaving is refused while the run goes on.
      let closed = 0
      o.page.closed.connect(() => ++closed)
      keyClick(Qt.Key_Escape)
      verify(!child(o.page, "backButton").visible)
      mouseClick(stopButton)
      compare(stopButton.text, "Stopping...")
      verify(!stopButton.enabled)
      mouseClick(stopButton)
      o.page.stop()
      compare(o.run.stops, 1)
      // Reports still come until the summary.
      o.run.update({ phase: "uploading", text: "Uploading...", progress: stats({}) })
      compare(child(o.page, "reportText").text, "Uploading...")
      compare(closed, 0)
      o.run.finish(data.summary)
      tryCompare(o.page, "finished", true)
      compare(child(o.page, "summaryText").text, data.summary.message)
      const icon = child(o.page, "resultIcon")
      compare(icon.glyph, data.icon)
      compare(String(icon.color), String(data.summary.ok ? Theme.success : Theme.error))
      verify(!child(o.page, "stopButton").visible)
      verify(child(o.page, "backButton").visible)
      keyClick(Qt.Key_Escape)
      compare(closed, 1)
      mouseClick(child(o.page, "closeButton"))
      compare(closed, 2)
    }

    function test_deleteConfirmation_data() {
      return [
        { tag: "cancel", act: d => mouseClick(findChild(d.footer, "cancelButton")), want: false },
        { tag: "outside", act: d => mouseClick(root, 5, 5), want: false },
        { tag: "delete", act: d => mouseClick(findChild(d.footer, "confirmButton")), want: true },
      ]
    }
    function test_deleteConfirmation(data) {
      const o = open()
      let answer = "none"
      o.run.confirm(30).then(yes => {
        answer = yes
        // The run service's answer to a refusal.
        if (!yes) o.run.finish({ ok: false, message: "Stopped by you: 30 files would have been deleted in the cloud." })
      })
      const d = Confirm.current
      tryCompare(d, "opened", true)
      compare(d.title, "Delete 30 files in the cloud?")
      compare(d.message, "This run would delete 30 files in the cloud, because they are no longer in /home/ann/Photos. " +
                         "That is more than your safety limit (25).\n\nIf you didn't mean to delete them here, press Cancel.")
      const button = findChild(d.footer, "confirmButton")
      compare(button.text, "Delete 30 files")
      compare(String(button.Material.accent), String(Theme.error))
      data.act(d)
      tryVerify(() => answer === data.want)
      tryVerify(() => Confirm.current === null)
      if (!data.want) {
        tryCompare(o.page, "finished", true)
        compare(child(o.page, "summaryText").text, "Stopped by you: 30 files would have been deleted in the cloud.")
        compare(child(o.page, "resultIcon").glyph, "error")
      } else {
        verify(!o.page.finished)
      }
    }
  }

  TestCase {
    id: engineCase
    name: "RunOverTheEngine"
    when: windowShown

    // Run now on the pairs page, the engine of this tree, an account of the
    // local type standing for the cloud.
    function test_anEncryptedRunFromThePairsPage() {
      const model = rig.make("ready", { engine: "real", realRun: true })
      const view = createTemporaryObject(appView, root, { app: model })
      tryCompare(view, "stage", "ready")
      waitForRendering(view)
      const card = findChild(view.screen.page, "pairCard_0")
      verify(card !== null)
      mouseClick(findChild(card, "runButton"))
      const page = view.screen.overlay
      compare(page.objectName, "runPage")
      compare(findChild(page, "runTitle").text, "Running: Photos")
      const phases = []
      let figures = null
      page.reportChanged.connect(() => {
        if (phases[phases.length - 1] !== page.report.phase) phases.push(page.report.phase)
        if (page.area === "bar") {
          const done = findChild(page, "figure_Done")
          if (done) figures = findChild(done, "value").text
        }
      })
      tryCompare(page, "finished", true, 120000)
      verify(page.summary.ok, page.summary.message)
      const text = findChild(page, "summaryText").text
      verify(/^Done\. 5 files \([0-9.]+ [KM]B\) encrypted and uploaded\.$/.test(text), text)
      compare(findChild(page, "resultIcon").glyph, "check")
      verify(phases.indexOf("uploading") > 0, phases)
      verify(figures !== null && / of /.test(figures), "no figures while uploading: " + phases)
      // The cloud holds the key file, the data and the previews; the pair
      // keeps the run.
      verify(rig.exists(rig.cloudFolder() + "/Pellumar/Photos/pellumar-key.json"))
      verify(rig.exists(rig.cloudFolder() + "/Pellumar/Photos/data"))
      verify(rig.exists(rig.cloudFolder() + "/Pellumar/Photos/thumbs"))
      mouseClick(findChild(page, "closeButton"))
      compare(view.screen.overlay, null)
      tryCompare(view.app.pairs[0].lastRun, "message", text)
      waitForRendering(view)
      compare(findChild(findChild(view.screen.page, "pairCard_0"), "lastRun").visible, true)
    }
  }
}
