import QtQuick
import QtQuick.Controls
import Pellumar

// A switch whose keyboard focus shows as a ring around its track.
Switch {
  id: toggle
  FocusRing { control: toggle; target: toggle.indicator; shapeRadius: toggle.indicator.height / 2 }
}
