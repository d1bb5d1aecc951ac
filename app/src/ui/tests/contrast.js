.pragma library

// The contrast of every text shown under an item, against what is drawn
// behind it: the colours of the item's own background and of each one
// around it, laid over the window's colour. Texts are the items that draw
// a text in a colour and a font (labels, fields, the labels of buttons).

function channel(c) { return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4) }
function luminance(c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b) }
function ratio(a, b) {
  const la = luminance(a), lb = luminance(b)
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
}
// `top` at alpha `a` over the opaque `bottom`.
function over(top, a, bottom) {
  return { r: top.r * a + bottom.r * (1 - a), g: top.g * a + bottom.g * (1 - a), b: top.b * a + bottom.b * (1 - a) }
}
function hex(c) {
  const two = v => ("0" + Math.round(v * 255).toString(16)).slice(-2)
  return "#" + two(c.r) + two(c.g) + two(c.b)
}

function isText(item) {
  return item.text !== undefined && typeof item.text === "string" && item.text.trim() !== "" &&
         item.color !== undefined && item.font !== undefined
}
function isRectangle(item) { return item.color !== undefined && item.radius !== undefined && item.border !== undefined }

// The fill of a background item: its colour, else (an item of parts) that
// of its first shown part that has one.
function fillOf(bg) {
  if (!bg || !bg.visible) return null
  if (bg.color !== undefined) return { color: bg.color, opacity: bg.opacity }
  const kids = bg.children || []
  for (let i = 0; i < kids.length; ++i)
    if (kids[i].visible && kids[i].color !== undefined) return { color: kids[i].color, opacity: bg.opacity * kids[i].opacity }
  return null
}

// The opaque colour behind item, over the window's colour.
function backdrop(item, windowColor) {
  const layers = []
  for (let p = item; p; p = p.parent) {
    if (p.background !== undefined && p.background !== null && typeof p.background === "object") {
      const f = fillOf(p.background)
      if (f) layers.push(f)
    }
    if (p !== item && isRectangle(p) && !isText(p)) layers.push({ color: p.color, opacity: p.opacity })
  }
  let c = { r: windowColor.r, g: windowColor.g, b: windowColor.b }
  for (let i = layers.length - 1; i >= 0; --i) c = over(layers[i].color, layers[i].color.a * layers[i].opacity, c)
  return c
}

// Qt's own file list (the file dialog where the platform has none) draws
// sizes and dates in its style's muted hint colour, out of the app's reach.
const foreign = ["fileDialogListView"]

function opacityOf(item) {
  let o = 1
  for (let p = item; p; p = p.parent) o *= p.opacity
  return o
}

// Each shown text under root with less contrast than `least` (4.5 when
// not given), as "text" (its object name): ratio, colour on background.
function failures(root, windowColor, least) {
  const min = least || 4.5
  const out = []
  const walk = item => {
    if (!item || !item.visible || item.opacity === 0 || foreign.indexOf(item.objectName) >= 0) return
    if (isText(item)) {
      const a = item.color.a * opacityOf(item)
      if (a > 0.02) {
        const behind = backdrop(item, windowColor)
        const seen = over(item.color, a, behind)
        const r = ratio(seen, behind)
        if (r < min)
          out.push("\"" + item.text.slice(0, 48) + "\"" + (item.objectName ? " (" + item.objectName + ")" : "") +
                   ": " + r.toFixed(2) + ", " + hex(seen) + " on " + hex(behind))
      }
    }
    const kids = item.children || []
    for (let i = 0; i < kids.length; ++i) walk(kids[i])
  }
  walk(root)
  return out
}

// The number of texts the walk looks at, for a check that it saw some.
function count(root) {
  let n = 0
  const walk = item => {
    if (!item || !item.visible) return
    if (isText(item)) ++n
    const kids = item.children || []
    for (let i = 0; i < kids.length; ++i) walk(kids[i])
  }
  walk(root)
  return n
}
