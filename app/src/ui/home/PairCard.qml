import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// One sync pair: its lock, name, Run now and its menu; where it goes; its
// settings as chips; how its last run ended.
Card {
  id: card
  required property AppModel app
  required property var pair
  signal runNow()
  signal edit()
  signal remove()

  // Month/day hour:minute of a date in local time ("7/3 09:05").
  function _when(date) {
    const two = n => (n < 10 ? "0" : "") + n
    return (date.getMonth() + 1) + "/" + date.getDate() + " " + two(date.getHours()) + ":" + two(date.getMinutes())
  }

  ColumnLayout {
    width: parent.width
    spacing: 8
    RowLayout {
      Layout.fillWidth: true
      spacing: 12
      Icon {
        objectName: "lockIcon"
        glyph: card.pair.encrypt ? "lock" : "lock_open"
        size: 26
        color: card.pair.encrypt ? Theme.primary : Theme.onSurfaceVariant
      }
      Label {
        objectName: "pairName"
        text: card.pair.name
        font.pointSize: 16
        font.weight: Font.DemiBold
        elide: Text.ElideRight
        Layout.fillWidth: true
      }
      AppButton {
        objectName: "runButton"
        text: "Run now"
        icon.source: Theme.icon("play")
        onClicked: card.runNow()
      }
      IconButton {
        id: more
        objectName: "pairMenuButton"
        icon.source: Theme.icon("more")
        onClicked: pairMenu.open()
        AppMenu {
          id: pairMenu
          objectName: "pairMenu"
          x: more.width - width
          y: more.height
          AppMenuItem { objectName: "editItem"; text: "Edit"; onTriggered: card.edit() }
          AppMenuItem { objectName: "removeItem"; text: "Remove pair"; onTriggered: card.remove() }
        }
      }
    }
    // Where the pair goes. Too long for the card, the local folder loses
    // its start (its last folders tell it apart); the arrow, the account
    // and the cloud folder stay whole while they fit.
    RowLayout {
      id: pathRow
      objectName: "pairPath"
      readonly property string text: localLabel.text + targetLabel.text
      Layout.fillWidth: true
      spacing: 0
      Label {
        id: localLabel
        objectName: "pairLocal"
        text: card.pair.localPath
        color: Theme.onSurfaceVariant
        elide: Text.ElideLeft
        Layout.fillWidth: true
        Layout.minimumWidth: Math.min(implicitWidth, 48)
        Layout.maximumWidth: implicitWidth
      }
      Label {
        id: targetLabel
        objectName: "pairTarget"
        text: "  \u2192  " + card.pair.accountKind + " (" + card.pair.accountLabel + ") / " + card.pair.cloudPath
        color: Theme.onSurfaceVariant
        elide: Text.ElideRight
        Layout.fillWidth: true
        // Whole unless the card leaves less than a little of the folder.
        Layout.minimumWidth: Math.max(0, Math.min(implicitWidth, card.availableWidth - localLabel.Layout.minimumWidth))
        Layout.maximumWidth: implicitWidth
      }
    }
    Flow {
      objectName: "chips"
      spacing: 8
      Layout.fillWidth: true
      Chip { text: card.pair.encrypt ? "Encrypted" : "Not encrypted" }
      Chip { visible: card.pair.mediaOnly; text: "Photos and videos only" }
      Chip {
        objectName: "mirrorChip"
        visible: card.pair.mirrorDeletes
        text: "Also deletes in cloud"
        filled: true
        fill: Theme.errorContainer
        textColor: Theme.onErrorContainer
      }
    }
    Label {
      objectName: "lastRun"
      visible: card.pair.lastRun !== null && card.pair.lastRun !== undefined
      text: visible ? "Last run " + card._when(card.pair.lastRun.finished) + ": " + card.pair.lastRun.message : ""
      // The outline's tone is for lines: as text it reads below 4.5:1.
      color: visible && !card.pair.lastRun.ok ? Theme.error : Theme.onSurfaceVariant
      wrapMode: Text.Wrap
      Layout.fillWidth: true
    }
  }
}
