import QtQuick
import QtQuick.Controls
import Pellumar

// A drop-down whose keyboard focus shows as a ring around its box.
ComboBox {
  id: box
  // The box as the style draws it, inside the control's insets (the ring
  // goes around this, not around the box's raised, layered background).
  Item {
    id: frame
    x: box.leftInset
    y: box.topInset
    width: box.width - box.leftInset - box.rightInset
    height: box.height - box.topInset - box.bottomInset
    FocusRing { control: box; target: frame; shapeRadius: 4 }
  }
}
