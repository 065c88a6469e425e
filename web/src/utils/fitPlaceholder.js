// v-fit-placeholder: keeps a text field at least as wide as its
// placeholder, so that the row holding it (a field with a suffix, a field
// beside buttons) wraps before the placeholder is cut. Measured again
// whenever the component updates, so a change of language is followed.
let context = null

function textWidth(text, style) {
  if (!context) context = document.createElement('canvas').getContext?.('2d') ?? null
  if (!context) return 0
  context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
  return context.measureText(text).width
}

function fit(el) {
  const text = el.placeholder
  if (!text) {
    el.style.minWidth = ''
    return
  }
  const style = getComputedStyle(el)
  const frame = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth']
    .reduce((sum, name) => sum + (parseFloat(style[name]) || 0), 0)
  const width = textWidth(text, style)
  el.style.minWidth = width > 0 ? `${Math.ceil(width + frame + 1)}px` : ''
}

export const vFitPlaceholder = { mounted: fit, updated: fit }
