// The desktop window binds a bridge object into the page; a plain browser
// has none.

export function desktopBridge() {
  if (typeof window === 'undefined') return null
  const bridge = window.DesktopBridge
  return bridge && typeof bridge === 'object' ? bridge : null
}

// Calls a bridge method when it exists; failures (thrown or rejected) are
// ignored. Returns whether the method was there.
export function callBridge(method, ...args) {
  const bridge = desktopBridge()
  if (!bridge || typeof bridge[method] !== 'function') return false
  try {
    const result = bridge[method](...args)
    if (result && typeof result.catch === 'function') result.catch(() => {})
  } catch {
    // ignored
  }
  return true
}
