import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar

// The program's window: the root view over the app model the program gives
// (the context property appModel), and the window's snack bar.
ApplicationWindow {
  id: window
  title: "Orlund Pellumar"
  width: 1280
  height: 800
  visible: true
  // Labels read as they are written (the style would put buttons and tabs
  // in capitals), in Qt's own dialogs too.
  font.capitalization: Font.MixedCase
  Material.theme: Theme.dark ? Material.Dark : Material.Light
  Material.primary: Theme.primary
  Material.accent: Theme.primary
  Material.background: Theme.background
  Material.foreground: Theme.onBackground
  color: Theme.background
  Component.onCompleted: Theme.dark = systemDark

  PellumarApp {
    anchors.fill: parent
    app: appModel
  }
  SnackBar {}
}
