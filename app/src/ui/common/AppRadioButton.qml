import QtQuick
import QtQuick.Controls
import Pellumar

// A radio button whose keyboard focus shows as a ring around its circle.
RadioButton {
  id: radio
  FocusRing { control: radio; target: radio.indicator; shapeRadius: radio.indicator.width / 2 }
}
