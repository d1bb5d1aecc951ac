import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The unlocked app: the rail, a divider, and the chosen page under the
// update banner. The pair editor and the run page are shown over all of
// it and close back to it.
Item {
  id: home
  required property AppModel app
  // 0 "Sync pairs", 1 "Accounts", 2 "Settings".
  property int pageIndex: 0
  readonly property alias page: pages.item
  // The editor or run page shown over the home screen, or null.
  property Item overlay: null

  // The pair editor for the pair (null: a new pair).
  function openEditor(pair) {
    _show(editorComponent, { app: home.app, pair: pair })
  }
  // The run page of the pair, which starts its run.
  function openRun(pair) {
    const app = home.app
    const run = {
      start: (confirmDeletes, onUpdate) => app.runPair(pair.id, confirmDeletes, onUpdate),
      stop: () => app.stopRun(),
    }
    _show(runComponent, { app: app, pair: pair, run: run })
  }
  function closeOverlay() {
    if (!overlay) return
    const shown = overlay
    overlay = null
    shown.destroy()
  }
  function _show(component, props) {
    closeOverlay()
    const shown = component.createObject(home, props)
    shown.closed.connect(() => { if (overlay === shown) closeOverlay() })
    overlay = shown
    shown.forceActiveFocus()
  }

  RowLayout {
    anchors.fill: parent
    spacing: 0
    // Under the editor or the run page nothing of it is shown, nor reached
    // by Tab.
    visible: home.overlay === null
    NavRail {
      id: rail
      objectName: "rail"
      Layout.fillHeight: true
      currentIndex: home.pageIndex
      destinations: [{ label: "Sync pairs", icon: "sync" }, { label: "Accounts", icon: "link" },
                     { label: "Settings", icon: "settings" }]
      onChosen: index => home.pageIndex = index
      head: Column {
        spacing: 4
        width: 88
        Icon { glyph: "lock"; size: 32; color: Theme.primary; anchors.horizontalCenter: parent.horizontalCenter }
        Label {
          objectName: "profileName"
          text: home.app.profileName
          width: parent.width
          horizontalAlignment: Text.AlignHCenter
          elide: Text.ElideRight
          font.weight: Font.DemiBold
        }
      }
      foot: IconButton {
        objectName: "lockButton"
        icon.source: Theme.icon("lock")
        tip: "Lock"
        onClicked: home.app.lock()
      }
    }
    Rectangle {
      Layout.fillHeight: true
      implicitWidth: 1
      color: Theme.outlineVariant
    }
    ColumnLayout {
      Layout.fillWidth: true
      Layout.fillHeight: true
      spacing: 0
      UpdateBanner {
        objectName: "updateBanner"
        app: home.app
        Layout.fillWidth: true
      }
      Loader {
        id: pages
        Layout.fillWidth: true
        Layout.fillHeight: true
        sourceComponent: [pairsPage, accountsPage, settingsPage][home.pageIndex]
      }
    }
  }

  Component {
    id: pairsPage
    PairsPage {
      app: home.app
      onOpenEditor: pair => home.openEditor(pair)
      onOpenRun: pair => home.openRun(pair)
    }
  }
  Component { id: accountsPage; AccountsPage { app: home.app } }
  Component { id: settingsPage; SettingsPage { app: home.app } }

  // Shown over the rail and the pages.
  Component { id: editorComponent; PairEditor { anchors.fill: parent; z: 10 } }
  Component { id: runComponent; RunPage { anchors.fill: parent; z: 10 } }
}
