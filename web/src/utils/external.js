// Opening addresses outside the console.
import { callBridge } from './desktop.js'

// Only absolute http and https addresses are opened; anything else (script
// addresses, relative paths, other schemes) is refused without navigation.
export function isOpenableURL(address) {
  try {
    const url = new URL(address)
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.host !== ''
  } catch {
    return false
  }
}

export function openExternal(address) {
  const url = typeof address === 'string' ? address.trim() : ''
  if (!url || !isOpenableURL(url)) return false
  if (callBridge('OpenExternalURL', url)) return true
  const shell = typeof window !== 'undefined' ? window.QuorelShell : undefined
  if (shell && typeof shell.openURL === 'function') {
    try {
      shell.openURL(url)
    } catch {
      // ignored
    }
    return true
  }
  window.open(url, '_blank', 'noopener,noreferrer')
  return true
}
