import QtQuick
import Pellumar

// A button drawn as an outline in the primary colour, for the second
// actions beside a filled one.
AppButton {
  kind: "outlined"
}
