import QtQuick
import QtQuick.Controls
import Pellumar

// A check box whose keyboard focus shows as a ring around its box.
CheckBox {
  id: box
  FocusRing { control: box; target: box.indicator }
}
