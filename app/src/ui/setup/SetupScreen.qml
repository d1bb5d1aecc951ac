import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// The first screen of a new user: the profile's name and its password.
CenterCard {
  id: screen
  required property AppModel app
  property bool busy: false
  property string error: ""
  // Cleared when the screen goes: answers that come later are dropped.
  property var _live: ({ on: true })
  cardWidth: 460

  AppTitle { subtitle: "Create your profile. Your password locks your encryption keys." }
  AppTextField {
    id: nameField
    objectName: "nameField"
    placeholderText: "Profile name"
    hint: "For example Maren"
  }
  AppTextField {
    id: passwordField
    objectName: "passwordField"
    placeholderText: "Password"
    echoMode: TextInput.Password
    passwordCharacter: "•"
  }
  Label {
    text: "At least 10 characters. 4 or 5 random words is great."
    font.pointSize: 10
    color: Theme.onSurfaceVariant
    wrapMode: Text.Wrap
  }
  AppTextField {
    id: againField
    objectName: "againField"
    placeholderText: "Password again"
    echoMode: TextInput.Password
    passwordCharacter: "•"
    onAccepted: if (!screen.busy) screen._create()
  }
  Label {
    id: errorText
    objectName: "errorText"
    visible: screen.error !== ""
    text: screen.error
    color: Theme.error
    wrapMode: Text.Wrap
    Component.onCompleted: Notify.keepClear(errorText)
    Component.onDestruction: Notify.release(errorText)
  }
  AppButton {
    objectName: "createButton"
    enabled: !screen.busy
    text: enabled ? "Create profile" : "Creating keys..."
    onClicked: screen._create()
  }
  Problems { objectName: "problems"; problems: screen.app.problems }

  function _create() {
    error = ""
    if (passwordField.text.length < 10) {
      error = "Use at least 10 characters. A few random words works well."
      return
    }
    if (passwordField.text !== againField.text) {
      error = "The two passwords don't match."
      return
    }
    busy = true
    const live = _live
    app.createProfile(nameField.text, passwordField.text).then(
      () => { if (live.on) busy = false },
      e => { if (live.on) { error = Notify.textOf(e); busy = false } })
  }
  Component.onDestruction: {
    _live.on = false
    passwordField.clear()
    againField.clear()
  }
}
