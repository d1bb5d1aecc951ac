import QtQuick
import QtQuick.Controls
import Pellumar

// A button that shows only an icon (the rail's lock, the back arrow, the
// menus of a card), with its tooltip while the pointer is over it. Enter
// presses it as Space does; the keyboard focus shows as a ring around its
// 40 px circle.
ToolButton {
  id: button
  property string tip: ""
  ToolTip.text: tip
  ToolTip.visible: tip !== "" && hovered
  Keys.onReturnPressed: event => press(event)
  Keys.onEnterPressed: event => press(event)
  function press(event) {
    event.accepted = enabled
    if (enabled) clicked()
  }

  // The 40 px circle the ring goes around.
  Item {
    id: circle
    x: (button.width - width) / 2
    y: (button.height - height) / 2
    width: 40
    height: 40
    FocusRing { control: button; target: circle; shapeRadius: 20 }
  }
}
