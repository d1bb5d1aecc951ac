import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Pellumar

// A filled text field whose label (its placeholder text) stays in sight:
// in the field while it is empty and unfocused, small at its top once it
// is focused or filled. `hint` shows in the empty field while it has the
// focus. Reached by the keyboard, the field shows the focus ring too.
TextField {
  id: field
  property string hint
  property color fill: Theme.surfaceContainerHighest
  readonly property bool floated: activeFocus || length > 0 || preeditText.length > 0
  readonly property alias labelItem: floating

  // Qt's own placeholder goes once the field has text; the label below
  // replaces it.
  placeholderTextColor: "transparent"
  color: enabled ? Theme.onSurface : Theme.disabledContent
  selectionColor: Theme.primary
  selectedTextColor: Theme.onPrimary
  font.pixelSize: 16
  leftPadding: 16
  rightPadding: 16
  topPadding: 26
  bottomPadding: 8
  topInset: 0
  bottomInset: 0
  implicitHeight: 56

  background: Rectangle {
    implicitWidth: 200
    implicitHeight: 56
    radius: 4
    color: field.fill
    // Square bottom corners under the indicator line.
    Rectangle {
      anchors.left: parent.left
      anchors.right: parent.right
      anchors.bottom: parent.bottom
      height: parent.radius
      color: parent.color
    }
    Rectangle {
      anchors.left: parent.left
      anchors.right: parent.right
      anchors.bottom: parent.bottom
      height: field.activeFocus ? 2 : 1
      color: !field.enabled ? Theme.disabledContent : field.activeFocus ? Theme.primary : Theme.onSurfaceVariant
    }
  }

  FocusRing { control: field; shapeRadius: 4 }
  Label {
    id: floating
    objectName: "fieldLabel"
    x: field.leftPadding
    y: field.floated ? 7 : (field.height - height) / 2
    width: field.width - field.leftPadding - field.rightPadding
    elide: Text.ElideRight
    text: field.placeholderText
    font.pixelSize: field.floated ? 12 : 16
    color: !field.enabled ? Theme.disabledContent : field.activeFocus ? Theme.primary : Theme.onSurfaceVariant
    Behavior on y { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
  }
  Label {
    objectName: "fieldHint"
    x: field.leftPadding
    y: field.topPadding
    visible: field.hint !== "" && field.activeFocus && field.length === 0
    text: field.hint
    font.pixelSize: 16
    color: Theme.onSurfaceVariant
  }
}
