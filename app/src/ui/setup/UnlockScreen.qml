import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pellumar

// Unlocking by password, or by the recovery key with a new password.
CenterCard {
  id: screen
  required property AppModel app
  property bool recoveryMode: false
  property bool busy: false
  property string error: ""
  property var _live: ({ on: true })
  cardWidth: 460

  AppTitle {
    subtitle: screen.recoveryMode ? "Use your recovery key and choose a new password."
                                  : "Welcome back, " + screen.app.profileName + "."
  }
  AppTextField {
    id: passwordField
    objectName: "passwordField"
    visible: !screen.recoveryMode
    placeholderText: "Password"
    echoMode: TextInput.Password
    passwordCharacter: "•"
    onAccepted: if (!screen.busy) screen._go()
  }
  AppTextField {
    id: keyField
    objectName: "keyField"
    visible: screen.recoveryMode
    placeholderText: "Recovery key"
    hint: "ABCD-EFGH-..."
  }
  AppTextField {
    id: newField
    objectName: "newField"
    visible: screen.recoveryMode
    placeholderText: "New password"
    echoMode: TextInput.Password
    passwordCharacter: "•"
  }
  AppTextField {
    id: newAgainField
    objectName: "newAgainField"
    visible: screen.recoveryMode
    placeholderText: "New password again"
    echoMode: TextInput.Password
    passwordCharacter: "•"
    onAccepted: if (!screen.busy) screen._go()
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
    objectName: "unlockButton"
    enabled: !screen.busy
    text: enabled ? "Unlock" : "Unlocking..."
    onClicked: screen._go()
  }
  AppButton {
    objectName: "modeButton"
    kind: "text"
    enabled: !screen.busy
    text: screen.recoveryMode ? "Back to password" : "Forgot password? Use recovery key"
    onClicked: {
      screen.error = ""
      screen.recoveryMode = !screen.recoveryMode
    }
  }
  Problems { objectName: "problems"; problems: screen.app.problems }

  function _go() {
    error = ""
    busy = true
    const live = _live
    let running
    if (recoveryMode) {
      if (newField.text !== newAgainField.text) {
        error = "The two new passwords don't match."
        busy = false
        return
      }
      running = app.recover(keyField.text, newField.text)
    } else {
      running = app.unlock(passwordField.text)
    }
    running.then(() => { if (live.on) busy = false },
                 e => {
                   if (!live.on) return
                   error = e.formatMessage !== undefined ? e.formatMessage : Notify.textOf(e)
                   busy = false
                 })
  }
  // The password is what every start asks for: typing goes there at once.
  // (Later, once the screen is in its window and nothing moves the focus.)
  Component.onCompleted: {
    const live = _live
    Qt.callLater(() => { if (live.on && !screen.recoveryMode) passwordField.forceActiveFocus() })
  }
  Component.onDestruction: {
    _live.on = false
    passwordField.clear()
    keyField.clear()
    newField.clear()
    newAgainField.clear()
  }
}
