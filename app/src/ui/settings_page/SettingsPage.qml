import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Pellumar

// The profile's settings, each saved at once: the upload speed, the delete
// safety limit, the password; where the key file is; the app's version
// with its update check, the engine's, and the start-up problems.
PageFrame {
  id: page
  objectName: "settingsPage"
  required property AppModel app
  property var _live: ({ on: true })
  readonly property alias limitSlider: slider
  readonly property alias passwordDialog: passwordDialog
  title: "Settings"

  Heading { text: "Upload speed" }
  Repeater {
    model: ["balanced", "max"]
    AppRadioButton {
      required property string modelData
      objectName: "speed_" + modelData
      text: page.app.speedLabel(modelData)
      checked: page.app.speed === modelData
      onClicked: if (page.app.speed !== modelData) page._done(page.app.setSpeed(modelData))
    }
  }

  Divider {}
  Heading { text: "Delete safety limit" }
  Label {
    text: "Pairs that also delete in the cloud stop and ask you if a run would delete more than this many files."
    wrapMode: Text.Wrap
  }
  RowLayout {
    spacing: 16
    AppSlider {
      id: slider
      objectName: "limitSlider"
      from: 0
      to: 200
      stepSize: 5
      snapMode: Slider.SnapAlways
      value: Math.min(200, Math.max(0, page.app.deleteSafetyLimit))
      Layout.fillWidth: true
      Layout.maximumWidth: 480
      // Each step once: a drag moves the mouse many times per step.
      property int sent: -1
      onMoved: {
        const limit = Math.round(value)
        if (limit === sent) return
        sent = limit
        page._done(page.app.setDeleteLimit(limit))
      }
      onPressedChanged: if (!pressed) sent = -1
      ToolTip {
        parent: slider.handle
        visible: slider.pressed
        text: String(page.app.deleteSafetyLimit)
      }
    }
    Label {
      objectName: "limitText"
      text: String(page.app.deleteSafetyLimit)
      font.pointSize: 14
      font.weight: Font.DemiBold
    }
    Item { Layout.fillWidth: true }
  }

  Divider {}
  Heading { text: "Security" }
  Entry {
    objectName: "changePasswordEntry"
    glyph: "password"
    title: "Change password"
    clickable: true
    onClicked: passwordDialog.open()
  }
  Entry {
    objectName: "keyFileEntry"
    glyph: "key"
    title: "Key file"
    subtitle: page.app.keyFilePath + "\nA copy is also stored in each encrypted cloud folder (pellumar-key.json). It is locked; it is useless without your password or recovery key."
    IconButton {
      objectName: "openFolderButton"
      icon.source: Theme.icon("folder")
      tip: "Open folder"
      onClicked: page.app.openKeyFileFolder()
    }
  }

  Divider {}
  Heading { text: "About" }
  Entry {
    objectName: "appEntry"
    glyph: "update"
    title: "Orlund Pellumar"
    subtitle: "Version " + page.app.appVersion + (page.app.updateStatus !== "" ? "\n" + page.app.updateStatus : "")
    OutlinedButton {
      objectName: "checkButton"
      visible: page.app.updateVersion === ""
      text: "Check for updates"
      onClicked: page.app.checkUpdates()
    }
    AppButton {
      objectName: "installButton"
      visible: page.app.updateVersion !== ""
      text: "Install " + page.app.updateVersion
      onClicked: UpdateFlow.run(page, page.app)
    }
  }
  Entry {
    objectName: "engineEntry"
    glyph: "settings"
    title: "ferrow"
    subtitle: page.app.engineVersion !== "" ? page.app.engineVersion : "not found"
  }
  Problems {
    objectName: "problems"
    problems: page.app.problems
  }

  // An entry: an icon, a title, a subtitle of one or more lines, and what it
  // holds at its end. Only an entry that does something when clicked takes
  // the keyboard focus (Enter clicks it then, as Space does).
  component Entry: ItemDelegate {
    id: entry
    property string glyph
    property string title
    property string subtitle
    property bool clickable: false
    default property alias trailing: trailingRow.data
    hoverEnabled: clickable
    focusPolicy: clickable ? Qt.StrongFocus : Qt.NoFocus
    down: clickable && pressed
    padding: 12
    Keys.onReturnPressed: event => press(event)
    Keys.onEnterPressed: event => press(event)
    function press(event) {
      event.accepted = clickable && enabled
      if (event.accepted) clicked()
    }
    background: Rectangle {
      id: entryBackground
      radius: 12
      color: entry.clickable && entry.hovered ? Theme.surfaceVariant : "transparent"
      FocusRing { control: entry; target: entryBackground }
    }
    contentItem: RowLayout {
      spacing: 16
      Icon { glyph: entry.glyph; color: Theme.onSurfaceVariant; Layout.alignment: Qt.AlignTop }
      ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label { objectName: "entryTitle"; text: entry.title; font.pointSize: 12; Layout.fillWidth: true }
        Label {
          objectName: "entrySubtitle"
          visible: entry.subtitle !== ""
          text: entry.subtitle
          color: Theme.onSurfaceVariant
          wrapMode: Text.Wrap
          Layout.fillWidth: true
        }
      }
      Row { id: trailingRow; spacing: 8; Layout.alignment: Qt.AlignVCenter }
    }
  }

  // The password change. It opens with the first field focused; Enter in
  // the last one changes, as "Change" does. A failure keeps the dialog
  // open with what was typed, its sentence under the field it is about,
  // and the focus there; only a change that worked closes it.
  AppDialog {
    id: passwordDialog
    objectName: "passwordDialog"
    // The key file is being re-locked: nothing closes the dialog until
    // that ends.
    property bool busy: false
    // The failure shown, and the field it is about: "current", "new",
    // "again", or "" (under the note).
    property string error: ""
    property string errorField: ""
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 48 : 480)
    modal: true
    title: "Change password"
    closePolicy: busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // The first field has the keyboard from the moment the dialog starts to
    // open: what is typed at once goes there.
    focus: true
    onAboutToShow: currentField.focus = true
    onAboutToHide: {
      currentField.clear()
      newField.clear()
      againField.clear()
      error = ""
      errorField = ""
    }
    function submit() {
      if (busy) return
      busy = true
      error = ""
      errorField = ""
      const live = page._live
      page._changePassword(currentField.text, newField.text, againField.text).then(failure => {
        if (!live.on) return
        busy = false
        if (!failure) {
          close()
          Notify.show("Password changed. Each encrypted pair gets the updated key file on its next run.")
          return
        }
        error = failure.text
        errorField = failure.field
        const field = { current: currentField, new: newField, again: againField }[failure.field] || currentField
        field.forceActiveFocus()
        field.selectAll()
      })
    }
    ColumnLayout {
      width: parent.width
      spacing: 8
      enabled: !passwordDialog.busy
      PasswordField { id: currentField; objectName: "currentField"; placeholderText: "Current password"; focus: true }
      FieldError { field: "current" }
      PasswordField { id: newField; objectName: "newField"; placeholderText: "New password (10+ characters)" }
      FieldError { field: "new" }
      PasswordField {
        id: againField
        objectName: "againField"
        placeholderText: "New password again"
        onAccepted: passwordDialog.submit()
      }
      FieldError { field: "again" }
      Label {
        text: "Your files stay as they are. Only the key file is re-locked, and your recovery key keeps working."
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
      }
      FieldError { field: "" }
    }
    footer: DialogButtons {
      AppButton {
        objectName: "cancelButton"
        text: "Cancel"
        kind: "text"
        enabled: !passwordDialog.busy
        onClicked: passwordDialog.close()
      }
      AppButton {
        objectName: "changeButton"
        enabled: !passwordDialog.busy
        text: enabled ? "Change" : "Changing..."
        onClicked: passwordDialog.submit()
      }
    }
  }
  component PasswordField: AppTextField {
    echoMode: TextInput.Password
    passwordCharacter: "\u2022"
    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
    Layout.fillWidth: true
  }
  // The dialog's failure, under the field it is about.
  component FieldError: Label {
    required property string field
    objectName: "error_" + (field || "dialog")
    visible: passwordDialog.error !== "" && passwordDialog.errorField === field
    text: visible ? passwordDialog.error : ""
    color: Theme.error
    wrapMode: Text.Wrap
    Layout.fillWidth: true
  }

  // Changes the password: a promise of null once changed, or of the
  // failure {field, text}: the two new passwords differ ("again"), the
  // current one is wrong ("current"), the new one breaks the key file's
  // rule ("new"), or anything else ("").
  function _changePassword(current, next, again) {
    if (next !== again) return Promise.resolve({ field: "again", text: "The two new passwords don't match." })
    return app.changePassword(current, next).then(() => null, e => ({
      field: e.wrongPassword ? "current" : e.formatMessage !== undefined ? "new" : "",
      text: e.formatMessage !== undefined ? e.formatMessage : Notify.textOf(e),
    }))
  }
  // A failed save shows its text.
  function _done(saving) {
    const live = _live
    saving.then(() => {}, e => { if (live.on) Notify.showError(e) })
  }
  Component.onDestruction: _live.on = false
}
