import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The unlocked app: the rail, a divider, and the chosen page under the
// update banner's place.
Item {
  id: home
  required property AppModel app
  // 0 "Sync pairs", 1 "Accounts", 2 "Settings".
  property int pageIndex: 0
  readonly property alias page: pages.item

  RowLayout {
    anchors.fill: parent
    spacing: 0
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
      foot: ToolButton {
        objectName: "lockButton"
        icon.source: "qrc:/Pellumar/icons/lock.svg"
        ToolTip.text: "Lock"
        ToolTip.visible: hovered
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
      // The update banner's place.
      Item { objectName: "bannerSlot"; Layout.fillWidth: true; implicitHeight: 0 }
      Loader {
        id: pages
        Layout.fillWidth: true
        Layout.fillHeight: true
        sourceComponent: [pairsPage, accountsPage, settingsPage][home.pageIndex]
      }
    }
  }

  Component { id: pairsPage; PageFrame { objectName: "pairsPage"; title: "Sync pairs" } }
  Component { id: accountsPage; AccountsPage { app: home.app } }
  Component { id: settingsPage; PageFrame { objectName: "settingsPage"; title: "Settings" } }
}
