import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// The cloud accounts: add one, sign in again, remove.
PageFrame {
  id: page
  objectName: "accountsPage"
  required property AppModel app
  // A sign-in is under way.
  property bool busy: false
  property var _live: ({ on: true })
  readonly property alias addMenu: addMenu
  readonly property alias addButton: addButton
  title: "Accounts"

  actions: [
    AppButton {
      id: addButton
      objectName: "addButton"
      enabled: !page.busy
      icon.source: Theme.icon("link")
      text: page.busy ? "Waiting for sign-in..." : "Add account"
      onClicked: if (!page.busy) addMenu.open()
      AppMenu {
        id: addMenu
        objectName: "addMenu"
        width: 300
        x: addButton.width - width
        y: addButton.height
        AppMenuItem {
          objectName: "googleItem"
          text: "Google Drive"
          icon.source: Theme.icon("drive")
          enabled: !page.busy
          onTriggered: page._addGoogle()
        }
        AppMenuItem {
          objectName: "onedriveItem"
          text: "OneDrive (coming in 1c)"
          icon.source: Theme.icon("drive")
          enabled: false
        }
        AppMenuItem {
          objectName: "megaItem"
          text: "MEGA (coming in 1c)"
          icon.source: Theme.icon("drive")
          enabled: false
        }
      }
    }
  ]

  Card {
    objectName: "emptyCard"
    visible: page.app.accounts.length === 0
    padding: 20
    elevation: 0
    fill: Theme.surfaceContainerHighest
    Column {
      width: parent.width
      spacing: 6
      Label { text: "No accounts yet"; font.pointSize: 16; font.weight: Font.DemiBold }
      Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: "Add a Google Drive account. Each one opens Google's normal sign-in in your browser."
      }
    }
  }
  Repeater {
    model: page.app.accounts
    Card {
      id: card
      required property var modelData
      required property int index
      objectName: "accountCard_" + index
      width: page.width - 2 * page.margin
      RowLayout {
        width: parent.width
        spacing: 16
        Icon { glyph: "drive"; size: 28; color: Theme.primary }
        ColumnLayout {
          Layout.fillWidth: true
          spacing: 2
          Label {
            objectName: "accountTitle"
            text: card.modelData.label
            font.pointSize: 14
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            Layout.fillWidth: true
          }
          Label {
            objectName: "accountSubtitle"
            text: card.modelData.kind + "  \u00b7  used by " + card.modelData.pairNames.length + " pair(s)"
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            Layout.fillWidth: true
          }
        }
        IconButton {
          id: more
          objectName: "accountMenuButton"
          icon.source: Theme.icon("more")
          enabled: !page.busy
          onClicked: accountMenu.open()
          AppMenu {
            id: accountMenu
            objectName: "accountMenu"
            x: more.width - width
            y: more.height
            AppMenuItem {
              objectName: "reconnectItem"
              text: "Sign in again"
              onTriggered: page._reconnect(card.modelData)
            }
            AppMenuItem {
              objectName: "removeItem"
              text: "Remove account"
              onTriggered: page._remove(card.modelData)
            }
          }
        }
      }
    }
  }
  Item { implicitHeight: 4 }
  Label {
    objectName: "expiryNote"
    wrapMode: Text.Wrap
    font.pointSize: 10
    color: Theme.onSurfaceVariant
    text: "Google sign-ins expire every 7 days until the app is published (Phase 1b). If a run says the sign-in expired, use Sign in again in the account menu."
  }

  function _signIn(running, success) {
    const live = _live
    running.then(label => { if (live.on) { Notify.show(success + label); busy = false } },
                 e => { if (live.on) { Notify.showError(e); busy = false } })
  }
  function _addGoogle() {
    if (busy) return
    busy = true
    _signIn(app.addGoogleDrive(), "Linked ")
  }
  function _reconnect(account) {
    if (busy) return
    busy = true
    _signIn(app.reconnectAccount(account.id), "Signed in again: ")
  }
  function _remove(account) {
    if (busy) return
    const names = app.pairsUsing(account.id)
    const message = names.length > 0
        ? names.length + " pair(s) use this account (" + names.join(", ") +
          "). They will stop working until you add the account again. Nothing in the cloud is deleted."
        : "Pellumar forgets this sign-in. Nothing in the cloud is deleted."
    const live = _live
    Confirm.confirm(page, message, "Remove " + account.label + "?", "Remove", false).then(yes => {
      if (yes) return app.removeAccount(account.id).then(() => {}, e => { if (live.on) Notify.showError(e) })
    })
  }
  Component.onDestruction: _live.on = false
}
