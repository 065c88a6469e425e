// Page events shared by the shell and the screens.
export const SYNCED = 'tamrik:synced'
export const HUB_UPDATED = 'tamrik:hub-updated'
export const AUTH_REQUIRED = 'zorv:auth-required'
export const AUTH_CHANGED = 'zorv:auth-changed'

export function announce(name) {
  window.dispatchEvent(new Event(name))
}
