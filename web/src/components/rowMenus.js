// The page listeners that close row menus, shared by all of them: while at
// least one menu is open, one listener per event (a mouse press, the Escape
// key, a resize, a scroll anywhere) serves every open menu; while none is
// open there is none, so a table of thousands of rows adds no listener.
const openMenus = new Set()

function onPointerDown(event) {
  for (const menu of [...openMenus]) {
    if (!menu.contains(event.target)) menu.close()
  }
}

function onKey(event) {
  if (event.key !== 'Escape') return
  for (const menu of [...openMenus]) {
    menu.close()
    menu.focusTrigger()
  }
}

function onViewportChange() {
  for (const menu of [...openMenus]) menu.close()
}

function listen(add) {
  const method = add ? 'addEventListener' : 'removeEventListener'
  document[method]('mousedown', onPointerDown)
  window[method]('keydown', onKey)
  window[method]('resize', onViewportChange)
  document[method]('scroll', onViewportChange, true)
}

// menu: { contains(target), close(), focusTrigger() }
export function menuOpened(menu) {
  if (openMenus.size === 0) listen(true)
  openMenus.add(menu)
}

export function menuClosed(menu) {
  if (!openMenus.delete(menu)) return
  if (openMenus.size === 0) listen(false)
}
