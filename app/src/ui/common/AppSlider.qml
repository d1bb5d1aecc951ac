import QtQuick
import QtQuick.Controls
import Pellumar

// A slider whose keyboard focus shows as a ring around it, handle and
// track (a ring around the handle alone would cross the track, where it
// could not be told from it).
Slider {
  id: slider
  FocusRing { control: slider; target: slider; shapeRadius: slider.height / 2 }
}
