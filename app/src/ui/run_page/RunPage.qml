import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// One run of one pair: started when the page opens, its reports as they
// come, the question before deletions above the safety limit, Stop, and the
// summary with Close. Leaving is refused while the run goes on.
//
// `run` is the run seam: start(confirmDeletes, onUpdate) gives a promise
// of the summary ({ok, message, files, bytes}) and never rejects;
// confirmDeletes(n) answers with a promise of true to go on; onUpdate(report)
// gets each report ({phase, text, progress, previewsDone, previewsTotal},
// progress as {bytes, totalBytes, transfers, totalTransfers, errors, speed,
// eta, fraction, transferring: [{name, percentage, size, speed}]}); stop()
// asks the engine to stop.
Page {
  id: page
  objectName: "runPage"
  required property AppModel app
  required property var pair    // {name, localPath}
  required property var run
  property var report: ({ phase: "checking", text: "Starting..." })
  property var summary: null
  property bool stopping: false
  readonly property bool finished: summary !== null
  property var _live: ({ on: true })
  // The page asks to be left (Close, the back arrow, Escape once finished).
  signal closed()

  readonly property var progress: report.progress || null
  // "previews", "bar" (at the fraction, with figures) or "busy".
  readonly property string area: report.phase === "previews" && report.previewsTotal !== undefined
                                   && report.previewsTotal !== null ? "previews"
                               : (!progress || progress.totalBytes < 1) ? "busy" : "bar"

  // The figures and the running transfers shown, in the engine's order.
  readonly property var figures: area === "bar" ? _figures() : []
  readonly property var transfers: !finished && area === "bar" ? progress.transferring || [] : []

  focus: true
  Keys.onEscapePressed: leave()
  Keys.onBackPressed: leave()
  function leave() { if (finished) closed() }

  Component.onCompleted: {
    const live = _live
    run.start(n => _confirmDeletes(n), r => { if (live.on) report = r })
       .then(s => { if (live.on) summary = s },
             e => { if (live.on) summary = { ok: false, message: Notify.textOf(e), files: 0, bytes: 0 } })
  }
  Component.onDestruction: _live.on = false

  function _confirmDeletes(n) {
    const message = "This run would delete " + n + " files in the cloud, because they are no longer in " +
        pair.localPath + ". That is more than your safety limit (" + app.deleteSafetyLimit + ").\n\n" +
        "If you didn't mean to delete them here, press Cancel."
    return Confirm.confirm(page, message, "Delete " + n + " files in the cloud?", "Delete " + n + " files", true)
  }
  function stop() {
    if (stopping || finished) return
    stopping = true
    run.stop()
  }

  header: ToolBar {
    Material.background: Theme.surface
    Material.foreground: Theme.onSurface
    RowLayout {
      anchors.fill: parent
      spacing: 8
      IconButton {
        objectName: "backButton"
        visible: page.finished
        icon.source: Theme.icon("back")
        onClicked: page.leave()
      }
      Label {
        objectName: "runTitle"
        text: "Running: " + page.pair.name
        font.pointSize: 16
        elide: Text.ElideRight
        leftPadding: page.finished ? 0 : 16
        Layout.fillWidth: true
      }
    }
  }

  Flickable {
    id: flick
    anchors.fill: parent
    contentHeight: body.implicitHeight + 56
    clip: true
    ScrollToFocus { flickable: flick }
    ColumnLayout {
      id: body
      x: 28
      y: 28
      width: Math.min(760, page.width - 56)
      spacing: 16

      // While running.
      Label {
        objectName: "reportText"
        visible: !page.finished
        text: page.report.text
        font.pointSize: 14
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }
      ProgressBar {
        objectName: "progressBar"
        visible: !page.finished
        Layout.fillWidth: true
        indeterminate: page.area === "busy" || (page.area === "previews" && !(page.report.previewsTotal > 0))
        value: page.area === "previews" ? (page.report.previewsTotal > 0 ? page.report.previewsDone / page.report.previewsTotal : 0)
             : page.area === "bar" ? page.progress.fraction : 0
      }
      Label {
        objectName: "previewsText"
        visible: !page.finished && page.area === "previews"
        text: page.report.previewsDone + " of " + page.report.previewsTotal + " previews"
      }
      Flow {
        objectName: "figures"
        visible: !page.finished && page.area === "bar"
        Layout.fillWidth: true
        spacing: 32
        // Counted models: a report keeps the delegates and changes their
        // texts; only a change in number makes or drops one.
        Repeater {
          model: page.figures.length
          Column {
            required property int index
            readonly property var modelData: page.figures[index] || ({ label: "", value: "" })
            objectName: "figure_" + modelData.label
            spacing: 2
            Label { text: modelData.label; font.pointSize: 10; color: Theme.onSurfaceVariant }
            Label { objectName: "value"; text: modelData.value; font.pointSize: 14; font.weight: Font.DemiBold }
          }
        }
      }
      Repeater {
        model: page.transfers.length
        RowLayout {
          required property int index
          readonly property var modelData: page.transfers[index] || ({ name: "", percentage: 0, size: 0, speed: 0 })
          objectName: "transfer_" + index
          Layout.fillWidth: true
          spacing: 12
          Label {
            objectName: "percent"
            text: modelData.percentage + "%"
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 44
          }
          ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label { objectName: "name"; text: modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
            ProgressBar { value: modelData.percentage / 100; Layout.fillWidth: true }
          }
          Label {
            objectName: "sizeSpeed"
            text: page.app.formatBytes(modelData.size) + "  " + page.app.formatBytes(modelData.speed) + "/s"
            color: Theme.onSurfaceVariant
          }
        }
      }
      AppButton {
        objectName: "stopButton"
        kind: "outlined"
        visible: !page.finished
        enabled: !page.stopping
        text: page.stopping ? "Stopping..." : "Stop"
        icon.source: Theme.icon("stop")
        onClicked: page.stop()
      }
      Label {
        visible: !page.finished
        text: "Stopping is safe. Finished files are kept and skipped next time."
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }

      // Once finished.
      RowLayout {
        visible: page.finished
        spacing: 12
        Layout.fillWidth: true
        Icon {
          objectName: "resultIcon"
          glyph: page.finished && page.summary.ok ? "check" : "error"
          size: 28
          color: page.finished && page.summary.ok ? Theme.success : Theme.error
        }
        Label {
          objectName: "summaryText"
          text: page.finished ? page.summary.message : ""
          wrapMode: Text.Wrap
          font.pointSize: 14
          Layout.fillWidth: true
        }
      }
      AppButton {
        objectName: "closeButton"
        visible: page.finished
        text: "Close"
        onClicked: page.leave()
      }
    }
  }

  // The engine's speed and time left; until it reports a speed (its
  // average starts at nothing while the first files already move), the
  // running transfers' speeds added up, and the time left at that pace.
  function _pace(p) {
    const eta = p.eta === undefined ? null : p.eta
    if (p.speed > 0) return { speed: p.speed, eta: eta }
    const rows = (p.transferring || []).reduce((sum, t) => sum + (t.speed > 0 ? t.speed : 0), 0)
    if (rows <= 0) return { speed: p.speed, eta: eta }
    const left = Math.max(0, p.totalBytes - p.bytes)
    return { speed: rows, eta: eta !== null ? eta : Math.ceil(left / rows) }
  }
  function _figures() {
    const p = progress
    const pace = _pace(p)
    const out = [
      { label: "Done", value: app.formatBytes(p.bytes) + " of " + app.formatBytes(p.totalBytes) },
      { label: "Files", value: p.transfers + " of " + p.totalTransfers },
      { label: "Speed", value: app.formatBytes(pace.speed) + "/s" },
      { label: "Time left", value: app.formatEta(pace.eta) },
    ]
    if (p.errors > 0) out.push({ label: "Retries/errors", value: String(p.errors) })
    return out
  }
}
