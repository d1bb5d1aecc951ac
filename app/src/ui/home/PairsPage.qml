import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// The sync pairs as cards: a new one, run, edit, remove.
PageFrame {
  id: page
  objectName: "pairsPage"
  required property AppModel app
  // The home screen opens these over itself: the editor (null for a new
  // pair) and the run page.
  signal openEditor(var pair)
  signal openRun(var pair)
  property var _live: ({ on: true })
  title: "Sync pairs"

  actions: [
    AppButton {
      objectName: "newPairButton"
      icon.source: Theme.icon("add")
      text: "New pair"
      onClicked: page._newPair()
    }
  ]

  Card {
    objectName: "emptyCard"
    visible: page.app.pairs.length === 0
    padding: 20
    elevation: 0
    fill: Theme.surfaceContainerHighest
    Column {
      width: parent.width
      spacing: 6
      Label { text: "No sync pairs yet"; font.pointSize: 16; font.weight: Font.DemiBold }
      Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: "A pair is a folder on this PC and a folder in one of your cloud accounts."
      }
    }
  }
  Repeater {
    model: page.app.pairs
    PairCard {
      required property var modelData
      required property int index
      objectName: "pairCard_" + index
      width: page.width - 2 * page.margin
      app: page.app
      pair: modelData
      onRunNow: page.openRun(modelData)
      onEdit: page.openEditor(modelData)
      onRemove: page._remove(modelData)
    }
  }

  function _newPair() {
    if (app.accounts.length === 0) {
      Notify.showError("Add a cloud account first (Accounts page).")
      return
    }
    openEditor(null)
  }
  function _remove(pair) {
    const live = _live
    Confirm.confirm(page, "This only removes the pair from Pellumar. Nothing is deleted on your PC or in the cloud.",
                    "Remove \"" + pair.name + "\"?", "Remove", false).then(yes => {
      if (yes) return app.removePair(pair.id).then(() => {}, e => { if (live.on) Notify.showError(e) })
    })
  }
  Component.onDestruction: _live.on = false
}
