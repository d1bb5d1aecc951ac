import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// The offer of a newer version at the top of the home screen; nothing
// without an offer.
Pane {
  id: banner
  objectName: "updateBanner"
  required property AppModel app
  visible: app.updateVersion !== ""
  padding: 12
  leftPadding: 20
  Material.elevation: 0
  Material.background: Theme.primaryContainer

  RowLayout {
    width: parent.width
    spacing: 16
    Icon { glyph: "update"; color: Theme.onPrimaryContainer }
    Label {
      objectName: "bannerText"
      text: "Orlund Pellumar " + banner.app.updateVersion + " is ready (you have " + banner.app.appVersion + ")."
      color: Theme.onPrimaryContainer
      wrapMode: Text.Wrap
      Layout.fillWidth: true
    }
    AppButton {
      objectName: "installNowButton"
      text: "Install now"
      kind: "text"
      onClicked: UpdateFlow.run(banner, banner.app)
    }
  }
}
