// Where the row menu's popup goes: right edges aligned below the trigger,
// flipped above it when the window has no room below, kept 8 px from the
// left and top edges.
export function placeMenu(trigger, popup, viewportHeight) {
  const width = popup.width || 136
  const height = popup.height || 90
  let left = trigger.right - width
  if (left < 8) left = 8
  let top = trigger.bottom + 4
  if (top + height > viewportHeight - 8) top = Math.max(8, trigger.top - height - 4)
  return { top, left }
}
